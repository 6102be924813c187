#include "database/name_table.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "database/database.h"
#include "database/pool.h"
#include "support/log.h"
#include "support/text.h"
#include "support/thread.h"

namespace tessaro_lib::database {

namespace {
constexpr const char* kTarget = "tessaro_lib::database";
constexpr std::size_t kMostBytes = std::numeric_limits<std::uint32_t>::max();
using Clock = std::chrono::steady_clock;
// The longest wait between reads that commits keep discarding: once they stop, a table follows
// within about this.
constexpr auto kMostGap = std::chrono::seconds(10);
constexpr std::uint64_t kRowsPerStopCheck = 2048;
}  // namespace

// Folders seen so far, by their lower-cased text (looked up as a view: no string per row).
struct NameSnapshot::Builder::Heads {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> by_text;
};

NameSnapshot::Builder::Builder(const NameSnapshot* like)
    : out_(std::make_shared<NameSnapshot>()), heads_(std::make_unique<Heads>()) {
  if (!like) return;
  // A little room over the last read's sizes, for the files added since.
  auto room = [](std::size_t n) { return n + n / 32 + 64; };
  out_->ids_.reserve(room(like->ids_.size()));
  out_->name_at_.reserve(room(like->name_at_.size()));
  out_->dir_of_.reserve(room(like->dir_of_.size()));
  out_->names_.reserve(room(like->names_.size()));
  out_->head_at_.reserve(room(like->head_at_.size()));
  out_->heads_.reserve(room(like->heads_.size()));
  heads_->by_text.reserve(room(like->head_at_.size()));
  sized_ = true;
}

NameSnapshot::Builder::~Builder() = default;

void NameSnapshot::Builder::add(std::uint32_t id, std::string_view name, std::string_view path) {
  NameSnapshot& t = *out_;
  t.ids_.push_back(id);
  const std::size_t name_from = t.names_.size();
  support::text::append_lower_composed(t.names_, name);
  const std::string_view lname(t.names_.data() + name_from, t.names_.size() - name_from);
  t.name_at_.push_back(static_cast<std::uint32_t>(t.names_.size()));
  // Lower-casing may depend on neighbouring characters, so the path is lower-cased whole and only
  // shares a folder when that text really ends in '/' and the lower-cased name.
  scratch_.clear();
  support::text::append_lower_composed(scratch_, path);
  std::uint32_t flag = kWholePath;
  std::string_view head(scratch_);
  if (head.size() > lname.size() && head.ends_with(lname) && head[head.size() - lname.size() - 1] == '/') {
    head.remove_suffix(lname.size() + 1);
    flag = 0;
  }
  // Rows by id come mostly folder by folder: the last row's folder first.
  if (last_head_ == std::numeric_limits<std::uint32_t>::max() || t.head(last_head_) != head) {
    if (auto it = heads_->by_text.find(head); it != heads_->by_text.end()) {
      last_head_ = it->second;
    } else {
      last_head_ = static_cast<std::uint32_t>(t.head_at_.size() - 1);
      heads_->by_text.emplace(std::string(head), last_head_);
      t.heads_.append(head);
      t.head_at_.push_back(static_cast<std::uint32_t>(t.heads_.size()));
    }
  }
  t.dir_of_.push_back(last_head_ | flag);
}

std::shared_ptr<const NameSnapshot> NameSnapshot::Builder::finish() {
  heads_.reset();
  std::string().swap(scratch_);
  NameSnapshot& t = *out_;
  // Copying to shrink only pays when an array grew well past its contents.
  auto fit = [&](auto& v) {
    if (!sized_ || v.capacity() > v.size() + v.size() / 8 + 64) v.shrink_to_fit();
  };
  fit(t.ids_);
  fit(t.name_at_);
  fit(t.dir_of_);
  fit(t.names_);
  fit(t.head_at_);
  fit(t.heads_);
  t.index_buckets();
  return std::move(out_);
}

std::size_t NameSnapshot::bytes() const {
  return (ids_.capacity() + bucket_at_.capacity() + name_at_.capacity() + dir_of_.capacity() + head_at_.capacity()) * sizeof(std::uint32_t) +
         names_.capacity() + heads_.capacity();
}

void NameSnapshot::index_buckets() {
  bucket_at_.clear();
  if (ids_.empty()) return;
  const std::uint64_t last = ids_.back();
  bucket_shift_ = 0;
  while ((last >> bucket_shift_) + 1 > std::max<std::size_t>(1, ids_.size() / kFilesPerBucket)) ++bucket_shift_;
  bucket_at_.resize(static_cast<std::size_t>(last >> bucket_shift_) + 2);
  std::size_t i = 0;
  for (std::size_t b = 0; b + 1 < bucket_at_.size(); ++b) {
    bucket_at_[b] = static_cast<std::uint32_t>(i);
    while (i < ids_.size() && (std::uint64_t{ids_[i]} >> bucket_shift_) == b) ++i;
  }
  bucket_at_.back() = static_cast<std::uint32_t>(ids_.size());
  bucket_at_.shrink_to_fit();
}

std::size_t NameSnapshot::find_from(std::size_t from, std::uint32_t id) const {
  const std::uint64_t b = std::uint64_t{id} >> bucket_shift_;
  if (b + 1 >= bucket_at_.size()) return ids_.size();
  // Only the id's own bucket can hold it or the first id past it, unless that bucket is empty or
  // ends before `from`: then the next bucket's start is the answer.
  const auto lo = ids_.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(from, bucket_at_[b]));
  const auto hi = ids_.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(from, bucket_at_[b + 1]));
  return static_cast<std::size_t>(std::lower_bound(lo, hi, id) - ids_.begin());
}

