# The binary elementwise map (contiguous and strided routes, serial and
# parallel), the cache geometry that chooses between them and the unit-range
# scheduling that hands parallel work to the executor. Included at the end of
# this directory's CMakeLists.txt, after the `sorn_ops` target exists.
target_sources(sorn_ops PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/infrastructure/cache/geometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/infrastructure/parallel/unit_ranges.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/strided/traversal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/application/map/binary.cpp)
target_link_libraries(sorn_ops PUBLIC tavrel_parallel barvik)

sorn_test(sorn_ops_cache_geometry_test SOURCES tests/cache_geometry_test.cpp DEPS sorn_ops LABELS concurrent)
sorn_test(sorn_ops_unit_ranges_test SOURCES tests/unit_ranges_test.cpp DEPS sorn_ops LABELS concurrent)
sorn_test(sorn_ops_strided_test SOURCES tests/strided_test.cpp DEPS sorn_ops LABELS concurrent)
sorn_test(sorn_ops_binary_map_test SOURCES tests/binary_map_test.cpp DEPS sorn_ops LABELS concurrent)
