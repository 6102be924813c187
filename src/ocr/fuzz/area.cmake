# Fuzz target of the OCR input decoders: every supported picture format through the budgets,
# the decoder limits, orientation and scaling (clang with -DVORNIX_FUZZ=ON).
if(VORNIX_FUZZ)
  add_executable(fuzz_ocr_image ${CMAKE_CURRENT_LIST_DIR}/fuzz_ocr_image.cpp)
  target_compile_options(fuzz_ocr_image PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_ocr_image PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_ocr_image PRIVATE tessaro_lib)
  # PDFs through the page and picture listing (the Office picture walk's target lives with the
  # ZIP reader it needs, in scanner/parsers/fuzz).
  add_executable(fuzz_ocr_pdf ${CMAKE_CURRENT_LIST_DIR}/fuzz_ocr_pdf.cpp)
  target_compile_options(fuzz_ocr_pdf PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_ocr_pdf PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_ocr_pdf PRIVATE tessaro_lib)
  # The PDF helper's answers as the program reads them.
  add_executable(fuzz_ocr_pdf_answer ${CMAKE_CURRENT_LIST_DIR}/fuzz_ocr_pdf_answer.cpp)
  target_compile_options(fuzz_ocr_pdf_answer PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_ocr_pdf_answer PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_ocr_pdf_answer PRIVATE tessaro_lib)
endif()
