# Fuzz targets of the document readers (clang with -DVORNIX_FUZZ=ON). Each links only the
# extraction library, built with the same sanitizers.
if(VORNIX_FUZZ)
  foreach(t zip cfb xls xlsb ods doc ppt text)
    vx_fuzz_target(fuzz_extract_${t} ${CMAKE_CURRENT_LIST_DIR}/fuzz_targets.cpp tessaro_extract)
    target_compile_definitions(fuzz_extract_${t} PRIVATE VX_FUZZ_TARGET="${t}")
  endforeach()
  # Office packages through the OCR engine's picture walk over this ZIP reader (seeds beside the
  # OCR engine's other fuzz seeds).
  vx_fuzz_target(fuzz_ocr_office ${CMAKE_CURRENT_LIST_DIR}/fuzz_ocr_office.cpp tessaro_lib)
endif()
