// The PDFium-shaped library is bound by absolute path from the program's own directory only.
#include <gtest/gtest.h>

#include <cstdio>

#include "helpers.h"

namespace fs = std::filesystem;

namespace {

// Runs a copy of the extractor through the shell and judges it by its printed output, with stderr
// joined in. The same command runs twice, first without and then with the library beside the
// program, so only that file can explain the different result. If the shell cannot be started the
// output is empty and the expectations fail.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(PdfiumBinding, OnlyTheProgramDirectoryIsSearched) {
  const fs::path bin = fs::path(VX_BINARY_DIR) / "bin";
  vx_test::TempDir prog, cwd;
  fs::copy_file(bin / "vornix-extract", prog.path / "vornix-extract");
  // A library planted in the working directory must never be loaded.
  fs::copy_file(bin / "libpdfium.so", cwd.path / "libpdfium.so");
  // Both the working directory and LD_LIBRARY_PATH point at the planted copy, so a load by bare
  // name would find it.
  const std::string cmd = "cd '" + cwd.path.string() + "' && LD_LIBRARY_PATH='" + cwd.path.string() + "' '" +
                          (prog.path / "vornix-extract").string() + "' -q '" +
                          vx_test::fixture("document.pdf").string() + "'";
  std::string out = run(cmd);
  EXPECT_NE(out.find("[PDFIUM] Failed to bind to pdfium library: "), std::string::npos) << out;
  EXPECT_NE(out.find("Parse(\"rich document parser returned no text\")"), std::string::npos) << out;

  fs::copy_file(bin / "libpdfium.so", prog.path / "libpdfium.so");
  out = run(cmd);
  EXPECT_NE(out.find("Indexed(RichDocument"), std::string::npos) << out;
}

}  // namespace