NameTable::NameTable(std::shared_ptr<DbPool> pool, Open read, Timing timing, bool background)
    : pool_(std::move(pool)), names_(pool_ ? pool_->writes() : nullptr), read_(std::move(read)), timing_(timing) {
  if (!names_) {
    VX_WARN(kTarget, "[DB] The database pool has no write watch: name searches read rows");
    return;
  }
  if (!background) return;
  auto t = support::thread::spawn("name-table", [this] { run(); });
  if (t.ok()) thread_ = std::move(*t);
  else VX_WARN(kTarget, "[DB] The name table has no thread of its own; searches read rows: {}", t.error());
}

NameTable::~NameTable() {
  {
    std::lock_guard<std::mutex> lk(run_mu_);
    stop_.store(true);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

sql::SqlResult<std::int64_t> NameTable::data_version() {
  // The caller holds check_mu_. The check connection never writes, so its data version moves
  // exactly when any other connection (of this process or another) commits.
  if (!check_) {
    VX_TRY_ASSIGN(auto c, read_());
    check_.emplace(std::move(c));
    ++check_generation_;
  }
  auto v = sql::query_i64(*check_, "PRAGMA data_version");
  if (!v.ok()) {
    // The next connection's versions cannot be compared with the table's.
    check_.reset();
    stale_.store(true, std::memory_order_release);
  }
  return v;
}

bool NameTable::holds(Moment& m) {
  // The counts after the version: a commit counts before it becomes visible, so every commit the
  // version shows is in them.
  auto v = data_version();
  if (!v.ok() || check_generation_ != m.check_generation) return false;
  const std::uint64_t commits = names_->commits();
  if (names_->changes() != m.changes) return false;
  if (*v == m.version) return true;
  // Something committed. None of ours: another process wrote, and what it changed is unknown.
  // (One of ours at the same time hides it.) A change of the schema may have moved the columns
  // the hooks compare.
  if (commits == m.commits) return false;
  auto schema = sql::query_i64(*check_, "PRAGMA schema_version");
  if (!schema.ok() || *schema != m.schema) return false;
  m.version = *v;
  m.commits = commits;
  return true;
}

std::shared_ptr<const NameSnapshot> NameTable::current() {
  if (!names_ || stale_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lk(check_mu_);
  if (stale_.load(std::memory_order_acquire) || !table_) return nullptr;
  if (!holds(table_at_)) {
    stale_.store(true, std::memory_order_release);
    return nullptr;
  }
  return table_;
}

std::shared_ptr<const NameSnapshot> NameTable::fresh() {
  auto table = current();
  if (table) {
    served_.fetch_add(1, std::memory_order_relaxed);
    return table;
  }
  stale_count_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lk(run_mu_);
  }
  wake_.notify_one();
  return nullptr;
}

sql::SqlResult<std::optional<NameTable::Moment>> NameTable::begin_read(sql::Connection& read,
                                                                      std::optional<sql::Transaction>& tx) {
  // With the write lock held no commit is under way: every commit counted so far is visible to
  // the read transaction begun now, and any later one counts after this moment. The pooled
  // connection only begins and rolls back: it counts no commit.
  VX_TRY_ASSIGN(auto pooled, pool_->get());
  sql::Connection& lock = pooled.get();
  VX_TRY(lock.busy_timeout(timing_.lock_wait));
  struct Restore {
    sql::Connection& c;
    ~Restore() { (void)c.busy_timeout(kPooledBusyTimeout); }
  } restore{lock};
  auto locked = sql::Transaction::begin(lock, sql::TxBehavior::Immediate);
  if (!locked.ok()) {
    if (locked.error_info().is_busy()) return std::optional<Moment>();
    return std::move(locked).take_error();
  }
  VX_TRY_ASSIGN(auto began, sql::Transaction::begin(read));
  tx.emplace(std::move(began));
  // The first read of the file starts the transaction.
  VX_TRY(sql::query_i64(read, "SELECT COUNT(*) FROM (SELECT 1 FROM files LIMIT 1)"));
  // Where the compared columns are in the schema this read sees; no commit meanwhile can have
  // used other positions.
  VX_TRY(names_->locate_columns(read));
  Moment m;
  m.changes = names_->changes();
  m.commits = names_->commits();
  {
    std::lock_guard<std::mutex> lk(check_mu_);
    VX_TRY_ASSIGN(m.version, data_version());
    VX_TRY_ASSIGN(m.schema, sql::query_i64(*check_, "PRAGMA schema_version"));
    m.check_generation = check_generation_;
  }
  locked->rollback();
  return std::optional<Moment>(m);
}

sql::SqlResult<bool> NameTable::rebuild_now() {
  VX_TRY_ASSIGN(ReadEnd end, read_table());
  return end == ReadEnd::Built;
}

sql::SqlResult<NameTable::ReadEnd> NameTable::read_table() {
  if (!names_) return sql::DbError::sqlite(sql::kMisuse, "name table: the database pool has no write watch");
  const auto start = Clock::now();
  {
    // No read starts that could not be checked.
    std::lock_guard<std::mutex> lk(check_mu_);
    VX_TRY(data_version());
  }
  std::unique_ptr<NameSnapshot::Builder> builder;
  {
    std::lock_guard<std::mutex> lk(check_mu_);
    builder = std::make_unique<NameSnapshot::Builder>(table_.get());
    // A stale table is never handed out again: its memory need not stay while the next is read.
    if (stale_.load(std::memory_order_acquire)) table_.reset();
  }
  Moment at;
  {
    VX_TRY_ASSIGN(auto conn, read_());
    VX_TRY_ASSIGN(auto st, conn.prepare(std::string(kActiveFileRowsSql) + " ORDER BY id"));
    // Ends the read (rolls back) when it goes; the statement is reset first (EndRead).
    std::optional<sql::Transaction> read_tx;
    VX_TRY_ASSIGN(auto began, begin_read(conn, read_tx));
    if (!began) {
      discarded_.fetch_add(1, std::memory_order_relaxed);
      VX_INFO(kTarget, "[DB] Name table read put off: the write lock stayed taken for {} ms", timing_.lock_wait.count());
      return ReadEnd::PutOff;
    }
    at = *began;
    struct EndRead {
      sql::Statement& st;
      ~EndRead() { st.reset(); }
    } end_read{st};
    for (std::uint64_t n = 1;; ++n) {
      // A read stops within a few milliseconds of the table going away, and gives up once a name
      // has changed: its rows could not be handed out, and it holds the write-ahead log back.
      if (n % kRowsPerStopCheck == 0) {
        if (stop_.load(std::memory_order_relaxed)) return ReadEnd::Discarded;
        if (names_->changes() != at.changes) {
          discarded_.fetch_add(1, std::memory_order_relaxed);
          VX_INFO(kTarget, "[DB] Name table read abandoned after {} rows: names changed during it", n);
          return ReadEnd::Discarded;
        }
      }
      VX_TRY_ASSIGN(auto more, st.step());
      if (!more) break;
      VX_TRY_ASSIGN(auto id, st.get_i64(0));
      VX_TRY_ASSIGN(auto name, st.get_text_view(1));
      VX_TRY_ASSIGN(auto path, st.get_text_view(2));
      // The search's ids are 32-bit: a row past them is never asked for, by id or here.
      if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) continue;
      builder->add(static_cast<std::uint32_t>(id), name, path);
      if (builder->bytes() > kMostBytes) return sql::DbError::sqlite(sql::kRange, "name table: over 4 GB of names");
    }
  }
  auto table = builder->finish();
  builder.reset();
  std::lock_guard<std::mutex> lk(check_mu_);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (!holds(at)) {
    discarded_.fetch_add(1, std::memory_order_relaxed);
    VX_INFO(kTarget, "[DB] Name table read discarded: names changed during it ({} ms)", ms);
    return ReadEnd::Discarded;
  }
  VX_INFO(kTarget, "[DB] Name table read: files={}, bytes={}, elapsed={}ms", table->files(), table->bytes(), ms);
  table_ = std::move(table);
  table_at_ = at;
  builds_.fetch_add(1, std::memory_order_relaxed);
  stale_.store(false, std::memory_order_release);
  return ReadEnd::Built;
}

NameTable::Counts NameTable::counts() const {
  return {served_.load(), stale_count_.load(), builds_.load(), discarded_.load(), failed_.load()};
}

void NameTable::run() {
  support::thread::lower_current_thread_priority();
  auto next_start = Clock::now();
  // A read needs a spell without name changes about as long as itself, or a change during it
  // discards it; each read discarded in a row doubles the gap before the next (at most 8 times).
  Clock::duration last_took{0};
  Clock::time_point last_failure;
  unsigned discarded_in_a_row = 0, failed_in_a_row = 0;
  std::optional<std::int64_t> failed_at_version;
  auto version_now = [&]() -> std::optional<std::int64_t> {
    std::lock_guard<std::mutex> c(check_mu_);
    auto v = data_version();
    return v.ok() ? std::optional<std::int64_t>(*v) : std::nullopt;
  };
  std::unique_lock<std::mutex> lk(run_mu_);
  auto stopped_within = [&](auto d) { return wake_.wait_for(lk, d, [&] { return stop_.load(); }); };
  while (!stop_) {
    if (!stale_.load(std::memory_order_acquire)) {
      wake_.wait_for(lk, timing_.poll, [&] { return stop_.load() || stale_.load(std::memory_order_acquire); });
      if (stop_) return;
      if (!stale_.load(std::memory_order_acquire)) {
        lk.unlock();
        (void)current();
        lk.lock();
      }
      continue;
    }
    if (failed_in_a_row > 0) {
      // After failures, a commit (a repair, new rows) is what may make the next read work.
      const auto soon = last_failure + timing_.failed_gap;
      while (Clock::now() < next_start) {
        if (wake_.wait_until(lk, std::min(next_start, std::max(soon, Clock::now() + timing_.poll)),
                             [&] { return stop_.load(); }))
          return;
        if (Clock::now() < soon) continue;
        lk.unlock();
        const auto v = version_now();
        lk.lock();
        if (v && v != failed_at_version) break;
      }
    } else if (wake_.wait_until(lk, next_start, [&] { return stop_.load(); })) {
      return;
    }
    // Names still changing (a walk adding files): another quiet spell first. Commits that change
    // no name (tasks settled, searches recorded) do not put a read off.
    const std::uint64_t first = names_->changes();
    if (stopped_within(std::clamp<Clock::duration>(last_took, timing_.quiet, 4 * timing_.quiet))) return;
    if (names_->changes() != first) continue;
    lk.unlock();
    const auto start = Clock::now();
    sql::SqlResult<ReadEnd> r = read_table();
    if (r.ok() && *r == ReadEnd::PutOff) {
      // Nothing was read: the wait for the lock is no read's length to space the next by, and a
      // busy writer is no sign that names change during a read. Only the quiet spell comes first,
      // so the read follows soon after the writes end (indexing's last commits).
      next_start = Clock::now();
      failed_in_a_row = 0;
      lk.lock();
      continue;
    }
    const auto took = Clock::now() - start;
    last_took = took;
    discarded_in_a_row = r.ok() && *r == ReadEnd::Discarded ? std::min(discarded_in_a_row + 1, 3u) : 0;
    next_start = start + std::min<Clock::duration>(
                             std::max<Clock::duration>(timing_.min_gap, took * timing_.gap_factor) * (1u << discarded_in_a_row),
                             std::max<Clock::duration>(kMostGap, timing_.min_gap));
    if (!r.ok()) {
      failed_.fetch_add(1, std::memory_order_relaxed);
      ++failed_in_a_row;
      last_failure = Clock::now();
      const auto gap = std::min<Clock::duration>(
          timing_.failed_gap * (std::uint64_t{1} << std::min(failed_in_a_row - 1, 20u)), timing_.failed_most);
      VX_WARN(kTarget, "[DB] Name table read failed ({} in a row); searches read rows, next read within {} s: {}",
              failed_in_a_row, std::chrono::duration_cast<std::chrono::seconds>(gap).count(), r.error());
      next_start = last_failure + gap;
      failed_at_version = version_now();
    } else {
      failed_in_a_row = 0;
    }
    lk.lock();
  }
}

}  // namespace tessaro_lib::database
