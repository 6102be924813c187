# libFuzzer target for the transducer reader and streams (clang, -DVORNIX_FUZZ=ON).
if(VORNIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VORNIX_FUZZ needs clang++")
  endif()
  add_executable(fuzz_fst ${CMAKE_CURRENT_LIST_DIR}/fst_fuzz.cpp)
  target_link_libraries(fuzz_fst PRIVATE lumbra_automata)
  target_compile_options(fuzz_fst PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_fst PRIVATE -fsanitize=fuzzer)
  # Coverage inside the library, so the fuzzer can steer into it.
  target_compile_options(lumbra_automata PRIVATE -fsanitize=fuzzer-no-link)
endif()
