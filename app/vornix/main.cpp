#include <cstdio>

namespace tessaro_lib {
const char* version_text();
}

int main() {
  std::printf("vornix %s\n", tessaro_lib::version_text());
  return 0;
}
