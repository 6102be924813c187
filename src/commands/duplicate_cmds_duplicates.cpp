// The duplicate build: candidates of shared sizes, a head-and-tail fingerprint, a whole-file MD5
// for the files that still agree, groups written into the building run; and the delete of the
// selected files, page by page, keeping the cached result true to what is left.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/duplicate_cmds.h"
#include "database/scoped_setting.h"
#include "database/database.h"
#include "db_ops/files.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/parallel.h"
#include "support/regular_file.h"
#include "utils/path_utils.h"

namespace tessaro_lib::commands::duplicate_cmds {

namespace dc = duplicate_cache;

namespace {

constexpr const char* kTarget = "tessaro_lib::commands::duplicate_cmds";
constexpr std::int64_t kWholeReadLimit = 131072;
constexpr std::size_t kEdge = 65536;
constexpr std::size_t kSliceFiles = 4096;
// Reading threads: the page cache or the disk queue gains from a few, the machine's other work
// from not taking all of its cores.
constexpr unsigned kReadThreads = 8;
// Hash batches land all over the table (candidates come by size, not by id): with SQLite's default
// 2 MiB cache most pages are read back for every batch (the pages are taken as needed and go with
// the connection when the build ends), and a checkpoint after nearly every batch (the default 1000
// pages) costs more than the writes.
Status tune_for_build(sql::Connection& conn) {
  return conn.execute_batch(
      fmt::format("PRAGMA wal_autocheckpoint={}; PRAGMA cache_size=-{}", database::kBulkCheckpointPages, database::kBulkCacheKiB));
}

void emit(const ProgressSink& progress, std::string_view stage, double value, const std::string& message) {
  if (progress) progress(stage, value, message);
}

// Reads up to n bytes at an offset, retrying interrupted reads; the count read, or -1 on an error.
ssize_t read_at(int fd, char* buf, std::size_t n, off_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, at + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A digest rather than the fields themselves: the stamp goes into every cache row, and rows that
// much wider slowed the rebuild's writes measurably.
std::int64_t stamp_of(const struct stat& st) {
  const auto ns = [](const struct timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
  };
  const std::uint64_t fields[5] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                   static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
  return static_cast<std::int64_t>(
      support::hash::sip24(0, 0, std::string_view(reinterpret_cast<const char*>(fields), sizeof fields)));
}

// The stamp of a file opened for hashing, taken before it is read: a write during the read
// moves its times, so the stamp never vouches for more than was read.
std::optional<std::int64_t> hashing_stamp(const struct stat& st, std::int64_t recorded_size) {
  if (!S_ISREG(st.st_mode) || st.st_size != recorded_size) return std::nullopt;
  static const auto clock = support::Clock::real();
  const std::int64_t now = clock->unix_time_secs();
  if (static_cast<std::int64_t>(st.st_mtim.tv_sec) > now - kStampSettleSeconds) return std::nullopt;
  return stamp_of(st);
}

}  // namespace

std::optional<std::int64_t> current_file_stamp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

bool well_formed_fast_hash(std::string_view h) {
  return h.size() == 49 && h.substr(0, kFastHashPrefix.size()) == kFastHashPrefix &&
         h.substr(kFastHashPrefix.size()).find(':') == std::string_view::npos;
}

bool well_formed_full_hash(std::string_view h) { return h.size() == 32 && h.find(':') == std::string_view::npos; }

Result<SizeBuckets> load_duplicate_candidates(sql::Connection& main) {
  VX_TRY_ASSIGN(auto st, main.prepare(
                             "SELECT id, path, filename, extension, size, modified_at, file_hash, created_at, state_version\n"
                             "FROM files\nWHERE status = 'active'\nAND size IN (\n  SELECT size FROM files\n"
                             "  WHERE status = 'active' AND size > 0\n  GROUP BY size HAVING COUNT(*) > 1\n)\n"
                             "ORDER BY size DESC"));
  std::map<std::int64_t, std::vector<DuplicateCandidate>, std::greater<>> by_size;
  for (;;) {
    auto row = st.step();
    if (!row.ok() || !*row) break;  // a failing step ends the reading; what was read is used
    auto id = st.get_i64(0);
    auto path = st.get_text(1);
    auto name = st.get_text(2);
    auto size = st.get_i64(4);
    auto mtime = st.get_i64(5);
    if (!id.ok() || !path.ok() || !name.ok() || !size.ok() || !mtime.ok()) continue;
    DuplicateCandidate c;
    auto& f = c.file;
    f.file_id = *id;
    f.path = std::move(*path);
    f.filename = std::move(*name);
    f.size = *size;
    f.modified_at = *mtime;
    f.extension = st.get_text(3).value_or("");
    f.created_at = st.get_i64(7).value_or(0);
    f.state_version = st.get_i64(8).value_or(0);
    by_size[f.size].push_back(std::move(c));
  }
  SizeBuckets out;
  for (auto& [size, bucket] : by_size)
    if (bucket.size() >= 2) out.push_back(std::move(bucket));
  return out;
}

Status apply_cached_hashes(sql::Connection& cache, SizeBuckets& buckets) {
  // One pass over the cache instead of a lookup per candidate. A row with a stamp counts while the
  // file still has that stamp (whatever the state version, which a scan moves by only seeing the
  // file); a row without one counts only for the candidate's own state version.
  std::unordered_map<std::int64_t, DuplicateCandidate*> by_id;
  for (auto& bucket : buckets)
    for (auto& c : bucket) {
      c.cached_fast.reset();
      c.full_hash.clear();
      c.file.file_stamp.reset();
      by_id.emplace(c.file.file_id, &c);
    }
  auto take = [](DuplicateCandidate& c, dc::CachedHashRow& row) {
    c.cached_fast = std::move(row.hashes.fast_hash);
    if (row.hashes.full_hash) c.full_hash = std::move(*row.hashes.full_hash);
    c.file.file_stamp = std::move(row.file_stamp);
  };
  std::vector<std::pair<DuplicateCandidate*, dc::CachedHashRow>> stamped;
  VX_TRY(dc::for_each_cached_hash(cache, [&](dc::CachedHashRow&& row) {
    auto it = by_id.find(row.file_id);
    if (it == by_id.end()) return;
    if (row.file_stamp) stamped.emplace_back(it->second, std::move(row));
    else if (it->second->file.state_version == row.state_version) take(*it->second, row);
  }));
  const auto now = support::map_parallel<std::optional<std::int64_t>>(
      stamped.size(), [&](std::size_t k) { return current_file_stamp(stamped[k].first->file.path); }, kReadThreads);
  for (std::size_t k = 0; k < stamped.size(); ++k)
    if (now[k] == stamped[k].second.file_stamp) take(*stamped[k].first, stamped[k].second);
  return {};
}

std::optional<HeadTailHash> head_tail_hash(const std::string& path, std::int64_t recorded_size) {
  const FdCloser f{support::open_regular_file(path)};  // a FIFO put in its place would wait
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::nullopt;
  auto stamp = hashing_stamp(st, recorded_size);
  // One buffer per thread, grown once: no allocation or clearing per file.
  thread_local std::vector<char> buf;
  if (recorded_size <= kWholeReadLimit) {
    // The whole file, whatever its length on disk now: one read when it still has its recorded
    // size (one byte more is asked for to see the end), more when it has grown.
    std::size_t want = static_cast<std::size_t>(std::max<std::int64_t>(recorded_size, 0)) + 1;
    std::size_t len = 0;
    for (;;) {
      if (buf.size() < len + want) buf.resize(len + want);
      const ssize_t r = read_at(f.fd, buf.data() + len, want, static_cast<off_t>(len));
      if (r < 0) return std::nullopt;
      len += static_cast<std::size_t>(r);
      if (static_cast<std::size_t>(r) < want) break;
      want = std::size_t{1} << 17;
    }
    std::string digest = support::hash::md5_hex(std::string_view(buf.data(), len));
    return HeadTailHash{std::string(kFastHashPrefix) + digest, digest, std::move(stamp)};
  }
  if (st.st_size < static_cast<off_t>(kEdge)) return std::nullopt;
  if (buf.size() < 2 * kEdge) buf.resize(2 * kEdge);
  if (read_at(f.fd, buf.data(), kEdge, 0) != static_cast<ssize_t>(kEdge)) return std::nullopt;
  if (read_at(f.fd, buf.data() + kEdge, kEdge, st.st_size - static_cast<off_t>(kEdge)) != static_cast<ssize_t>(kEdge))
    return std::nullopt;
  return HeadTailHash{std::string(kFastHashPrefix) + support::hash::md5_hex(std::string_view(buf.data(), 2 * kEdge)),
                      std::nullopt, std::move(stamp)};
}

// The file a name reaches (its device and inode); none when it cannot be looked at, or on a file
// system that numbers no inodes.
std::optional<std::pair<dev_t, ino_t>> physical_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_ino == 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Names of one file (hard links, as a backup made with `cp -al` leaves, or one folder managed
// again through a bind mount) free no space when one of them goes, and deleting one takes the
// other: a group counts each file once, under the first of its names. A name that cannot be
// looked at stays in, as before.
std::vector<DuplicateCandidate*> distinct_files(const std::vector<DuplicateCandidate*>& members) {
  std::vector<DuplicateCandidate*> out;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (auto* c : members) {
    if (auto id = physical_file(c->file.path); id && !seen.insert(*id).second) continue;
    out.push_back(c);
  }
  return out;
}

// Two names of one file on disk now (a result built before its names were told apart).
bool one_file(const std::string& a, const std::string& b) {
  const auto ia = physical_file(a);
  return ia && ia == physical_file(b);
}

void build_duplicate_groups(SizeBuckets& buckets, const ProgressSink& progress, dc::DuplicateHashWriter& batch,
                            BuildFailures& failures, std::int64_t run_id, sql::Connection& run_conn) {
  const std::size_t n = buckets.size();
  auto write_group = [&](const std::vector<DuplicateCandidate*>& equal) {
    const auto members = distinct_files(equal);
    if (members.size() < 2) return;
    if (!failures.hash_cache) {
      if (batch.error) failures.hash_cache = batch.error;
      else if (!batch.conn.is_autocommit()) failures.hash_cache = "DUPLICATE_HASH_TRANSACTION_ACTIVE";
    }
    if (failures.hash_cache || failures.group_write) return;
    dc::DuplicateGroupInput g;
    g.hash = members.front()->full_hash;
    g.file_size = members.front()->file.size;
    for (const auto* c : members) {
      g.members.push_back(c->file);
      g.members.back().ordinal = static_cast<std::int64_t>(g.members.size() - 1);
    }
    if (auto st = dc::insert_group(run_id, run_conn, g); !st.ok()) failures.group_write = st.error();
  };
  using Subgroups = std::vector<std::pair<std::string, std::vector<DuplicateCandidate*>>>;
  // Buckets go in slices of about kSliceFiles candidates, grouped and written in bucket order as
  // one pass would; the next slice's files are read on other threads meanwhile, so reading and
  // the database writes overlap.
  std::vector<std::pair<std::size_t, std::size_t>> slices;
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first, files = 0;
    while (last < n && (last == first || files + buckets[last].size() <= kSliceFiles)) files += buckets[last++].size();
    slices.emplace_back(first, last);
    first = last;
  }
  // The fingerprints a slice lacks, in candidate order.
  auto read_slice = [&buckets](std::size_t first, std::size_t last) {
    std::vector<DuplicateCandidate*> unhashed;
    for (std::size_t i = first; i < last; ++i)
      for (auto& c : buckets[i])
        if (!c.cached_fast || !well_formed_fast_hash(*c.cached_fast)) unhashed.push_back(&c);
    return support::map_parallel<std::optional<HeadTailHash>>(
        unhashed.size(), [&](std::size_t k) { return head_tail_hash(unhashed[k]->file.path, unhashed[k]->file.size); },
        kReadThreads);
  };
  auto start_reading = [&](std::size_t s) {
    try {
      return std::async(std::launch::async, read_slice, slices[s].first, slices[s].second);
    } catch (const std::system_error&) {  // no thread to spare: read when it is needed
      return std::async(std::launch::deferred, read_slice, slices[s].first, slices[s].second);
    }
  };
  std::future<std::vector<std::optional<HeadTailHash>>> reading;
  if (!slices.empty()) reading = start_reading(0);
  for (std::size_t s = 0; s < slices.size(); ++s) {
    const auto [first, last] = slices[s];
    auto fresh = reading.get();
    if (s + 1 < slices.size()) reading = start_reading(s + 1);

    // Fast pass: subgroups by fingerprint, in the order they first appear.
    std::vector<Subgroups> fast_of(last - first);
    std::size_t next = 0;
    for (std::size_t i = first; i < last; ++i) {
      auto& bucket = buckets[i];
      emit(progress, "STAGE_L2_L3", static_cast<double>(i) / static_cast<double>(n) * 0.8 + 0.2,
           "MSG_COMPARING|" + bucket.front().file.filename + "|" + std::to_string(bucket.size()));
      auto& fast_groups = fast_of[i - first];
      std::map<std::string, std::size_t> fast_index;
      for (auto& c : bucket) {
        std::string fast;
        if (c.cached_fast && well_formed_fast_hash(*c.cached_fast)) {
          fast = *c.cached_fast;
        } else {
          auto& h = fresh[next++];
          if (!h) continue;  // unreadable or changed: out of this rebuild
          // A cached full hash stays unless the file moved on from the stamp the cache knew it by.
          if (c.file.file_stamp && c.file.file_stamp != h->file_stamp) c.full_hash.clear();
          c.file.file_stamp = std::move(h->file_stamp);
          if (h->full_hash && !well_formed_full_hash(c.full_hash)) {
            c.full_hash = *h->full_hash;
            dc::queue_both_hashes(batch, c.file.file_id, c.file.state_version, h->fast_hash, c.full_hash,
                                  c.file.file_stamp);
          } else {
            dc::queue_fast_hash(batch, c.file.file_id, c.file.state_version, h->fast_hash, c.file.file_stamp);
          }
          fast = std::move(h->fast_hash);
        }
        auto [it, added] = fast_index.try_emplace(fast, fast_groups.size());
        if (added) fast_groups.emplace_back(fast, std::vector<DuplicateCandidate*>{});
        fast_groups[it->second].second.push_back(&c);
      }
    }

    // Full pass: a whole-file digest only where the fingerprints agree.
    std::vector<DuplicateCandidate*> undigested;
    for (auto& groups : fast_of)
      for (auto& [fast, members] : groups)
        if (members.size() >= 2)
          for (auto* c : members)
            if (!well_formed_full_hash(c->full_hash)) undigested.push_back(c);
    auto digests = support::map_parallel<std::optional<std::string>>(
        undigested.size(),
        [&](std::size_t k) -> std::optional<std::string> {
          auto digest = utils::path_utils::file_md5_hex(undigested[k]->file.path);
          if (!digest.ok()) return std::nullopt;
          return std::move(digest).value();
        },
        kReadThreads, 2);
    next = 0;
    for (auto& groups : fast_of)
      for (auto& [fast, members] : groups) {
        if (members.size() < 2) continue;
        Subgroups full_groups;
        std::map<std::string, std::size_t> full_index;
        for (auto* c : members) {
          if (!well_formed_full_hash(c->full_hash)) {
            auto& digest = digests[next++];
            if (!digest) continue;
            c->full_hash = std::move(*digest);
            dc::queue_full_hash(batch, c->file.file_id, c->file.state_version, c->full_hash, c->file.file_stamp);
          }
          auto [it, added] = full_index.try_emplace(c->full_hash, full_groups.size());
          if (added) full_groups.emplace_back(c->full_hash, std::vector<DuplicateCandidate*>{});
          full_groups[it->second].second.push_back(c);
        }
        for (auto& [full, group] : full_groups)
          if (group.size() >= 2) write_group(group);
      }
  }
}

Result<records::DuplicateResultSummary> build_duplicate_result(SizeBuckets buckets, const ProgressSink& progress,
                                                               sql::Connection& run_conn, std::int64_t run_id) {
  VX_TRY_ASSIGN(auto conn, dc::open_write_connection());
  VX_TRY(tune_for_build(conn));
  dc::DuplicateHashWriter batch(std::move(conn), 500);
  BuildFailures failures;
  build_duplicate_groups(buckets, progress, batch, failures, run_id, run_conn);
  if (!failures.hash_cache) {
    if (batch.error) {
      failures.hash_cache = batch.error;
    } else {
      dc::flush_hash_batch(batch);
      if (batch.error) failures.hash_cache = batch.error;
    }
  }
  if (failures.group_write) return support::err(*failures.group_write);
  if (failures.hash_cache) return support::err(*failures.hash_cache);
  return dc::activate_run(run_id, run_conn);
}

Result<records::DuplicateResultSummary> rebuild_duplicate_results_blocking(const ProgressSink& progress) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
  };
  const auto t0 = Clock::now();
  emit(progress, "STAGE_L1", 0.1, "MSG_GATHERING");
  SizeBuckets buckets;
  std::optional<sql::Connection> cache;
  {
    VX_TRY_ASSIGN(auto main, database::get_connection());
    VX_TRY_ASSIGN(buckets, load_duplicate_candidates(main.get()));
    VX_TRY_ASSIGN(auto write, dc::open_write_connection());
    VX_TRY(tune_for_build(write));
    cache.emplace(std::move(write));
    VX_TRY(dc::prune_hash_cache(*cache, main.get(), 500));
  }  // the main connection goes back to the pool here
  const auto t1 = Clock::now();
  VX_TRY(apply_cached_hashes(*cache, buckets));
  const auto t2 = Clock::now();
  std::size_t candidates = 0;
  for (const auto& b : buckets) candidates += b.size();
  VX_TRY_ASSIGN(const std::int64_t run_id, dc::begin_building_run(*cache));
  auto summary = build_duplicate_result(std::move(buckets), progress, *cache, run_id);
  VX_DEBUG(kTarget, "[DUPLICATES] Rebuild: candidates={}, load_and_prune={}ms, cached_hashes={}ms, build={}ms",
           candidates, ms(t0, t1), ms(t1, t2), ms(t2, Clock::now()));
  if (!summary.ok()) {
    dc::discard_building_run(*cache, run_id);
    return summary;
  }
  emit(progress, "STAGE_DONE", 1.0, "MSG_DONE");
  return summary;
}

