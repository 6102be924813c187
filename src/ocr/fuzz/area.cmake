# Fuzz target of the OCR input decoders: every supported picture format through the budgets,
# the decoder limits, orientation and scaling (clang with -DVORNIX_FUZZ=ON).
if(VORNIX_FUZZ)
  vx_fuzz_target(fuzz_ocr_image ${CMAKE_CURRENT_LIST_DIR}/fuzz_ocr_image.cpp tessaro_lib)
  # PDFs through the page and picture listing (the Office picture walk's target lives with the
  # ZIP reader it needs, in scanner/parsers/fuzz).
  vx_fuzz_target(fuzz_ocr_pdf ${CMAKE_CURRENT_LIST_DIR}/fuzz_ocr_pdf.cpp tessaro_lib)
  # The PDF helper's answers as the program reads them.
  vx_fuzz_target(fuzz_ocr_pdf_answer ${CMAKE_CURRENT_LIST_DIR}/fuzz_ocr_pdf_answer.cpp tessaro_lib)
endif()
