// vornix-extract FILE...: prints each file's extraction outcome and text, the way the
// full-text index would receive it, for a person checking why a file is or is not found.
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "scanner/extraction_runtime.h"
#include "scanner/parsers/extract.h"
#include "scanner/parsers/text_guards.h"
#include "support/log.h"

namespace {

class StderrSink : public tessaro_lib::support::log::Sink {
 public:
  void write(const tessaro_lib::support::log::Record& r) override {
    std::cerr << "[" << tessaro_lib::support::log::level_name(r.level) << "] " << r.target << ": " << r.message
              << "\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  namespace rt = tessaro_lib::scanner::extraction_runtime;
  namespace parsers = tessaro_lib::scanner::parsers;
  std::string filter = "warn";
  int first = 1;
  bool quiet = false;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    std::string a = argv[first];
    if (a == "-v") filter = "debug";
    else if (a == "-q") quiet = true;
    else {
      std::cerr << "usage: vornix-extract [-v] [-q] FILE...\n  -v  log every extraction stage\n  -q  outcome only\n";
      return 2;
    }
  }
  if (first >= argc) {
    std::cerr << "usage: vornix-extract [-v] [-q] FILE...\n";
    return 2;
  }
  tessaro_lib::support::log::install(filter, {std::make_shared<StderrSink>()});
  int status = 0;
  for (int i = first; i < argc; ++i) {
    std::filesystem::path path(argv[i]);
    auto snap = rt::stat_open_file(path);
    if (!snap.ok()) {
      std::cout << path.string() << ": cannot open: " << snap.error() << "\n";
      status = 1;
      continue;
    }
    auto opened = rt::open_checked_source(path, *snap);
    if (!opened.ok() || !std::holds_alternative<rt::Unchanged>(*opened)) {
      std::cout << path.string() << ": changed while opening\n";
      status = 1;
      continue;
    }
    int fd = std::get<rt::Unchanged>(*opened).file.release();
    rt::ExtractionLimits limits;
    auto r = parsers::extract_text(path, fd, snap->size, limits);
    if (r.ok() && r.outcome().is_indexed()) {
      // What the full-text task does after extraction.
      auto runtime = rt::ExtractionRuntime::create(2, 268435456);
      std::string kind = r.outcome().describe();
      std::string text = tessaro_lib::scanner::lidd::truncate_lidd(std::move(r.outcome().text), path.string());
      rt::apply_final_cap(*runtime, text, path);
      std::cout << path.string() << ": " << kind << ", " << text.size() << " bytes after cleaning\n";
      if (!quiet) std::cout << text << (text.empty() || text.back() == '\n' ? "" : "\n");
    } else {
      std::cout << path.string() << ": " << r.describe() << "\n";
      if (!r.ok()) status = 1;
    }
  }
  tessaro_lib::support::log::flush();
  return status;
}
