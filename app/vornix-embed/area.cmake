# The asset-table generator: a build tool of its own (Brotli and OpenSSL only).
add_executable(vornix-embed ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vornix-embed PRIVATE dep::brotli dep::openssl)
