# Fuzz targets of what a phone sends the trust store: pairing frames and recovery requests, and
# pairing tokens (clang with -DVORNIX_FUZZ=ON).
if(VORNIX_FUZZ)
  foreach(t fuzz_pairing_frames fuzz_pairing_tokens)
    vx_fuzz_target(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp tessaro_lib)
  endforeach()
endif()
