// Workbooks of four formats as plain text: sheet names, then cell values row by row, with a
// row cap per sheet and the text limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/parsers/bounded_source.h"
#include "scanner/parsers/zip.h"

namespace tessaro_lib::scanner::parsers {

enum class WorkbookFormat : std::uint8_t { Xls = 0, Xlsx = 1, Xlsb = 2, Ods = 3 };

struct Cell {
  enum class Kind : std::uint8_t { Empty, Int, Float, String, Bool, DateTime, Error, Duration };
  Kind kind = Kind::Empty;
  std::int64_t i = 0;
  double f = 0;
  bool b = false;
  std::string s;
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  virtual std::vector<std::string> sheet_names() = 0;
  // Calls `row` for each row in order; a false return stops. Errors end the sheet.
  virtual support::Status read_sheet(std::size_t index, const std::function<bool(const std::vector<Cell>&)>& row) = 0;
};

support::Result<std::unique_ptr<Workbook>> open_workbook(WorkbookFormat format, std::shared_ptr<zip::Source> source);

std::optional<std::string> workbook_to_text(Workbook& workbook, std::uint64_t max_text_bytes);
std::optional<std::string> extract_spreadsheet_text(BoundedSourceReader source, WorkbookFormat format,
                                                    std::uint64_t max_text_bytes);
// Whether a number format shows dates or times (built-in ids, or a custom code with date
// letters outside quotes and colour brackets). Such cells are date-times, not numbers.
bool is_date_format(unsigned format_id, std::string_view custom_code);
// Text of a float cell: shortest round-trip digits, positional, no exponent.
std::string float_cell_text(double v);
inline constexpr std::size_t kRowCap = 5000;
inline constexpr std::string_view kTruncatedMarker = "...[TRUNCATED_DUE_TO_SIZE]\n";

}  // namespace tessaro_lib::scanner::parsers
