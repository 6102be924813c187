# The PDF helper of the OCR: the program starts it per PDF call, so it is built with the program.
add_executable(vornix-pdf-render ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vornix-pdf-render PRIVATE tessaro_lib)
add_dependencies(vornix vornix-pdf-render)
