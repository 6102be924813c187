# Fuzz target of the OCR input decoders: every supported picture format through the budgets,
# the decoder limits, orientation and scaling (clang with -DVORNIX_FUZZ=ON).
if(VORNIX_FUZZ)
  add_executable(fuzz_ocr_image ${CMAKE_CURRENT_LIST_DIR}/fuzz_ocr_image.cpp)
  target_compile_options(fuzz_ocr_image PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_ocr_image PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_ocr_image PRIVATE tessaro_lib)
  # Office packages through the picture walk, PDFs through the page and picture listing.
  foreach(t fuzz_ocr_office fuzz_ocr_pdf)
    add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
    target_compile_options(${t} PRIVATE -fsanitize=fuzzer)
    target_link_options(${t} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${t} PRIVATE tessaro_lib)
  endforeach()
endif()