// ---- deleting the selection ----

namespace {
// A scan that only sees a file moves its state version, so a recorded stamp is the proof that the
// file is still the one hashed; a member recorded without one must still have its state version.
bool unchanged_since_build(const std::string& path, std::optional<std::int64_t> stamp, std::int64_t version,
                           const db_ops::ResolvedFile& now) {
  if (now.path != path) return false;
  if (stamp) return current_file_stamp(now.path) == stamp;
  return now.state_version == version;
}

// A selected copy that no longer exists where it was found, and whose row does not say it moved:
// it is no copy of anything any more, and listing it again would fail every later delete.
bool gone_from_disk(const std::string& path, const db_ops::ResolvedFile* now) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  return !now || now->path == path;
}
}  // namespace

Result<records::DuplicateDeleteResult> delete_selected_duplicates_blocking(platform::Trash& trash, std::int64_t result_id,
                                                                           bool replace_with_shortcut) {
  VX_TRY_ASSIGN(auto conn, dc::open_write_connection());
  VX_TRY(dc::require_active_run(conn, result_id));
  records::DuplicateDeleteResult out;
  std::int64_t cursor = 0;
  bool changed = false, page_moved = false;

  auto run_pages = [&]() -> Status {
    for (;;) {
      VX_TRY_ASSIGN(auto page, dc::list_selected_for_delete(conn, result_id, cursor, 100, replace_with_shortcut));
      if (page.empty()) break;
      cursor = page.back().file_id;
      page_moved = false;
      std::vector<std::int64_t> ids;
      for (const auto& c : page) ids.push_back(c.file_id);
      // The copies that stay are resolved too: a file goes only while the copy of its group that
      // stays is still the file hashed, else it may be the last of its content.
      for (const auto& c : page)
        if (c.kept) ids.push_back(c.kept->file_id);
      VX_TRY_ASSIGN(auto resolved, db_ops::resolve_file_infos(ids));
      std::map<std::int64_t, const db_ops::ResolvedFile*> by_id;
      for (const auto& r : resolved) by_id.emplace(r.file_id, &r);
      std::map<std::int64_t, bool> kept_intact;
      auto still_kept = [&](const dc::RecordedMember& k) {
        auto [it, added] = kept_intact.try_emplace(k.file_id, false);
        if (added) {
          auto r = by_id.find(k.file_id);
          it->second = r != by_id.end() && unchanged_since_build(k.path, k.file_stamp, k.state_version, *r->second);
        }
        return it->second;
      };
      std::vector<DeletionEntry> entries;
      std::vector<std::int64_t> gone;
      for (const auto& c : page) {
        auto it = by_id.find(c.file_id);
        if (gone_from_disk(c.path, it == by_id.end() ? nullptr : it->second)) {
          gone.push_back(c.file_id);
          ++out.failed;
          continue;
        }
        // Gone, no longer active, or changed since the result was built, or its group's kept copy
        // is, or that copy is this very file under another name: kept and counted failed. A group
        // selected whole has no copy to wait for.
        if (it == by_id.end() || !unchanged_since_build(c.path, c.file_stamp, c.state_version, *it->second) ||
            (c.kept && (!still_kept(*c.kept) || one_file(c.path, c.kept->path)))) {
          ++out.failed;
          continue;
        }
        const auto& r = *it->second;
        entries.push_back(DeletionEntry{r.file_id, r.path, r.status, r.state_version, r.dir_id, c.keep_path});
      }
      auto moved = move_entries_to_trash(trash, entries, true);
      out.shortcut_created += moved.shortcut_created;
      out.failed += moved.failed;
      page_moved = !moved.moved.empty();
      std::vector<DeletionEntry> settled;
      {
        VX_TRY_ASSIGN(auto main, database::get_connection());
        settled = settle_deleted_entries(main.get(), moved.moved, SettleLog::Duplicates);
      }
      std::vector<std::int64_t> settled_ids = gone;
      for (const auto& e : settled) settled_ids.push_back(e.file_id);
      VX_TRY(dc::remove_deleted_files(conn, result_id, settled_ids));
      if (!settled_ids.empty()) changed = true;
      if (settled.size() < moved.moved.size()) return support::err("DUPLICATE_PRIMARY_SETTLEMENT_FAILED");
      out.deleted += static_cast<std::uint32_t>(settled.size());
      page_moved = false;  // this page's database work is complete
    }
    return {};
  };

  Status failure = run_pages();
  if (failure.ok()) {
    auto summary = changed ? dc::recount_run(conn, result_id) : dc::read_active_run(conn);
    if (summary.ok()) {
      out.summary = std::move(summary).value();
      return out;
    }
    failure = std::move(summary).take_error();
  }
  VX_ERROR(kTarget, "[DUPLICATES] Delete interrupted: {}", failure.error());
  auto settled = dc::invalidate_after_failure(conn, result_id, changed, page_moved);
  if (settled.ok()) return support::err("DUPLICATE_DELETE_INTERRUPTED");
  VX_ERROR(kTarget, "[DUPLICATES] Interrupted delete could not retain an active result: {}", settled.error());
  return support::err(dc::kResultInvalidated);
}

}  // namespace tessaro_lib::commands::duplicate_cmds
