#include "records/scan.h"

namespace tessaro_lib::records {

const json::RecordSpec<ScanStats>& json_record(const ScanStats*) {
  static const auto spec = json::record<ScanStats>("ScanStats")
                               .req("total_files", &ScanStats::total_files)
                               .req("new_files", &ScanStats::new_files)
                               .req("modified_files", &ScanStats::modified_files)
                               .req("unchanged_files", &ScanStats::unchanged_files)
                               .req("errors", &ScanStats::errors)
                               .build();
  return spec;
}

const json::RecordSpec<ScanResult>& json_record(const ScanResult*) {
  static const auto spec = json::record<ScanResult>("ScanResult")
                               .req("directory_id", &ScanResult::directory_id)
                               .req("directory_path", &ScanResult::directory_path)
                               .req("success", &ScanResult::success)
                               .req("stats", &ScanResult::stats)
                               .req("error", &ScanResult::error)
                               .build();
  return spec;
}

support::Result<std::vector<ScanResult>> collect_child_scan_results(const std::vector<std::string>& payloads) {
  std::vector<ScanResult> out;
  out.reserve(payloads.size());
  for (const std::string& text : payloads) {
    auto root = json::parse_node(text);
    json::Ctx ctx(text);
    if (!root.ok() || !json::check_trailing(ctx, root->end).ok()) return support::err("SCAN_JOB_PAYLOAD_CORRUPT");
    const json::Node* result = nullptr;
    if (root->kind == json::Node::Kind::Object) {
      // A repeated key keeps its last value, as a generic JSON value would.
      for (std::size_t k = 0; k < root->keys.size(); ++k)
        if (root->keys[k] == "result") result = &root->items[k];
    }
    if (!result) return support::err("SCAN_JOB_RESULT_MISSING");
    auto r = json::read_node<ScanResult>(ctx, *result);
    if (!r.ok()) return support::err("SCAN_JOB_RESULT_CORRUPT");
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace tessaro_lib::records
