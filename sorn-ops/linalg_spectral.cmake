# Dense float64 spectral routines: Hessenberg reduction, the Francis
# double-shift QR iteration, the real Schur form and the eigenvalues of
# general matrices, the Jacobi symmetric eigensolver, and the dense matrix
# arithmetic behind the matrix exponential. Included at the end of this
# directory's CMakeLists.txt, after the `sorn_ops` target exists.
target_sources(sorn_ops PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/schur/francis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/schur/standard_block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/schur/standardize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/hessenberg/reduce.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/hessenberg/panel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/eigen/rotation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/eigen/jacobi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/matrix_function/dense.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/matrix_function/exponential.cpp)

sorn_test(sorn_ops_francis_test SOURCES tests/francis_test.cpp DEPS sorn_ops)
sorn_test(sorn_ops_jacobi_test SOURCES tests/jacobi_test.cpp DEPS sorn_ops)
sorn_test(sorn_ops_schur_test SOURCES tests/schur_test.cpp DEPS sorn_ops)
sorn_test(sorn_ops_matrix_function_test SOURCES tests/matrix_function_test.cpp DEPS sorn_ops LABELS concurrent)
