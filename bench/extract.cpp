// Extraction throughput per document family on the checked-in real files, next to the Debian
// command-line extractors on the same files (each run as a process, output discarded).
// Run: build/bench/bench_extract   (tools missing from PATH are reported and skipped)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pdfium.h"
#include "scanner/parsers/extract.h"

// Compares in-process text extraction with command-line tools on the same fixture files. The
// initializer of reg walks the table of families before main starts and registers one benchmark
// for the extractor and, where the table names a tool, one that runs it as a child process. Both
// kinds find their input through fixture, which depends on the source folder being found. The
// environment declared here is handed on to the children.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tessaro_lib::scanner::parsers::extract_text;

// The build directory is the parent of bench/; its CMake cache names the source directory.
fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }
// Tries the environment variable first, then the build's CMake cache, then the current folder. A
// cache line ending in "=/src/app" yields /src/app; a cache that cannot be opened yields no lines
// and leads to the last choice.
fs::path source_dir() {
  if (const char* env = getenv("VX_SOURCE_DIR")) return env;
  std::ifstream cache(build_dir() / "CMakeCache.txt");
  std::string line;
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  while (std::getline(cache, line))
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return ".";
}
fs::path fixture(const std::string& n) { return source_dir() / "tests/fixtures/extract" / n; }

void ours(benchmark::State& st, std::string name) {
  fs::path p = fixture(name);
  auto size = fs::file_size(p);
  std::size_t out = 0;
  for (auto _ : st) {
    // Opened inside the loop so that the cost of opening counts here too, as it does for tools
    // that open the file themselves.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    auto r = extract_text(p, fd, size, {});
    if (!r.ok() || !r.outcome().is_indexed()) {
      st.SkipWithError(("no text from " + name).c_str());
      return;
    }
    out = r.outcome().text.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * size));
  st.SetItemsProcessed(std::int64_t(st.iterations()));
  st.counters["text_bytes"] = double(out);
}

// Checked before spawning, so a missing tool is reported by name. An unset PATH gives no folders
// and therefore false.
bool on_path(const std::string& tool) {
  std::stringstream ss(getenv("PATH") ? getenv("PATH") : "");
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
  return false;
}

void tool(benchmark::State& st, std::vector<std::string> argv, std::string name) {
  if (!on_path(argv[0])) {
    st.SkipWithError((argv[0] + " not installed").c_str());
    return;
  }
  fs::path p = fixture(name);
  auto size = fs::file_size(p);
  // Changes this function's own copy of the arguments: catdoc {} becomes catdoc and the fixture's
  // path, while the table keeps the placeholder.
  for (auto& a : argv)
    if (a == "{}") a = p.string();
  // These pointers lead into the strings of argv, which must stay unchanged until the last spawn;
  // the null pointer ends the list, as posix_spawnp requires.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : st) {
    pid_t pid;
    // Leaves by break and not by return, so the file actions are still destroyed below.
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
      st.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    // Waiting makes each pass cover the child's whole run and leaves no zombie process behind.
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  st.SetBytesProcessed(std::int64_t(st.iterations() * size));
  st.SetItemsProcessed(std::int64_t(st.iterations()));
}

// One row of the comparison; an empty tool list means the file is run through the in-process
// extractor alone.
struct Family {
  const char* label;
  const char* file;
  std::vector<std::string> tool;
};

const std::vector<Family>& families() {
  static const std::vector<Family> f = {
      {"docx", "document.docx", {"docx2txt", "{}", "-"}},
      {"doc", "document.doc", {"catdoc", "{}"}},
      {"pdf_lo", "document.pdf", {"pdftotext", "{}", "-"}},
      {"pdf_debian", "debian-doc.pdf", {"pdftotext", "{}", "-"}},
      {"xlsx", "workbook.xlsx", {}},
      {"xls", "workbook.xls", {"xls2csv", "{}"}},
      {"ods", "workbook.ods", {"odt2txt", "{}"}},
      {"xlsb", "workbook.xlsb", {}},
      {"pptx", "slides.pptx", {}},
      {"ppt", "slides.ppt", {"catppt", "{}"}},
      {"txt_gb18030", "text-gb18030.txt", {}},
      {"txt_en", "document.txt", {}},
      {"source_c", "source.h", {}},
  };
  return f;
}

// The value is unused; the initializer matters for its registrations, which must exist before main
// runs them. Real time is used because a child's processor time does not show in this process's
// own. The doc row gives vornix/doc and debian_catdoc/doc.
int reg = [] {
  for (auto& f : families()) {
    benchmark::RegisterBenchmark((std::string("vornix/") + f.label).c_str(), ours, std::string(f.file))
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
    if (!f.tool.empty())
      benchmark::RegisterBenchmark((std::string("debian_") + f.tool[0] + "/" + f.label).c_str(), tool, f.tool,
                                   std::string(f.file))
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
