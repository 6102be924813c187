# Debian's cpp-httplib is compiled: its header declares, libcpp-httplib.so defines. Link it, with
# the same feature macros the library was built with.
pkg_check_modules(vx_httplib_so REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(tessaro_platform PUBLIC PkgConfig::vx_httplib_so)
