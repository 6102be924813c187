// The PDFium library as the program sees it: a handful of functions resolved by name from a
// library file beside the executable, once per process, behind one process-wide lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace tessaro_lib::platform::pdfium {

using FPDF_DOCUMENT = void*;
using FPDF_PAGE = void*;
using FPDF_TEXTPAGE = void*;
using FPDF_BITMAP = void*;
using FPDF_PAGEOBJECT = void*;

struct FS_MATRIX {
  float a, b, c, d, e, f;
};
struct FS_RECTF {
  float left, top, right, bottom;
};
inline constexpr int FPDFBitmap_BGRA = 4;

// Page object types of FPDFPageObj_GetType.
enum : int {
  FPDF_PAGEOBJ_TEXT = 1, FPDF_PAGEOBJ_PATH = 2, FPDF_PAGEOBJ_IMAGE = 3, FPDF_PAGEOBJ_SHADING = 4, FPDF_PAGEOBJ_FORM = 5,
};

struct FPDF_IMAGEOBJ_METADATA {
  unsigned int width;
  unsigned int height;
  float horizontal_dpi;
  float vertical_dpi;
  unsigned int bits_per_pixel;
  int colorspace;
  int marked_content_id;
};

// Error classes of FPDF_GetLastError.
enum : unsigned long {
  FPDF_ERR_SUCCESS = 0, FPDF_ERR_UNKNOWN = 1, FPDF_ERR_FILE = 2, FPDF_ERR_FORMAT = 3,
  FPDF_ERR_PASSWORD = 4, FPDF_ERR_SECURITY = 5, FPDF_ERR_PAGE = 6,
};

struct Api {
  void (*InitLibrary)();
  FPDF_DOCUMENT (*LoadMemDocument64)(const void* data, std::size_t size, const char* password);
  unsigned long (*GetLastError)();
  int (*GetPageCount)(FPDF_DOCUMENT);
  FPDF_PAGE (*LoadPage)(FPDF_DOCUMENT, int index);
  FPDF_TEXTPAGE (*TextLoadPage)(FPDF_PAGE);
  float (*GetPageHeightF)(FPDF_PAGE);
  float (*GetPageWidthF)(FPDF_PAGE);
  int (*TextGetBoundedText)(FPDF_TEXTPAGE, double left, double top, double right, double bottom,
                            unsigned short* buffer, int buflen);
  void (*TextClosePage)(FPDF_TEXTPAGE);
  void (*ClosePage)(FPDF_PAGE);
  void (*CloseDocument)(FPDF_DOCUMENT);
  // Page rendering (OCR of scanned pages).
  FPDF_BITMAP (*BitmapCreateEx)(int width, int height, int format, void* first_scan, int stride);
  int (*BitmapFillRect)(FPDF_BITMAP, int left, int top, int width, int height, unsigned long color);
  void (*RenderPageBitmapWithMatrix)(FPDF_BITMAP, FPDF_PAGE, const FS_MATRIX* matrix, const FS_RECTF* clip,
                                     int flags);
  int (*BitmapGetWidth)(FPDF_BITMAP);
  int (*BitmapGetHeight)(FPDF_BITMAP);
  int (*BitmapGetStride)(FPDF_BITMAP);
  void* (*BitmapGetBuffer)(FPDF_BITMAP);
  void (*BitmapDestroy)(FPDF_BITMAP);
  // Page objects and pictures (OCR of pictures on pages with text). Null when the library
  // lacks them; text extraction does not need them.
  int (*GetPageBoundingBox)(FPDF_PAGE, FS_RECTF* rect);
  int (*PageCountObjects)(FPDF_PAGE);
  FPDF_PAGEOBJECT (*PageGetObject)(FPDF_PAGE, int index);
  int (*PageObjGetType)(FPDF_PAGEOBJECT);
  int (*ImageObjGetImageMetadata)(FPDF_PAGEOBJECT, FPDF_PAGE, FPDF_IMAGEOBJ_METADATA* metadata);
  int (*PageObjGetBounds)(FPDF_PAGEOBJECT, float* left, float* bottom, float* right, float* top);
  int (*FormObjCountObjects)(FPDF_PAGEOBJECT);
  FPDF_PAGEOBJECT (*FormObjGetObject)(FPDF_PAGEOBJECT, unsigned long index);
  int (*PageObjGetMatrix)(FPDF_PAGEOBJECT, FS_MATRIX* matrix);
  FPDF_BITMAP (*ImageObjGetRenderedBitmap)(FPDF_DOCUMENT, FPDF_PAGE, FPDF_PAGEOBJECT);
  int (*BitmapGetFormat)(FPDF_BITMAP);
};

struct Binding {
  std::optional<Api> api;
  std::string error;  // why binding failed
};

// The lock every PDFium call runs under (text extraction and page rendering alike).
std::mutex& lock();
// The binding, made on first call; a failed binding stays failed. Call with lock() held.
const Binding& binding();
// Replaces the binding (a fake in tests); nullptr goes back to the real library.
void override_binding(const Binding* b);
// "libpdfium.so" here; the Windows program's name is "pdfium.dll".
std::string library_file_name();
std::string error_class_name(unsigned long code);

}  // namespace tessaro_lib::platform::pdfium
