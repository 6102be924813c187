/*
 * Reads and writes the scan records kept in job payloads, and gathers the results of child scans
 * from their payload texts. The cursor has a hand-written codec because it is stored as an array,
 * while the other records use keyed specs built once per type. collect_child_scan_results parses
 * each text, finds its "result" member and decodes that through the ScanResult spec, stopping at
 * the first payload that fails.
 */
#include "records/scan.h"

namespace tessaro_lib::support::json {

Status Codec<records::CheckpointCursor>::read(const Ctx& ctx, const Node& n, records::CheckpointCursor& out) {
  if (n.kind != Node::Kind::Array) return invalid_type(ctx, n, expecting());
  // The length is checked in steps around the element reads, so a bad first element is reported
  // before a missing second one. An empty array reports length 0, and ["docs"] gets as far as
  // reporting length 1.
  if (n.items.size() < 1) return invalid_length(ctx, n, 0, expecting());
  records::CheckpointCursor c;
  VX_TRY(Codec<std::string>::read(ctx, n.items[0], c.scoped_path_key));
  if (n.items.size() < 2) return invalid_length(ctx, n, 1, expecting());
  VX_TRY(Codec<std::int64_t>::read(ctx, n.items[1], c.file_id));
  // The third element itself is passed on, so the error can refer to the first surplus item.
  if (n.items.size() > 2) return too_many_elements(ctx, n.items[2]);
  // The target is assigned only after both elements have been read, so a failed read leaves out as
  // it was.
  out = std::move(c);
  return {};
}

// Appends to out without clearing it. Key docs and id 7 give ["docs",7], the two-element form that
// read accepts.
void Codec<records::CheckpointCursor>::write(std::string& out, const records::CheckpointCursor& v) {
  out += '[';
  write_string(out, v.scoped_path_key);
  out += ',';
  out += std::to_string(v.file_id);
  out += ']';
}

}  // namespace tessaro_lib::support::json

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

const json::RecordSpec<Checkpoint>& json_record(const Checkpoint*) {
  using R = Checkpoint;
  // Only superseded has a default of its own, which lets a payload without that key read as false.
  static const auto spec = json::record<R>("Checkpoint")
                               .req("phase", &R::phase)
                               .req("stats", &R::stats)
                               .req("cursor", &R::cursor)
                               .req("confirmed_missing", &R::confirmed_missing)
                               .req("scan_generation", &R::scan_generation)
                               .req("proof_owner", &R::proof_owner)
                               .opt("superseded", &R::superseded, false)
                               .build();
  return spec;
}

// The results keep the order of the payloads, one for each. One bad payload fails the whole call,
// and the results gathered before it are dropped.
support::Result<std::vector<ScanResult>> collect_child_scan_results(const std::vector<std::string>& payloads) {
  std::vector<ScanResult> out;
  out.reserve(payloads.size());
  for (const std::string& text : payloads) {
    auto root = json::parse_node(text);
    json::Ctx ctx(text);
    // The parse result is tested first because root->end exists only on success. The trailing
    // check then rejects text that goes on after a complete JSON value.
    if (!root.ok() || !json::check_trailing(ctx, root->end).ok()) return support::err("SCAN_JOB_PAYLOAD_CORRUPT");
    // Points into root, so it must be used before this pass of the loop ends. It stays null for a
    // non-object or an object without the key, and both end in the same error.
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
