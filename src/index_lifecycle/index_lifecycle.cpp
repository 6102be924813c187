#include "index_lifecycle/index_lifecycle.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "support/log.h"
#include "support/text.h"
#include "utils/path_utils.h"

namespace tessaro_lib::index_lifecycle {

namespace fs = std::filesystem;
namespace sql = support::sqlite;

namespace {

constexpr const char* kTarget = "tessaro_lib::index_lifecycle";

std::string debug_opt(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// Identity comparison key: verbatim prefix dropped, separators unified, trailing ones dropped,
// lower case.
std::string identity_path_key(std::string_view path) {
  namespace pu = utils::path_utils;
  return pu::normalize_path_key_trimmed(pu::display_path_text(path));
}

}  // namespace

std::string FtsDirClearOutcome::debug_text() const {
  switch (kind) {
    case Kind::Absent: return "Absent";
    case Kind::Removed: return "Removed";
    case Kind::Quarantined:
      return "Quarantined(" + support::text::debug_quote(new_path.string()) + ")";
  }
  return "Absent";
}

support::Result<FtsDirClearOutcome> clear_runtime_fts_dir(const fs::path& dir, const RemoveFn& remove) {
  std::error_code ec;
  auto status = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(status)) return FtsDirClearOutcome{};
  std::error_code rm_ec;
  if (remove)
    rm_ec = remove(dir);
  else
    fs::remove_all(dir, rm_ec);
  if (!rm_ec) return FtsDirClearOutcome{FtsDirClearOutcome::Kind::Removed, {}};
  std::string name = dir.filename().string();
  if (name.empty()) name = "fts";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (secs < 0) secs = 0;
  fs::path target = dir.parent_path() / (name + ".quarantine-" + std::to_string(secs) + "-" + std::to_string(::getpid()));
  std::error_code mv_ec;
  fs::rename(dir, target, mv_ec);
  if (!mv_ec) return FtsDirClearOutcome{FtsDirClearOutcome::Kind::Quarantined, target};
  return support::err("failed to clear FTS dir " + dir.string() + ": remove_dir_all failed: " + rm_ec.message() +
                      "; rename to " + target.string() + " failed: " + mv_ec.message());
}

support::Result<IndexIdentityReport> check_index_identity(IdentityIndex& index, sql::Connection& conn,
                                                          std::uint64_t limit) {
  IndexIdentityReport report;
  if (limit == 0) return report;
  VX_TRY_ASSIGN(auto ids, sql::query_all<std::int64_t>(conn, "SELECT id FROM scan_directories", {},
                                                       [](sql::Statement& s) { return s.get_i64(0); }));
  std::set<std::uint64_t> dirs(ids.begin(), ids.end());
  auto segments = index.open_segments();
  if (!segments.ok()) return support::err(segments.error());
  auto add_example = [&](std::string text) {
    if (report.examples.size() < 8) report.examples.push_back(std::move(text));
  };
  VX_TRY_ASSIGN(auto lookup, conn.prepare("SELECT path FROM files WHERE id = ?1 AND status = 'active'"));
  for (auto& seg : *segments) {
    const std::uint32_t n = seg->doc_count();
    for (std::uint32_t doc = 0; doc < n; ++doc) {
      if (report.sampled_docs >= limit) return report;
      if (!seg->is_alive(doc)) continue;
      ++report.sampled_docs;
      auto fid = seg->file_id(doc);
      if (!fid) {
        ++report.missing_sqlite_id;
        continue;
      }
      auto stored = seg->load(doc);
      if (!stored.ok()) return support::err(stored.error());
      const std::string& index_path = stored->path;
      if (!stored->dir_id || !dirs.count(*stored->dir_id)) {
        ++report.stale_dir_id;
        add_example("file_id=" + std::to_string(*fid) + "; stale_dir_id=" + debug_opt(stored->dir_id) +
                    "; lumbra_path=" + index_path);
      }
      auto row = sql::statement_query_row<std::string>(lookup, {static_cast<std::int64_t>(*fid)},
                                                       [](sql::Statement& s) { return s.get_text(0); });
      if (!row) {
        if (!row.error_info().is_no_rows()) return std::move(row).take_error();
        ++report.missing_sqlite_id;
        add_example("file_id=" + std::to_string(*fid) + "; missing_sqlite_id; lumbra_path=" + index_path);
        continue;
      }
      if (identity_path_key(*row) != identity_path_key(index_path)) {
        ++report.mismatched_path;
        add_example("file_id=" + std::to_string(*fid) + "; sqlite_path=" + *row + "; lumbra_path=" + index_path);
      }
    }
  }
  return report;
}

support::Result<std::optional<IndexIdentityReport>> check_index_identity(const IdentityCheckContext& ctx,
                                                                         std::uint64_t limit) {
  if (limit == 0) return std::optional<IndexIdentityReport>(IndexIdentityReport{});
  std::shared_ptr<IdentityIndex> index = ctx.index ? ctx.index() : nullptr;
  if (!index) return std::optional<IndexIdentityReport>{};
  if (!ctx.with_connection) return support::err(std::string("no database connection for the identity check"));
  IndexIdentityReport report;
  VX_TRY(ctx.with_connection([&](sql::Connection& conn) -> support::Status {
    VX_TRY_ASSIGN(report, check_index_identity(*index, conn, limit));
    return {};
  }));
  return std::optional<IndexIdentityReport>(std::move(report));
}

void index_identity_health_check(const IdentityCheckContext& ctx) {
  auto outcome = check_index_identity(ctx, 5000);
  if (!outcome.ok()) {
    VX_WARN(kTarget, "[INDEX_IDENTITY] Health check failed: {}", outcome.error());
    return;
  }
  if (!outcome->has_value()) return;
  const auto& r = **outcome;
  if (!r.mismatch()) {
    VX_INFO(kTarget, "[INDEX_IDENTITY] SQLite/Lumbra identity health check passed: sampled_docs={}", r.sampled_docs);
    return;
  }
  std::string examples = "[";
  for (std::size_t i = 0; i < r.examples.size(); ++i) {
    if (i) examples += ", ";
    examples += support::text::debug_quote(r.examples[i]);
  }
  examples += "]";
  VX_ERROR(kTarget,
           "[INDEX_IDENTITY] SQLite/Lumbra identity mismatch detected: runtime_base={}; db_path={}; fts_dir={}; "
           "sampled_docs={}; mismatched_path={}; missing_sqlite_id={}; stale_dir_id={}; examples={}",
           ctx.runtime_root.string(), ctx.database_path.string(), ctx.fts_index_dir.string(), r.sampled_docs,
           r.mismatched_path, r.missing_sqlite_id, r.stale_dir_id, examples);
}

void start_identity_health_check(IdentityCheckContext ctx) {
  // std::thread throws std::system_error when it cannot start: a start-up failure.
  try {
    std::thread([ctx = std::move(ctx)] { index_identity_health_check(ctx); }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

}  // namespace tessaro_lib::index_lifecycle
