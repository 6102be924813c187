/*
 * Loads the PDFium shared library from the program's directory and resolves its functions into a
 * table of pointers. The first call of binding() does the loading and keeps the outcome, success
 * or failure, for the life of the process, unless an override was installed before. A missing
 * required function fails the whole binding, while a missing optional one just leaves a null
 * pointer. Callers share one mutex for their PDFium calls, since the library is not thread-safe.
 */
#include <dlfcn.h>
#include <unistd.h>

#include "platform/executable.h"
#include "platform/pdfium.h"

namespace tessaro_lib::platform::pdfium {
namespace {

std::optional<std::filesystem::path> exe_dir() {
  auto p = current_exe();
  if (!p) return std::nullopt;
  return p->parent_path();
}

// Either the table or the error text is filled in. On success the handle is deliberately left
// open, because the pointers in the table lead into the library.
Binding make_binding() {
  Binding b;
  // The build lays the library out beside the test and benchmark programs too.
  auto dir = exe_dir();
  if (!dir) {
    b.error = "cannot determine the program directory";
    return b;
  }
  // Only an absolute path in the program's own directory: never the working directory or the
  // library search path, where a planted file would run.
  auto file = std::filesystem::absolute(*dir / library_file_name());
  // RTLD_NOW makes unresolved dependencies fail here instead of at a later call; RTLD_LOCAL keeps
  // the library's symbols from serving other modules.
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    b.error = e ? e : ("cannot load " + file.string());
    return b;
  }
  Api api{};
  std::string missing;
  // Collects every absent name before giving up, so one error lists them all, such as
  // "FPDF_LoadPage, FPDF_ClosePage".
  auto sym = [&](auto& fn, const char* name) {
    void* p = ::dlsym(h, name);
    if (!p) missing += std::string(missing.empty() ? "" : ", ") + name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  sym(api.InitLibrary, "FPDF_InitLibrary");
  sym(api.LoadMemDocument64, "FPDF_LoadMemDocument64");
  sym(api.GetLastError, "FPDF_GetLastError");
  sym(api.GetPageCount, "FPDF_GetPageCount");
  sym(api.LoadPage, "FPDF_LoadPage");
  sym(api.TextLoadPage, "FPDFText_LoadPage");
  sym(api.GetPageHeightF, "FPDF_GetPageHeightF");
  sym(api.GetPageWidthF, "FPDF_GetPageWidthF");
  sym(api.TextGetBoundedText, "FPDFText_GetBoundedText");
  sym(api.TextClosePage, "FPDFText_ClosePage");
  sym(api.ClosePage, "FPDF_ClosePage");
  sym(api.CloseDocument, "FPDF_CloseDocument");
  sym(api.BitmapCreateEx, "FPDFBitmap_CreateEx");
  sym(api.BitmapFillRect, "FPDFBitmap_FillRect");
  sym(api.RenderPageBitmapWithMatrix, "FPDF_RenderPageBitmapWithMatrix");
  sym(api.BitmapGetWidth, "FPDFBitmap_GetWidth");
  sym(api.BitmapGetHeight, "FPDFBitmap_GetHeight");
  sym(api.BitmapGetStride, "FPDFBitmap_GetStride");
  sym(api.BitmapGetBuffer, "FPDFBitmap_GetBuffer");
  sym(api.BitmapDestroy, "FPDFBitmap_Destroy");
  // Picture functions are optional: without them pictures on pages are not listed.
  auto optional = [&](auto& fn, const char* name) {
    // No entry in `missing`: a caller must test these pointers for null before use.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
  };
  optional(api.GetPageBoundingBox, "FPDF_GetPageBoundingBox");
  optional(api.PageCountObjects, "FPDFPage_CountObjects");
  optional(api.PageGetObject, "FPDFPage_GetObject");
  optional(api.PageObjGetType, "FPDFPageObj_GetType");
  optional(api.ImageObjGetImageMetadata, "FPDFImageObj_GetImageMetadata");
  optional(api.PageObjGetBounds, "FPDFPageObj_GetBounds");
  optional(api.FormObjCountObjects, "FPDFFormObj_CountObjects");
  optional(api.FormObjGetObject, "FPDFFormObj_GetObject");
  optional(api.PageObjGetMatrix, "FPDFPageObj_GetMatrix");
  optional(api.ImageObjGetRenderedBitmap, "FPDFImageObj_GetRenderedBitmap");
  optional(api.BitmapGetFormat, "FPDFBitmap_GetFormat");
  if (!missing.empty()) {
    b.error = "missing functions in " + file.string() + ": " + missing;
    ::dlclose(h);
    return b;
  }
  // Runs once per load, after all required functions are known to exist and before the table is
  // handed out.
  api.InitLibrary();
  b.api = api;
  return b;
}

}  // namespace

// Nothing here takes this mutex itself, so holding it around PDFium calls is up to the caller.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

namespace {
const Binding*& overridden() {
  static const Binding* b = nullptr;
  return b;
}
}  // namespace

// Keeps only the pointer, so the binding must outlive its use; null brings back the real library.
// The pointer is a plain static without locking, so it must not be changed while other threads
// call binding().
void override_binding(const Binding* b) { overridden() = b; }

const Binding& binding() {
  if (overridden()) return *overridden();
  // Initialised on first use, by one thread while others wait. A failed load is kept too and not
  // tried again; with an override in place the library is not touched.
  static const Binding b = make_binding();
  return b;
}

std::string library_file_name() { return "libpdfium.so"; }

std::string error_class_name(unsigned long code) {
  switch (code) {
    case FPDF_ERR_SUCCESS: return "success";
    case FPDF_ERR_FILE: return "file not found or could not be opened";
    case FPDF_ERR_FORMAT: return "file not in PDF format or corrupted";
    case FPDF_ERR_PASSWORD: return "password required or incorrect password";
    case FPDF_ERR_SECURITY: return "unsupported security scheme";
    case FPDF_ERR_PAGE: return "page not found or content error";
    default: return "unknown error";
  }
}

}  // namespace tessaro_lib::platform::pdfium
