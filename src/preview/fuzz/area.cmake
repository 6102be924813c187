# Fuzz target of the ZIP checks of previews: the end-record pre-check, then the entry rules
# over whatever opens (clang with -DVORNIX_FUZZ=ON).
if(VORNIX_FUZZ)
  add_executable(fuzz_preview_zip ${CMAKE_CURRENT_LIST_DIR}/fuzz_preview_zip.cpp)
  target_compile_options(fuzz_preview_zip PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_preview_zip PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_preview_zip PRIVATE tessaro_lib)
endif()
