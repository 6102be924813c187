# Fuzz target of the phone's data-channel messages (clang with -DVORNIX_FUZZ=ON).
if(VORNIX_FUZZ)
  add_executable(fuzz_phone_messages ${CMAKE_CURRENT_LIST_DIR}/fuzz_phone_messages.cpp)
  target_compile_options(fuzz_phone_messages PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_phone_messages PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_phone_messages PRIVATE tessaro_lib)
endif()
