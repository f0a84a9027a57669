# Singular value decomposition: Householder bidiagonalization (with
# accumulated factors, and the column-major reduction that keeps only the two
# diagonals), the implicit-shift bidiagonal QR engine, svd and
# singular_values. Included at the end of this directory's CMakeLists.txt,
# after the `sorn_ops` target exists.
target_sources(sorn_ops PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/svd/triangular_pair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/svd/bidiagonal_qr/deflation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/svd/bidiagonal_qr/rotation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/svd/bidiagonal_qr/sweep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/svd/bidiagonal_qr/chase.cpp)

sorn_test(sorn_ops_bidiagonal_qr_test SOURCES tests/bidiagonal_qr_test.cpp DEPS sorn_ops)

target_sources(sorn_ops PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/bidiagonal/reduce.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/bidiagonal/colmajor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/bidiagonal/products.cpp)
sorn_test(sorn_ops_bidiagonal_test SOURCES tests/bidiagonal_test.cpp DEPS sorn_ops)

target_sources(sorn_ops PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/svd/svd.cpp)
sorn_test(sorn_ops_svd_test SOURCES tests/svd_test.cpp DEPS sorn_ops)
