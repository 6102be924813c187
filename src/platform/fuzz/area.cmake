# Fuzz targets of the WebRTC negotiation readers: session descriptions, ICE candidates and DCEP
# (clang with -DVORNIX_FUZZ=ON). They need the platform library only.
if(VORNIX_FUZZ)
  foreach(t sdp candidate dcep)
    vx_fuzz_target(fuzz_webrtc_${t} ${CMAKE_CURRENT_LIST_DIR}/fuzz_webrtc_${t}.cpp tessaro_platform)
  endforeach()
endif()
