// The connection pool of the main database: at most 15 connections, 4 kept idle, 3 s to obtain
// one, each tested when taken, idle ones closed after 60 s and every one after 600 s by a sweep
// every 30 s.
//
// A connection is of one of two kinds for its whole life: plain, or mapped (from a factory of
// its own that memory-maps the file), for work that reads many rows at random. They are kept
// apart because in WAL mode SQLite drops a connection's whole map at each read transaction that
// follows another connection's write, and each drop stops every thread of the process for a TLB
// flush: while files are indexed that is most reads. Both kinds count towards the one maximum.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::database {

namespace sql = tessaro_lib::support::sqlite;

using Clock = std::chrono::steady_clock;

// The error text of a connection the pool could not give within its time-out; the last opening
// error may follow it after ": ". A caller may try again later.
inline constexpr std::string_view kPoolTimeout = "timed out waiting for connection";
bool is_pool_timeout(std::string_view error);

struct PoolOptions {
  std::size_t max_size = 15;
  std::size_t min_idle = 4;
  std::chrono::milliseconds connection_timeout{3000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds max_lifetime{600'000};
  std::chrono::milliseconds reaper_interval{30'000};
  // Tests replace the clock and run sweeps by hand.
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  bool background_sweeper = true;
  // Mapped connections open at once; a request beyond them gets a plain one. Each one maps the
  // database anew and the pages it touches count in the process's memory once per map: a name
  // search reads its rows on several threads at once, which held a 213 MB database three to four
  // times over (RSS 118 -> 958 MB over 600 searches at 200,000 files). None by default: plain
  // connections read through the shared page cache, RSS 40 -> 110 MB over 300 searches, p50 11 ms.
  std::size_t max_mapped = 0;
};

using ConnectionFactory = std::function<sql::SqlResult<sql::Connection>()>;

class DbPool;

// A connection on loan from the pool; dropping it gives it back.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& o) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();
  sql::Connection& operator*() { return conn_; }
  sql::Connection* operator->() { return &conn_; }
  sql::Connection& get() { return conn_; }

 private:
  friend class DbPool;
  PooledConnection(std::shared_ptr<DbPool> pool, sql::Connection c, Clock::time_point opened, bool mapped)
      : pool_(std::move(pool)), conn_(std::move(c)), opened_(opened), mapped_(mapped) {}
  std::shared_ptr<DbPool> pool_;
  sql::Connection conn_;
  Clock::time_point opened_;
  bool mapped_ = false;
};

class DbPool : public std::enable_shared_from_this<DbPool> {
 public:
  // Opens the idle minimum (plain connections) before returning; fails when that takes longer
  // than the connection time-out. Without a mapped factory get_mapped() hands out plain ones.
  // With `writes`, every connection the pool opens reports its commits to it.
  static support::Result<std::shared_ptr<DbPool>> create(ConnectionFactory factory, PoolOptions options = {},
                                                          ConnectionFactory mapped_factory = {},
                                                          std::shared_ptr<sql::WriteWatch> writes = {});
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  // Waits at most the connection time-out. The error text is "timed out waiting for connection"
  // with the last opening error appended when there was one.
  support::Result<PooledConnection> get();
  support::Result<PooledConnection> get(std::chrono::milliseconds timeout);
  // A mapped connection, under the same maximum and time-out: at the maximum an idle plain
  // connection is closed to make room (and the other way round for get()).
  support::Result<PooledConnection> get_mapped();

  // One reaper pass: closes idle connections past the idle time-out or the maximum lifetime,
  // then reopens up to the idle minimum.
  void sweep();

  struct Stats {
    std::size_t open = 0;
    std::size_t idle = 0;
    std::size_t in_use = 0;
  };
  Stats stats() const;
  const PoolOptions& options() const { return options_; }
  // The watch of this pool's connections' writes (null when it has none).
  const std::shared_ptr<sql::WriteWatch>& writes() const { return writes_; }

 private:
  struct Idle {
    sql::Connection conn;
    Clock::time_point opened;
    Clock::time_point idle_since;
  };
  DbPool(ConnectionFactory factory, PoolOptions options, ConnectionFactory mapped_factory,
         std::shared_ptr<sql::WriteWatch> writes);
  friend class PooledConnection;
  support::Result<PooledConnection> acquire(bool mapped, std::chrono::milliseconds timeout);
  void give_back(sql::Connection c, Clock::time_point opened, bool mapped);
  std::size_t open_count() const { return idle_.size() + mapped_idle_.size() + in_use_ + opening_; }
  // Opens one connection outside the lock; false on failure (recorded as the last error).
  bool open_one(std::unique_lock<std::mutex>& lk, bool mapped = false);
  void fill_idle(std::unique_lock<std::mutex>& lk);
  void sweeper_loop();

  ConnectionFactory factory_;
  ConnectionFactory mapped_factory_;
  std::shared_ptr<sql::WriteWatch> writes_;
  PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  std::deque<Idle> mapped_idle_;
  std::size_t in_use_ = 0;
  std::size_t mapped_in_use_ = 0;
  std::size_t opening_ = 0;
  std::size_t opening_mapped_ = 0;
  std::string last_error_;
  bool stop_ = false;
  std::condition_variable sweeper_cv_;
  std::thread sweeper_;
};

// ---- the write-ahead log ----
struct WalCheckpoint {
  bool busy = false;           // readers or a writer held part of it back
  std::int64_t log_frames = 0;  // frames in the log, -1 outside write-ahead logging
  std::int64_t copied_frames = 0;
  std::int64_t log_bytes = 0;  // what the frames take in the file
};
// `PRAGMA wal_checkpoint(MODE)` (PASSIVE, FULL, RESTART or TRUNCATE) on `conn`, waiting at most
// `wait` for the locks and readers it needs, trying them every millisecond; the connection's busy
// timeout is `restore` after.
support::Result<WalCheckpoint> checkpoint_wal(sql::Connection& conn, std::string_view mode,
                                              std::chrono::milliseconds wait, std::chrono::milliseconds restore);

}  // namespace tessaro_lib::database
