# Fuzz targets of the document readers (clang with -DVORNIX_FUZZ=ON). Each links only the
# extraction library, built with the same sanitizers.
if(VORNIX_FUZZ)
  foreach(t zip cfb xls xlsb ods doc ppt)
    add_executable(fuzz_extract_${t} ${CMAKE_CURRENT_LIST_DIR}/fuzz_targets.cpp)
    target_compile_definitions(fuzz_extract_${t} PRIVATE VX_FUZZ_TARGET="${t}")
    target_compile_options(fuzz_extract_${t} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_extract_${t} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_extract_${t} PRIVATE tessaro_extract)
  endforeach()
  # Office packages through the OCR engine's picture walk over this ZIP reader (seeds beside the
  # OCR engine's other fuzz seeds).
  add_executable(fuzz_ocr_office ${CMAKE_CURRENT_LIST_DIR}/fuzz_ocr_office.cpp)
  target_compile_options(fuzz_ocr_office PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_ocr_office PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_ocr_office PRIVATE tessaro_lib)
endif()
