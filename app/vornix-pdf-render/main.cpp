// Reads or renders one PDF for the OCR of the main program: the request arrives on standard input,
// the answer leaves on standard output. It runs as a child per call, so that the PDF library
// meeting a damaged file can only end this process.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ocr/pdf/isolated.h"
#include "scanner/parsers/pdf.h"

namespace {

// Room for a 200 MiB source, the library and a page bitmap; past it an allocation fails here.
constexpr rlim_t kAddressSpace = rlim_t(3) << 30;

bool write_all(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(std::size_t(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vornix-pdf-render enumerate|render < request\n");
    return 2;
  }
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const rlimit space{kAddressSpace, kAddressSpace};
  ::setrlimit(RLIMIT_AS, &space);
  std::vector<std::uint8_t> request;
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) return 3;
    if (n == 0) break;
    request.insert(request.end(), buf, buf + n);
  }
  const std::string answer = tessaro_lib::ocr::pdf::serve_request(
      argv[1], request, [](std::string_view text) { return tessaro_lib::scanner::parsers::is_garbled_page_text(text); });
  return write_all(answer) ? 0 : 3;
}
