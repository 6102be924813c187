/*
 * Holds one progress record per file taken into flight, in a vector behind a single mutex. A
 * record is addressed by file id, state version, processing version and epoch together, so an
 * update that belongs to another run of the same file is dropped without an error. Readers get a
 * copy.
 */
#include "ocr/runtime/ocr_progress.h"

#include <algorithm>

namespace tessaro_lib::ocr::runtime {

void ActiveDocuments::add(std::int64_t file_id, std::int64_t state_version, std::string processing_version,
                          std::int64_t epoch) {
  std::lock_guard g(mu_);
  docs_.push_back({file_id, state_version, std::move(processing_version), epoch});
}

void ActiveDocuments::remove(std::int64_t file_id) {
  std::lock_guard g(mu_);
  std::erase_if(docs_, [&](const ActiveOcrDocument& a) { return a.file_id == file_id; });
}

std::vector<ActiveOcrDocument> ActiveDocuments::snapshot() const {
  std::lock_guard g(mu_);
  return docs_;
}

// Call with mu_ held and drop the pointer before releasing it, since add and remove move the
// elements. The search ends at the first record with this file id, even when its other fields
// differ.
ActiveOcrDocument* ActiveDocuments::matching(std::int64_t file_id, std::int64_t state_version, std::string_view pv,
                                             std::int64_t epoch) {
  for (auto& d : docs_) {
    if (d.file_id != file_id) continue;
    if (d.state_version == state_version && d.processing_version == pv && d.epoch == epoch) return &d;
    return nullptr;
  }
  return nullptr;
}

void ActiveDocuments::count_stored_unit(std::int64_t file_id, std::int64_t state_version,
                                        std::string_view processing_version, std::int64_t epoch,
                                        const std::optional<std::string>& error) {
  std::lock_guard g(mu_);
  if (auto* d = matching(file_id, state_version, processing_version, epoch)) {
    d->units_done++;
    if (error) d->units_failed++;
  }
}

void ActiveDocuments::set_units(std::int64_t file_id, std::int64_t state_version, std::string_view processing_version,
                                std::int64_t epoch, const std::vector<PlannedUnit>& units, std::uint64_t done,
                                std::uint64_t failed) {
  std::lock_guard g(mu_);
  if (auto* d = matching(file_id, state_version, processing_version, epoch)) {
    d->units_total = units.size();
    d->units_done = done;
    d->units_failed = failed;
    // Only PDF pages waiting for a render keep the plan open. An empty list of units counts as
    // settled.
    d->plan_settled = std::none_of(units.begin(), units.end(), [](const PlannedUnit& u) {
      return u.source == PlannedUnit::Source::PdfPage && u.pending_render;
    });
  }
}

}  // namespace tessaro_lib::ocr::runtime
