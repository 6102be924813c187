/*
 * Names the JSON members of a manifest item in one record spec, and writes an item as pretty JSON
 * shifted to fit a given nesting depth.
 */
#include "diagnostics/manifest.h"

namespace tessaro_lib::diagnostics {

const support::json::RecordSpec<CollectionManifestItem>& json_record(const CollectionManifestItem*) {
  using R = CollectionManifestItem;
  // Built on the first call; later calls return a reference to the same spec.
  static const auto spec = support::json::record<R>("CollectionManifestItem")
                               .req("category", &R::category)
                               .req("name", &R::name)
                               .req("original_bytes", &R::original_bytes)
                               .req("status", &R::status)
                               .req("reason_code", &R::reason_code)
                               .build();
  return spec;
}

std::string write_manifest_item(const CollectionManifestItem& item, int depth) {
  const std::string pretty = support::json::write_pretty(item);
  if (depth <= 0) return pretty;
  // Lines after the first move in with the document's nesting.
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  std::string out;
  // At depth 2 a line break is followed by four blanks; the first line gets none, so the caller
  // has to place it.
  for (char c : pretty) {
    out.push_back(c);
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace tessaro_lib::diagnostics
