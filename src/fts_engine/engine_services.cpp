/*
 * Adapts the engine handle to the health, identity and maintenance interfaces. Document identities
 * are read segment by segment from one searcher, segment figures come from the index's metas, and
 * merge requests go on to the handle, with their outcome translated. The classes keep no index
 * state of their own, only the shared handle and, for maintenance, the directory and callbacks.
 * Until the engine is ready, callers get null, empty or default answers, or an error.
 */
#include "fts_engine/engine_services.h"

#include <variant>

#include "lumbra/src/store/store.h"

namespace tessaro_lib::fts_engine {

IndexHealth index_health(const FtsEngineHandle& handle) {
  IndexHealth h;
  // One copy of the repair state feeds both the codes and the texts, so they describe the same
  // moment.
  const IndexRepairState r = handle.repair_state();
  // Checked without asking ready(), since damage can be what kept the index from opening. The text
  // outlives the code: once mended is true, h.damage may still be filled while INDEX_DAMAGED is
  // gone.
  if (!r.damage.empty() && !r.mended) h.codes.push_back("INDEX_DAMAGED");
  if (handle.ready() && r.rebuilding) h.codes.push_back("INDEX_REBUILD_IN_PROGRESS");
  if (handle.ready())
    if (auto st = handle.status(); st && !st->healthy()) h.codes.push_back("INDEX_WRITER_UNHEALTHY");
  h.damage = r.damage;
  h.aside = r.aside.string();
  h.repair_error = r.repair_error;
  return h;
}


namespace {

namespace il = index_lifecycle;
namespace sm = storage_maintenance;

// The pointer leads into `doc` and is valid only while that document lives. If a field occurs more
// than once, the first value wins.
const lumbra::OwnedValue* first_value(const lumbra::StoredDoc& doc, lumbra::Field f) {
  for (const auto& [field, value] : doc)
    if (field == f) return &value;
  return nullptr;
}

// Accepts both integer types: a signed 7 gives 7, while a signed -1 gives no value instead of
// wrapping to a huge id.
std::optional<std::uint64_t> as_unsigned(const lumbra::OwnedValue* v) {
  if (!v) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&v->v)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&v->v); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// Shares ownership of the searcher, so the segment readers and the ordinal stay valid while a
// caller walks the documents, even if the index commits meanwhile.
class Segment final : public il::IdentitySegment {
 public:
  Segment(std::shared_ptr<const lumbra::index::Searcher> searcher, std::uint32_t ord, FileIndexFields fields)
      : searcher_(std::move(searcher)), ord_(ord), fields_(std::move(fields)) {}
  // The upper bound of document numbers, deleted ones included; is_alive() tells which still
  // count.
  std::uint32_t doc_count() const override { return searcher_->segment_reader(ord_).max_doc(); }
  bool is_alive(std::uint32_t doc) const override { return !searcher_->segment_reader(ord_).is_deleted(doc); }
  // An unreadable document and a missing or unusable file id both give no value; load() is the one
  // that reports a read failure as an error.
  std::optional<std::uint64_t> file_id(std::uint32_t doc) const override {
    auto d = searcher_->store_reader(ord_).get(doc);
    if (!d.ok()) return std::nullopt;
    return as_unsigned(first_value(*d, fields_.file_id));
  }
  support::Result<il::StoredIdentity> load(std::uint32_t doc) override {
    auto d = searcher_->store_reader(ord_).get(doc);
    if (!d.ok()) return support::err(d.error().display());
    il::StoredIdentity id;
    if (const auto* p = first_value(*d, fields_.path))
      if (const auto* s = std::get_if<std::string>(&p->v)) id.path = *s;
    id.dir_id = as_unsigned(first_value(*d, fields_.dir_id));
    return id;
  }

