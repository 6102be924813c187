# The program, with the front end compiled in.
add_executable(vornix ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vornix PRIVATE tessaro_lib vornix_frontend_assets dep::jemalloc)
