// The first page of a 100-page PDF as the viewer shows it: `detect_file_preview` with a forced
// probe, the file read, and page 1 drawn at 96 dpi by the PDF library the program ships. Next to
// it, in the same run, `pdftoppm -f 1 -l 1 -r 96 -png` on the same file (process start included).
// The very first call, which also loads the PDF library, is printed before the steady runs.
// Run: build/bench/bench_pdf_preview   (pdftoppm comes from poppler-utils)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ocr/pdf/pages.h"
#include "platform/pdfium.h"
#include "tests/fixtures/pdf_writer.h"
#include "preview/preview.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace preview = tessaro_lib::preview;
namespace pdf = tessaro_lib::ocr::pdf;

constexpr int kPages = 100;
constexpr double kDpi = 96;

fs::path work_dir() { return fs::temp_directory_path() / ("vx_bench_pdf_" + std::to_string(::getpid())); }
fs::path pdf_path() { return work_dir() / "report.pdf"; }

// A text document: each A4 page has a heading, 48 lines of Helvetica and a ruled frame.
std::string hundred_page_pdf() {
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int p = 0; p < kPages; ++p) {
    const int page_obj = int(objs.size()) + 1, content_obj = page_obj + 1;
    kids += std::to_string(page_obj) + " 0 R ";
    std::string c = "0.6 G 1 w 40 40 515 762 re S BT /F1 18 Tf 56 780 Td (Quarterly report, page " +
                    std::to_string(p + 1) + ") Tj ET BT /F1 10 Tf 56 750 Td 13 TL";
    for (int l = 0; l < 48; ++l)
      c += " (Line " + std::to_string(l + 1) +
           ": revenue, costs and the plan for the next quarter, with figures per region and team.) '";
    c += " ET";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents " + std::to_string(content_obj) + " 0 R >>");
    objs.push_back("<< /Length " + std::to_string(c.size()) + " >>\nstream\n" + c + "\nendstream");
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>";
  return vx_fixtures::pdf_from_objects(objs);
}

// Detection, then page 1: the pixel count of the drawn page, or an error text.
std::string first_page(std::size_t& pixels) {
  auto d = preview::detect_file_preview(nullptr, std::nullopt, pdf_path().string(), true);
  if (!d.ok()) return "detect: " + d.error();
  if (d->renderer != tessaro_lib::records::PreviewRenderer::Pdf) return "not detected as PDF";
  std::ifstream in(pdf_path(), std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto img = pdf::render_page_at_dpi(bytes, 0, kDpi);
  if (!img.ok()) return "render: " + img.error();
  pixels = std::size_t(img->width) * img->height;
  return {};
}

void vornix_first_page(benchmark::State& st) {
  std::size_t pixels = 0;
  for (auto _ : st) {
    if (auto e = first_page(pixels); !e.empty()) {
      st.SkipWithError(e.c_str());
      return;
    }
    benchmark::DoNotOptimize(pixels);
  }
  st.counters["pixels"] = double(pixels);
}

void pdftoppm_first_page(benchmark::State& st) {
  const std::string file = pdf_path().string(), out = (work_dir() / "page").string();
  std::vector<std::string> argv = {"pdftoppm", "-f", "1", "-l", "1", "-r", "96", "-png", file, out};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : st) {
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
      st.SkipWithError("pdftoppm not installed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      st.SkipWithError("pdftoppm failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

}  // namespace

int main(int argc, char** argv) {
  fs::remove_all(work_dir());
  fs::create_directories(work_dir());
  {
    std::ofstream(pdf_path(), std::ios::binary) << hundred_page_pdf();
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t pixels = 0;
  const std::string error = first_page(pixels);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!error.empty()) {
    std::fprintf(stderr, "first page: %s\n", error.c_str());
    fs::remove_all(work_dir());
    return 1;
  }
  std::printf("%d-page PDF, %ju bytes: first call (library loaded on it) %.2f ms, %zu pixels at %.0f dpi\n", kPages,
              std::uintmax_t(fs::file_size(pdf_path())), ms, pixels, kDpi);

  benchmark::RegisterBenchmark("vornix/detect_and_first_page_96dpi", vornix_first_page)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("pdftoppm/first_page_96dpi_png", pdftoppm_first_page)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(work_dir());
  return 0;
}
