#include "ocr/projection.h"

#include <algorithm>

#include "support/hash.h"
#include "support/text.h"

namespace tessaro_lib::ocr::projection {

support::Result<ProjectedText> insert_ocr_text(const std::string& native, std::vector<OcrInsertion> insertions,
                                               std::size_t max_bytes) {
  std::stable_sort(insertions.begin(), insertions.end(),
                   [](const OcrInsertion& a, const OcrInsertion& b) { return a.anchor < b.anchor; });
  for (const auto& ins : insertions)
    if (ins.anchor > native.size() || support::text::floor_char_boundary(native, ins.anchor) != ins.anchor)
      return support::err("invalid source anchor");
  ProjectedText out;
  std::size_t budget = max_bytes > native.size() ? max_bytes - native.size() : 0;
  std::size_t copied = 0;
  for (const auto& ins : insertions) {
    if (ins.text.empty()) continue;
    const std::size_t cost = ins.text.size() + 4;
    if (cost > budget) {
      out.truncated = true;
      continue;
    }
    budget -= cost;
    out.text.append(native, copied, ins.anchor - copied);
    copied = ins.anchor;
    records::ProjectionRange range;
    range.start = out.text.size();
    out.text += "\n\n" + ins.text + "\n\n";
    range.end = out.text.size();
    range.source_id = ins.source_id;
    out.map.ranges.push_back(std::move(range));
  }
  out.text.append(native, copied, std::string::npos);
  out.map.base_sha256 = support::hash::sha256_hex(native);
  out.map.projected_sha256 = support::hash::sha256_hex(out.text);
  return out;
}

support::Result<ProjectedText> project_text(std::string native, std::vector<OcrInsertion> insertions,
                                            std::size_t max_bytes) {
  if (insertions.empty()) {
    ProjectedText out;
    out.map = records::identity_projection_map(native);
    out.text = std::move(native);
    return out;
  }
  return insert_ocr_text(native, std::move(insertions), max_bytes);
}

}  // namespace tessaro_lib::ocr::projection
