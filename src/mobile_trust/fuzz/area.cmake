# Fuzz targets of what a phone sends the trust store: pairing frames and recovery requests, and
# pairing tokens (clang with -DVORNIX_FUZZ=ON).
if(VORNIX_FUZZ)
  foreach(t fuzz_pairing_frames fuzz_pairing_tokens)
    add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
    target_compile_options(${t} PRIVATE -fsanitize=fuzzer)
    target_link_options(${t} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${t} PRIVATE tessaro_lib)
  endforeach()
endif()
