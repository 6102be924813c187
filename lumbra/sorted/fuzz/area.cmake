# libFuzzer target for the sorted string table reader (clang, -DVORNIX_FUZZ=ON).
if(VORNIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VORNIX_FUZZ needs clang++")
  endif()
  add_executable(fuzz_sstable ${CMAKE_CURRENT_LIST_DIR}/sstable_fuzz.cpp)
  target_link_libraries(fuzz_sstable PRIVATE lumbra_sorted)
  target_compile_options(fuzz_sstable PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_sstable PRIVATE -fsanitize=fuzzer)
  # Coverage inside the libraries, so the fuzzer can steer into it.
  target_compile_options(lumbra_sorted PRIVATE -fsanitize=fuzzer-no-link)
endif()
