// What the fast-field side of the segment writer knows per field beyond column types: the
// fast-field analyzer of text and JSON fields, date precisions and the dot expansion of JSON
// fields; and the recording of JSON objects as one column per path.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lumbra/base/json_path_writer.h"
#include "lumbra/columns/columnar_writer.h"
#include "lumbra/src/common/error.h"
#include "lumbra/src/schema/schema.h"
#include "lumbra/src/schema/value.h"
#include "lumbra/src/tokenizer/tokenizer.h"

namespace lumbra::fastfield {

// Depth below a JSON field's own object up to which leaves still get a column.
inline constexpr uint32_t JSON_DEPTH_LIMIT = 20;

class FastValueRecorder {
 public:
  // InvalidArgument "Tokenizer \"name\" not found" for a fast tokenizer the registry lacks.
  static LResult<FastValueRecorder> for_schema(const Schema& schema, const tokenizer::TokenizerManager& fast_tokenizers);

  // Records one (field, value) entry of document `doc`; fields that are not fast are ignored.
  void record(const Schema& schema, Field field, uint32_t doc, const OwnedValue& value, columns::ColumnarWriter& out);

 private:
  void record_text(uint32_t doc, std::string_view column, std::string_view text, tokenizer::TextAnalyzer* tok,
                   columns::ColumnarWriter& out);
  void record_json(uint32_t doc, const OwnedValue& value, uint32_t depth, tokenizer::TextAnalyzer* tok,
                   columns::ColumnarWriter& out);

  std::vector<std::optional<tokenizer::TextAnalyzer>> tokenizers_;
  std::vector<DateTimePrecision> precisions_;
  std::vector<bool> expand_dots_;
  JsonPathWriter path_;
};

}  // namespace lumbra::fastfield
