// libFuzzer entry: one binary per reader, chosen by the VX_FUZZ_TARGET definition.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scanner/parsers/cfb.h"
#include "scanner/parsers/extract.h"
#include "scanner/parsers/legacy_office.h"
#include "scanner/parsers/ooxml.h"
#include "scanner/parsers/spreadsheet.h"
#include "scanner/parsers/zip.h"
#include "scanner/text_classifier.h"

using namespace tessaro_lib::scanner::parsers;

// Runs the input bytes through the one reader that the compile-time target string selects and
// returns 0 whatever that reader answers. The bytes are viewed, not copied, so they must outlive
// each archive or workbook opened on them. Zip-based inputs go through a budget read of 8 << 20
// before any extractor touches them, and extractors that take an output limit get 1 << 20.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string target = VX_FUZZ_TARGET;
  if (target == "zip") {
    auto a = zip::Archive::open(zip::memory_source(bytes));
    if (a.ok() && read_zip_within_budget(**a, 8 << 20, nullptr).ok()) {
      extract_docx_text(**a, 1 << 20);
      extract_pptx_text(**a, 1 << 20);
      extract_epub_text(**a, 1 << 20);
      extract_odf_text(**a, 1 << 20);
    }
  } else if (target == "cfb") {
    auto cf = cfb::CompoundFile::open(bytes);
    if (cf.ok()) {
      (void)cf->read_stream("/WordDocument");
      (void)cf->read_stream("/Workbook");
    }
  } else if (target == "doc") {
    extract_doc_text(bytes);
  } else if (target == "ppt") {
    extract_ppt_text(bytes, 1 << 20);
  } else if (target == "text") {
    // The first byte picks the extension, and so the decoding and the transform; the rest is the file.
    static constexpr const char* kExt[] = {"txt", "md", "csv", "html", "json", "xml", "yaml", "ini",
                                           "c", "py", "log", "rtf", "tsv", "sql", "toml", "vue"};
    // The selector byte must exist before it is read below. A first byte of 0x13 is 19, and 19 %
    // 16 = 3 picks "html".
    if (bytes.empty()) return 0;
    (void)tessaro_lib::scanner::text_classifier::classify_text(std::string(bytes.substr(1)),
                                                               kExt[static_cast<unsigned char>(bytes[0]) % 16]);
  } else {
    // Every target name not matched above ends here, and one other than xls, xlsb or ods is read
    // as Xlsx.
    WorkbookFormat f = target == "xls" ? WorkbookFormat::Xls : target == "xlsb" ? WorkbookFormat::Xlsb
                       : target == "ods" ? WorkbookFormat::Ods : WorkbookFormat::Xlsx;
    auto src = zip::memory_source(bytes);
    // Xls is not a zip package, so only the other formats must prove to be within budget before
    // the workbook is opened.
    if (f != WorkbookFormat::Xls) {
      auto a = zip::Archive::open(src);
      if (!a.ok() || !read_zip_within_budget(**a, 8 << 20, nullptr).ok() ||
          *read_zip_within_budget(**a, 8 << 20, nullptr) != ZipBudgetOutcome::WithinBudget)
        return 0;
    }
    auto wb = open_workbook(f, src);
    if (wb.ok()) workbook_to_text(**wb, 1 << 20);
  }
  return 0;
}