 private:
  std::shared_ptr<const lumbra::index::Searcher> searcher_;
  std::uint32_t ord_;
  FileIndexFields fields_;
};

class Identity final : public il::IdentityIndex {
 public:
  explicit Identity(std::shared_ptr<FtsEngineHandle> h) : handle_(std::move(h)) {}
  support::Result<std::vector<std::unique_ptr<il::IdentitySegment>>> open_segments() override {
    // Asked anew on each call, so a later call sees later commits. All segments of one call share
    // this searcher and thus one snapshot.
    auto searcher = handle_->searcher();
    if (!searcher) return support::err("FTS_ENGINE_NOT_INITIALIZED");
    std::vector<std::unique_ptr<il::IdentitySegment>> out;
    const std::size_t n = searcher->segment_readers().size();
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(std::make_unique<Segment>(searcher, static_cast<std::uint32_t>(i), *handle_->fields()));
    return out;
  }

 private:
  std::shared_ptr<FtsEngineHandle> handle_;
};

}  // namespace

std::shared_ptr<il::IdentityIndex> identity_index(const std::shared_ptr<FtsEngineHandle>& handle) {
  if (!handle || !handle->ready()) return nullptr;
  return std::make_shared<Identity>(handle);
}

EngineMaintenanceRuntime::EngineMaintenanceRuntime(std::shared_ptr<FtsEngineHandle> handle,
                                                   std::filesystem::path index_dir, MaintenanceSources sources)
    : handle_(std::move(handle)), dir_(std::move(index_dir)), sources_(std::move(sources)) {}

sm::FtsIdleSnapshot EngineMaintenanceRuntime::idle_snapshot() {
  sm::FtsIdleSnapshot s;
  s.initialized = handle_ && handle_->ready();
  if (!s.initialized) return s;
  auto status = handle_->status();
  s.actor_healthy = status->healthy();
  if (sources_.recovery_paused_until) s.recovery_paused_until = sources_.recovery_paused_until();
  // Without a callback the queue counts as busy, so idleness is never assumed.
  s.queue_idle = sources_.queue_idle ? sources_.queue_idle() : false;
  // Zero or below means no commit time to report and leaves the field unset.
  if (const auto at = status->last_commit_at_secs.load(); at > 0) s.last_commit_at = static_cast<std::uint64_t>(at);
  return s;
}

std::vector<sm::SegmentFigures> EngineMaintenanceRuntime::segment_summaries() {
  std::vector<sm::SegmentFigures> out;
  const auto* index = handle_ ? handle_->index() : nullptr;
  if (!index) return out;
  auto meta = index->load_metas();
  // Metas that cannot be loaded give the same empty list as an index without segments.
  if (!meta.ok()) return out;
  std::vector<std::string> ids;
  ids.reserve(meta->segments.size());
  for (const auto& seg : meta->segments) ids.push_back(seg.id().uuid_string());
  // Sizes are matched to segments by position, so ids, sizes and meta->segments must keep the same
  // order.
  const auto sizes = sm::segment_disk_sizes(dir_, ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& seg = meta->segments[i];
    out.push_back({ids[i], sizes[i], seg.max_doc(), seg.num_deleted_docs()});
  }
  return out;
}

namespace {
// Only a merge that took place counts as Completed. Any other successful answer is Skipped and
// keeps its text as the reason, while an error becomes Failed.
sm::SegmentMaintenanceAnswer answer_of(const support::Result<MaintenanceOutcome>& r) {
  using K = sm::SegmentMaintenanceAnswer::Kind;
  if (!r.ok()) return {K::Failed, r.error()};
  if (r->kind == MaintenanceOutcome::Kind::Merged) return {K::Completed, r->text};
  return {K::Skipped, r->text};
}
}  // namespace

sm::SegmentMaintenanceAnswer EngineMaintenanceRuntime::request_segment_maintenance(const std::string& segment_id) {
  if (!handle_) return {sm::SegmentMaintenanceAnswer::Kind::Failed, "FTS_ENGINE_NOT_INITIALIZED"};
  return answer_of(handle_->request_segment_maintenance(segment_id));
}

sm::SegmentMaintenanceAnswer EngineMaintenanceRuntime::request_compaction() {
  if (!handle_) return {sm::SegmentMaintenanceAnswer::Kind::Failed, "FTS_ENGINE_NOT_INITIALIZED"};
  return answer_of(handle_->request_compaction());
}

void EngineMaintenanceRuntime::emit_progress(std::string_view status, bool active) {
  if (sources_.emit_progress) sources_.emit_progress(status, active);
}

}  // namespace tessaro_lib::fts_engine
