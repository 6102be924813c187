# Fuzz targets of what a phone and the web service send: the data-channel messages and the phone
# records of the service (clang with -DVORNIX_FUZZ=ON).
if(VORNIX_FUZZ)
  foreach(t fuzz_phone_messages fuzz_phone_records)
    add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
    target_compile_options(${t} PRIVATE -fsanitize=fuzzer)
    target_link_options(${t} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${t} PRIVATE tessaro_lib)
  endforeach()
endif()
