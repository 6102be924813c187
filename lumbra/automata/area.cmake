# Extra targets of this part: fuzzers, and the term dictionary's timed run (-DVORNIX_BENCH=ON).
include(${CMAKE_CURRENT_LIST_DIR}/fuzz/area.cmake)
if(VORNIX_BENCH)
  add_executable(bench_termdict ${CMAKE_CURRENT_LIST_DIR}/tools/termdict_bench.cpp)
  target_link_libraries(bench_termdict PRIVATE lumbra)
endif()
