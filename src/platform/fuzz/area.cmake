# Fuzz targets of the WebRTC negotiation readers: session descriptions, ICE candidates and DCEP
# (clang with -DVORNIX_FUZZ=ON). They need the platform library only.
if(VORNIX_FUZZ)
  foreach(t sdp candidate dcep)
    add_executable(fuzz_webrtc_${t} ${CMAKE_CURRENT_LIST_DIR}/fuzz_webrtc_${t}.cpp)
    target_compile_options(fuzz_webrtc_${t} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_webrtc_${t} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_webrtc_${t} PRIVATE tessaro_platform)
  endforeach()
endif()
