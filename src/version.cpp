namespace tessaro_lib {
const char* version_text() { return VORNIX_VERSION; }
}  // namespace tessaro_lib
