# The program as the update test profile (see main.cpp); no install rule: it never ships.
add_executable(vornix-update-test ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vornix-update-test PRIVATE tessaro_lib vornix_frontend_assets)
