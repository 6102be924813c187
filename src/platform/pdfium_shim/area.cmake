# A PDFium-shaped shared library (the FPDF_* functions the text extractor binds by name),
# implemented with poppler and installed beside the program.
add_library(pdfium SHARED ${CMAKE_CURRENT_LIST_DIR}/pdfium_shim.cpp)
target_link_libraries(pdfium PRIVATE dep::poppler)
target_include_directories(pdfium PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_target_properties(pdfium PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
add_dependencies(tessaro_lib pdfium)
