/*
 * Joins segments into one path string and remembers where each began, so that pops undo pushes in
 * reverse order.
 */
#include "lumbra/base/json_path_writer.h"

namespace lumbra {

void JsonPathWriter::push(std::string_view segment) {
  // Taken before the separator goes in, so pop removes that too. The segment count, not the path's
  // length, decides on the separator: after an empty first segment, "b" still gets one.
  starts_.push_back(path_.size());
  if (starts_.size() > 1) path_.push_back(kJsonPathSegmentSep);
  size_t from = path_.size();
  path_.append(segment);
  if (expand_dots_) {
    for (size_t i = from; i < path_.size(); ++i)
      if (path_[i] == '.') path_[i] = kJsonPathSegmentSep;
  }
}

void JsonPathWriter::pop() {
  if (starts_.empty()) return;
  path_.resize(starts_.back());
  starts_.pop_back();
}

std::vector<std::string> split_json_path(std::string_view path) {
  // Starts with one segment, so an empty path yields one empty segment.
  std::vector<std::string> segs(1);
  bool escaped = false;
  for (char c : path) {
    if (escaped) {
      segs.back().push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      segs.emplace_back();
    } else {
      segs.back().push_back(c);
    }
  }
  return segs;
}

std::string encode_column_name(std::string_view field_name, std::string_view json_path, bool expand_dots) {
  JsonPathWriter w;
  w.push(field_name);
  w.set_expand_dots(expand_dots);
  for (const auto& s : split_json_path(json_path)) w.push(s);
  return w.as_str();
}

}  // namespace lumbra
