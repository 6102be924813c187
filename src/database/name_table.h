// The active files' lower-cased names and paths held in memory, so that a name search need not
// read up to a thousand rows of `files` at random. A table is handed out only while no commit can
// have changed those rows since it was read; otherwise the caller reads the rows itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/sqlite.h"

namespace tessaro_lib::database {

namespace sql = tessaro_lib::support::sqlite;
class DbPool;

// One read of the active rows, by ascending id. A path that is its folder, '/', and the name (as
// lower-cased text) keeps only its folder, shared with the folder's other files.
class NameSnapshot {
 public:
  class Builder;
  // For each of `ids` (ascending) that is an active file: its lower-cased name, and its lower-cased
  // path as `head` + (`joined` ? "/" + name : "").
  template <class F>
  void visit(const std::vector<std::uint32_t>& ids, F&& f) const {
    std::size_t from = 0;
    for (const std::uint32_t id : ids) {
      from = find_from(from, id);
      if (from == ids_.size()) return;
      if (ids_[from] != id) continue;
      const std::string_view name(names_.data() + name_at_[from], name_at_[from + 1] - name_at_[from]);
      const std::uint32_t d = dir_of_[from];
      const std::uint32_t k = d & ~kWholePath;
      const std::string_view head(heads_.data() + head_at_[k], head_at_[k + 1] - head_at_[k]);
      f(id, name, head, (d & kWholePath) == 0);
    }
  }
  std::size_t files() const { return ids_.size(); }
  std::size_t bytes() const;

 private:
  static constexpr std::uint32_t kWholePath = 0x80000000u;
  // About this many files to a bucket of ids: a hit's search stays within a cache line or two
  // of `ids_`, and the buckets cost a quarter of a byte a file.
  static constexpr std::size_t kFilesPerBucket = 16;
  std::size_t find_from(std::size_t from, std::uint32_t id) const;
  void index_buckets();
  std::string_view head(std::uint32_t k) const {
    return {heads_.data() + head_at_[k], head_at_[k + 1] - head_at_[k]};
  }
  std::vector<std::uint32_t> ids_;
  // Where the ids of each bucket (id >> bucket_shift_) start in `ids_`, and one past the last.
  std::vector<std::uint32_t> bucket_at_;
  unsigned bucket_shift_ = 0;
  std::vector<std::uint32_t> name_at_{0};  // files + 1 offsets into names_
  std::vector<std::uint32_t> dir_of_;      // head index, kWholePath when the head is the whole path
  std::string names_;
  std::vector<std::uint32_t> head_at_{0};
  std::string heads_;
};

// Fills one table from rows by ascending id. Sized from the previous table (when there is one), so
// that a read of about as many files neither doubles its arrays nor copies them to shrink them.
class NameSnapshot::Builder {
 public:
  explicit Builder(const NameSnapshot* like = nullptr);
  ~Builder();
  // `name` and `path` as stored.
  void add(std::uint32_t id, std::string_view name, std::string_view path);
  std::size_t bytes() const { return out_->bytes(); }
  std::shared_ptr<const NameSnapshot> finish();

 private:
  struct Heads;
  std::shared_ptr<NameSnapshot> out_;
  std::unique_ptr<Heads> heads_;
  std::string scratch_;
  std::uint32_t last_head_ = std::numeric_limits<std::uint32_t>::max();
  bool sized_ = false;
};

class NameTable {
 public:
  static constexpr const char* kManagedKind = "database.name_table";
  using Open = std::function<sql::SqlResult<sql::Connection>()>;
  struct Timing {
    // No name change for this long (or for as long as the last read took, up to four times this)
    // before a read starts: a read during a burst of new names would be discarded, and it holds
    // the write-ahead log back while it runs.
    std::chrono::milliseconds quiet{1000};
    // Between the starts of two reads at least this, and `gap_factor` times the last read.
    std::chrono::milliseconds min_gap{1000};
    unsigned gap_factor = 4;
    // After a failed read; doubled by each failure in a row up to `failed_most`, but once the
    // data version has moved, `failed_gap` is enough.
    std::chrono::milliseconds failed_gap{30000};
    std::chrono::milliseconds failed_most{600000};
    // How often a fresh table is checked without a search asking, so that a write the hooks
    // cannot see (another process's) is followed by a read once it stops.
    std::chrono::milliseconds poll{2000};
    // The longest wait for the write lock at the start of a read; past it the read is put off.
    std::chrono::milliseconds lock_wait{2000};
  };
  struct Counts {
    std::uint64_t served = 0, stale = 0, builds = 0, discarded = 0, failed = 0;
  };

  // `pool` writes the database; its watch counts the commits that change the table. A pool without
  // a watch writes unseen: no table is ever handed out. A read takes the write lock on one of its
  // connections for the instant its own read transaction begins, so that no commit is under way
  // between the count it keeps and the rows it reads. `read` opens read-only connections: one that
  // checks, and one for each read. `background` false: no thread; `rebuild_now` alone reads (tests).
  NameTable(std::shared_ptr<DbPool> pool, Open read, Timing timing, bool background = true);
  NameTable(std::shared_ptr<DbPool> pool, Open read) : NameTable(std::move(pool), std::move(read), Timing{}) {}
  ~NameTable();
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  // The table while no commit has changed the active files' names since it was read; otherwise
  // null, and a read is asked for. Never waits for a read.
  std::shared_ptr<const NameSnapshot> fresh();
  // Reads the table on the caller's thread; false when the read was put off or a change came
  // during it.
  sql::SqlResult<bool> rebuild_now();
  Counts counts() const;

 private:
  // What a table is valid against: the name changes counted, and the check connection's view.
  struct Moment {
    std::uint64_t changes = 0, commits = 0;
    std::int64_t version = 0, schema = 0;
    std::uint64_t check_generation = 0;
  };
  // The caller holds check_mu_ for these.
  sql::SqlResult<std::int64_t> data_version();
  // Whether `m` still holds: no name change counted, and every commit the check connection saw
  // since `m` either one of ours or none that changed the schema; `m` moves up to now when so.
  bool holds(Moment& m);
  // The moment at which `tx` begins a read transaction on `read`, under the write lock; none when
  // the lock stayed taken.
  sql::SqlResult<std::optional<Moment>> begin_read(sql::Connection& read, std::optional<sql::Transaction>& tx);
  std::shared_ptr<const NameSnapshot> current();
  enum class ReadEnd { Built, PutOff, Discarded };
  sql::SqlResult<ReadEnd> read_table();
  void run();

  std::shared_ptr<DbPool> pool_;
  std::shared_ptr<sql::WriteWatch> names_;
  Open read_;
  Timing timing_;
  std::mutex check_mu_;  // the check connection and the published table
  std::optional<sql::Connection> check_;
  std::shared_ptr<const NameSnapshot> table_;
  Moment table_at_;
  // Which check connection a version came from: a new one counts afresh.
  std::uint64_t check_generation_ = 0;
  std::atomic<bool> stale_{true};
  std::mutex run_mu_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> served_{0}, stale_count_{0}, builds_{0}, discarded_{0}, failed_{0};
  std::thread thread_;
};

}  // namespace tessaro_lib::database
