# The rank dispatch of the whole-array sum for buffers whose rank is known
# only at run time. Included at the end of this directory's CMakeLists.txt,
# after the `sorn_ops` target exists.
target_sources(sorn_ops PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/application/reduction/dynamic_rank.cpp)

sorn_test(sorn_ops_dynamic_rank_test SOURCES tests/dynamic_rank_test.cpp DEPS sorn_ops)
