#include "ocr/runtime/ocr_progress.h"

namespace tessaro_lib::ocr::runtime {

std::mutex& active_documents_mutex() {
  static std::mutex m;
  return m;
}

std::vector<ActiveOcrDocument>& active_documents() {
  static std::vector<ActiveOcrDocument> docs;
  return docs;
}

namespace {
// The first record of the file, when it belongs to this run; only that one is considered.
ActiveOcrDocument* matching(std::int64_t file_id, std::int64_t state_version, std::string_view pv, std::int64_t epoch) {
  for (auto& d : active_documents()) {
    if (d.file_id != file_id) continue;
    if (d.state_version == state_version && d.processing_version == pv && d.epoch == epoch) return &d;
    return nullptr;
  }
  return nullptr;
}
}  // namespace

void count_stored_unit(std::int64_t file_id, std::int64_t state_version, std::string_view processing_version,
                        std::int64_t epoch, const std::optional<std::string>& error) {
  std::lock_guard g(active_documents_mutex());
  if (auto* d = matching(file_id, state_version, processing_version, epoch)) {
    d->units_done++;
    if (error) d->units_failed++;
  }
}

void set_active_file_units(std::int64_t file_id, std::int64_t state_version, std::string_view processing_version,
                      std::int64_t epoch, const std::vector<PlannedUnit>& units, std::uint64_t done,
                      std::uint64_t failed) {
  std::lock_guard g(active_documents_mutex());
  if (auto* d = matching(file_id, state_version, processing_version, epoch)) {
    d->units_total = units.size();
    d->units_done = done;
    d->units_failed = failed;
    bool pending = false;
    for (auto& u : units)
      if (u.source == PlannedUnit::Source::PdfPage && u.pending_render) pending = true;
    d->plan_settled = !pending;
  }
}

}  // namespace tessaro_lib::ocr::runtime
