// ZIP-packaged documents: the decompression budget check with its workbook probe, and the text
// readers of DOCX bodies, PPTX slides, OpenDocument texts and presentations and EPUB pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scanner/parsers/zip.h"

namespace tessaro_lib::scanner::parsers {

struct ZipWorkbookProbe {
  bool has_workbook_xml = false;
  bool has_workbook_bin = false;
  bool has_content_xml = false;
  bool saw_ooxml_sheet_type = false;
  bool saw_ods_type = false;
  bool in_marker_entry = false;
  std::string carry;
  void scan_chunk(std::string_view chunk);
};

enum class ZipBudgetOutcome { WithinBudget, OverBudget };

// Decompresses every entry once, stopping as soon as the total would pass the budget.
support::Result<ZipBudgetOutcome> read_zip_within_budget(const zip::Archive& archive, std::uint64_t budget,
                                                         ZipWorkbookProbe* probe);

std::optional<std::string> extract_docx_text(const zip::Archive& archive, std::uint64_t limit);
std::optional<std::string> extract_pptx_text(const zip::Archive& archive, std::uint64_t limit);
// OpenDocument text and presentations (.odt, .odp), what LibreOffice saves by default.
std::optional<std::string> extract_odf_text(const zip::Archive& archive, std::uint64_t limit);
std::string extract_epub_text(const zip::Archive& archive, std::uint64_t limit);
std::vector<std::string> list_pptx_slide_entries(const zip::Archive& archive);

}  // namespace tessaro_lib::scanner::parsers
