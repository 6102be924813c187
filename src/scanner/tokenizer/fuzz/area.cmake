# Fuzz target of the dictionary trie: validation, then the walks over whatever validates
# (clang with -DVORNIX_FUZZ=ON).
if(VORNIX_FUZZ)
  vx_fuzz_target(fuzz_trie ${CMAKE_CURRENT_LIST_DIR}/fuzz_trie.cpp tessaro_lib)
endif()
