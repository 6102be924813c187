# Fuzz targets of what a phone and the web service send: the data-channel messages and the phone
# records of the service (clang with -DVORNIX_FUZZ=ON).
if(VORNIX_FUZZ)
  foreach(t fuzz_phone_messages fuzz_phone_records)
    vx_fuzz_target(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp tessaro_lib)
  endforeach()
endif()
