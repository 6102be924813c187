// A scriptable PDFium for tests: documents made of page texts, no library file needed.
#pragma once

#include <string>
#include <vector>

namespace tessaro_lib::platform::pdfium::fake {

struct FakeDocument {
  std::vector<std::u16string> pages;  // page texts as PDFium returns them (UTF-16)
  bool fail_open = false;
  unsigned long open_error = 4;  // reported by FPDF_GetLastError when fail_open is set
  int unloadable_page = -1;      // FPDF_LoadPage fails from this index on
};

// Installs the fake as the process binding until uninstall().
void install(FakeDocument doc);
void uninstall();
// Pages and text pages still open (leaks show here).
int open_handles();

}  // namespace tessaro_lib::platform::pdfium::fake
