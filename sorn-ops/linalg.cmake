# Dense float64 linear algebra: the helpers every routine shares, Householder
# reflectors, the power-of-two scaling gate, QR (with its block reflector),
# column-pivoted QR, and LU with partial and with full pivoting. Included at
# the end of this directory's CMakeLists.txt, after the `sorn_ops` target
# exists.
target_sources(sorn_ops PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/common/common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/common/lower_blocked.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/common/product.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/common/substitution.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/householder/deferred.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/householder/reflector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/scaling/norm_ratio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/scaling/gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/lu/decompose.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/full_piv_lu/decompose.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/reflector_block/accumulate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/qr/decompose.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/linalg/col_piv_qr/decompose.cpp)

sorn_test(sorn_ops_linalg_common_test SOURCES tests/linalg_common_test.cpp DEPS sorn_ops)
sorn_test(sorn_ops_householder_test SOURCES tests/householder_test.cpp DEPS sorn_ops)
sorn_test(sorn_ops_scaling_gate_test SOURCES tests/scaling_gate_test.cpp DEPS sorn_ops)
sorn_test(sorn_ops_lu_test SOURCES tests/lu_test.cpp DEPS sorn_ops)
sorn_test(sorn_ops_qr_test SOURCES tests/qr_test.cpp DEPS sorn_ops)
