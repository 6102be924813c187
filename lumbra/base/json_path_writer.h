// Builds the path part of JSON terms and fast-field column names: segments joined by 0x01;
// with expand_dots on, dots inside a pushed segment split it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

inline constexpr char kJsonPathSegmentSep = '\x01';
inline constexpr char kJsonEndOfPath = '\x00';

class JsonPathWriter {
 public:
  void set_expand_dots(bool on) { expand_dots_ = on; }
  void push(std::string_view segment);
  void pop();
  void clear() {
    path_.clear();
    starts_.clear();
  }
  const std::string& as_str() const { return path_; }

 private:
  std::string path_;
  std::vector<size_t> starts_;
  bool expand_dots_ = false;
};

// A user's dotted path: '\' makes the next character literal, an unescaped '.' ends a segment,
// the last segment is always kept (even empty), a trailing lone '\' is dropped.
std::vector<std::string> split_json_path(std::string_view path);
// Field name as the first segment (never expanded), then the path's segments.
std::string encode_column_name(std::string_view field_name, std::string_view json_path, bool expand_dots);

}  // namespace lumbra
