# Matrix multiplication: operand validation, kernel routing, the row-blocked
# general kernel, the float32 front for outputs of any layout and the batched
# driver. Included at the end of this directory's CMakeLists.txt.
target_sources(sorn_ops PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/application/matrix/types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/matrix/generic_kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/matrix/parallel_plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/matrix/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/matrix/api.cpp)

sorn_test(sorn_ops_matmul_test SOURCES tests/matmul_test.cpp DEPS sorn_ops LABELS concurrent)
