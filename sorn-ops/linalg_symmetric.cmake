# Symmetric factorizations and cheap matrix functions on float64 matrices:
# Cholesky (with solve and inverse), Bunch-Kaufman, UDU, element-wise norms,
# Kronecker product and trace. Included at the end of this directory's
# CMakeLists.txt, after the `sorn_ops` target exists.
target_sources(sorn_ops PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/cholesky/cholesky.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/bunch_kaufman/decompose.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/udu/udu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/norms/norms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/products/kron.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/products/trace.cpp)


sorn_test(sorn_ops_cholesky_test SOURCES tests/cholesky_test.cpp DEPS sorn_ops)
sorn_test(sorn_ops_symmetric_indefinite_test SOURCES tests/symmetric_indefinite_test.cpp DEPS sorn_ops)
sorn_test(sorn_ops_norms_test SOURCES tests/norms_test.cpp DEPS sorn_ops)
sorn_test(sorn_ops_kron_trace_test SOURCES tests/kron_trace_test.cpp DEPS sorn_ops)
