# Fuzz target of the ZIP checks of previews: the end-record pre-check, then the entry rules
# over whatever opens (clang with -DVORNIX_FUZZ=ON).
if(VORNIX_FUZZ)
  vx_fuzz_target(fuzz_preview_zip ${CMAKE_CURRENT_LIST_DIR}/fuzz_preview_zip.cpp tessaro_lib)
endif()
