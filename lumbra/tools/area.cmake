add_executable(lumbra-tool ${CMAKE_CURRENT_LIST_DIR}/lumbra-tool/main.cpp)
target_link_libraries(lumbra-tool PRIVATE lumbra)
set_target_properties(lumbra-tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
