# Fuzz target of the dictionary trie: validation, then the walks over whatever validates
# (clang with -DVORNIX_FUZZ=ON).
if(VORNIX_FUZZ)
  add_executable(fuzz_trie ${CMAKE_CURRENT_LIST_DIR}/fuzz_trie.cpp)
  target_compile_options(fuzz_trie PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_trie PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_trie PRIVATE tessaro_lib)
endif()
