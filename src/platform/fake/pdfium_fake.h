// A scriptable PDFium for tests: documents made of page texts, no library file needed.
#pragma once

#include <string>
#include <vector>

#include "platform/pdfium.h"

namespace tessaro_lib::platform::pdfium::fake {

// A page object: a picture with its pixel size and bounds, a form holding objects under its
// matrix, or anything else (text, path).
struct FakeObject {
  int type = FPDF_PAGEOBJ_PATH;
  unsigned width = 0, height = 0;             // pictures
  FS_RECTF bounds{0, 0, 0, 0};                // left, top, right, bottom as PDFium's rect fields
  FS_MATRIX matrix{1, 0, 0, 1, 0, 0};         // forms
  std::vector<FakeObject> children;           // forms
  bool unreadable = false;                    // metadata or matrix reads fail

  static FakeObject picture(unsigned w, unsigned h, float left, float bottom, float right, float top) {
    FakeObject o;
    o.type = FPDF_PAGEOBJ_IMAGE;
    o.width = w;
    o.height = h;
    o.bounds = {left, top, right, bottom};
    return o;
  }
  static FakeObject form(std::vector<FakeObject> children, FS_MATRIX m = {1, 0, 0, 1, 0, 0}) {
    FakeObject o;
    o.type = FPDF_PAGEOBJ_FORM;
    o.matrix = m;
    o.children = std::move(children);
    return o;
  }
};

struct FakeDocument {
  std::vector<std::u16string> pages;  // page texts as PDFium returns them (UTF-16)
  bool fail_open = false;
  unsigned long open_error = 4;  // reported by FPDF_GetLastError when fail_open is set
  int unloadable_page = -1;      // FPDF_LoadPage fails from this index on
};

// The objects of each page (pages without an entry have none) and the page box, for the
// document installed last.
void set_page_objects(std::vector<std::vector<FakeObject>> objects, FS_RECTF page_box = {0, 792, 612, 0});

// Installs the fake as the process binding until uninstall().
void install(FakeDocument doc);
void uninstall();
// Pages and text pages still open (leaks show here).
int open_handles();

}  // namespace tessaro_lib::platform::pdfium::fake
