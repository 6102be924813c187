# Benchmark of the storage layer (doc store, VInt): built with -DVORNIX_BENCH=ON.
#   LUMBRA_BENCH_CORPUS=DIR build/bench/bench_lumbra_storage   (DIR from shared/bench/make-corpus.sh)
if(VORNIX_BENCH)
  add_executable(bench_lumbra_storage ${CMAKE_CURRENT_LIST_DIR}/tools/storage_bench.cpp)
  target_link_libraries(bench_lumbra_storage PRIVATE lumbra benchmark::benchmark)
  set_target_properties(bench_lumbra_storage PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
