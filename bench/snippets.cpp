// What one result's excerpt costs on a large text: the page's excerpts are cut from each hit's
// whole stored text (up to 10 MiB), once per hit and keystroke.
//
//   bench_snippets [FILE] [CALLS]   FILE's text (by default a built 10 MiB listing, mostly ASCII with
//                                   some accented and Chinese lines), CALLS calls a query (5)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scanner/indexer/snippets.h"

namespace ix = tessaro_lib::scanner::indexer;
using Clock = std::chrono::steady_clock;

namespace {

// Lines of a package listing; every 997th accented, every 4999th Chinese, the words searched for
// at a third, two thirds and the end of the text.
std::string built_text(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 200);
  for (std::size_t line = 0; out.size() < bytes; ++line) {
    if (line == 30000) out += "needle-early appears in this line\n";
    if (line == 60000) out += "the 中文 documentation of a package\n";
    out += "node-package-" + std::to_string(line) + "\tA Library For Parsing And Formatting Things\t1.2." +
           std::to_string(line % 97);
    if (line % 997 == 0) out += "\tcafé Übersicht";
    if (line % 4999 == 0) out += "\t文件配置";
    out += '\n';
  }
  out += "needle-late at the very end\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string text;
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) return std::fprintf(stderr, "cannot read %s\n", argv[1]), 1;
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (text.size() > 10485760) text.resize(10485760);
  } else {
    text = built_text(10485760 - 100);
  }
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const struct {
    const char* query;
    std::vector<std::string> patterns;
  } cases[] = {
      {"needle-early", {"needle", "early"}},
      {"needle-late", {"needle", "late"}},
      {"中文", {"中文"}},
      {"文件 配置", {"文件", "配置"}},
      {"absent words", {"absent", "words"}},
  };
  std::size_t sink = 0;
  std::printf("%zu bytes of text\n", text.size());
  for (const auto& c : cases) {
    const auto t = Clock::now();
    for (int i = 0; i < calls; ++i) sink += ix::excerpt(text, c.query, c.patterns, true).size();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count() / calls;
    std::printf("%-14s %8.2f ms an excerpt\n", c.query, ms);
  }
  return sink == 0;
}
