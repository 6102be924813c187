#include "database/pool.h"

#include <sqlite3.h>

#include "support/log.h"

namespace tessaro_lib::database {

bool is_pool_timeout(std::string_view error) {
  return error == kPoolTimeout || (error.starts_with(kPoolTimeout) && error.substr(kPoolTimeout.size()).starts_with(": "));
}

namespace {
constexpr const char* kTarget = "tessaro_lib::database";

// The check on check-out runs for every connection handed out: its statement stays prepared.
bool passes_check(sql::Connection& c) {
  auto st = c.prepare_cached("SELECT 1");
  if (!st.ok()) return false;
  auto row = (*st)->step();
  (*st)->reset();
  return row.ok() && *row;
}
}

PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), opened_(o.opened_), mapped_(o.mapped_) {}

PooledConnection::~PooledConnection() {
  if (pool_) pool_->give_back(std::move(conn_), opened_, mapped_);
}

DbPool::DbPool(ConnectionFactory factory, PoolOptions options, ConnectionFactory mapped_factory,
               std::shared_ptr<sql::WriteWatch> writes)
    : factory_(std::move(factory)),
      mapped_factory_(std::move(mapped_factory)),
      writes_(std::move(writes)),
      options_(std::move(options)) {}

DbPool::~DbPool() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  sweeper_cv_.notify_all();
  cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

support::Result<std::shared_ptr<DbPool>> DbPool::create(ConnectionFactory factory, PoolOptions options,
                                                         ConnectionFactory mapped_factory,
                                                         std::shared_ptr<sql::WriteWatch> writes) {
  std::shared_ptr<DbPool> pool(
      new DbPool(std::move(factory), std::move(options), std::move(mapped_factory), std::move(writes)));
  const auto deadline = Clock::now() + pool->options_.connection_timeout;
  {
    std::unique_lock<std::mutex> lk(pool->mu_);
    while (pool->idle_.size() < pool->options_.min_idle) {
      if (Clock::now() >= deadline) break;
      if (!pool->open_one(lk)) {
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lk.lock();
      }
    }
    if (pool->idle_.size() < pool->options_.min_idle) {
      std::string msg(kPoolTimeout);
      if (!pool->last_error_.empty()) msg += ": " + pool->last_error_;
      return support::err(msg);
    }
  }
  if (pool->options_.background_sweeper) pool->sweeper_ = std::thread([p = pool.get()] { p->sweeper_loop(); });
  return pool;
}

bool DbPool::open_one(std::unique_lock<std::mutex>& lk, bool mapped) {
  ++opening_;
  opening_mapped_ += mapped ? 1 : 0;
  lk.unlock();
  auto c = mapped ? mapped_factory_() : factory_();
  // Every connection of the pool may write: none of its commits may go unseen.
  if (c && writes_)
    if (auto watched = writes_->watch(*c); !watched) c = std::move(watched).take_error();
  lk.lock();
  --opening_;
  opening_mapped_ -= mapped ? 1 : 0;
  if (!c) {
    last_error_ = c.error();
    VX_ERROR(kTarget, "[DB] Failed to open pooled connection: {}", last_error_);
    return false;
  }
  auto now = options_.clock();
  (mapped ? mapped_idle_ : idle_).push_back(Idle{std::move(c).value(), now, now});
  cv_.notify_one();
  return true;
}

void DbPool::fill_idle(std::unique_lock<std::mutex>& lk) {
  while (!stop_ && idle_.size() + opening_ < options_.min_idle && open_count() < options_.max_size) {
    if (!open_one(lk)) break;
  }
}

support::Result<PooledConnection> DbPool::get() { return acquire(false, options_.connection_timeout); }

support::Result<PooledConnection> DbPool::get(std::chrono::milliseconds timeout) { return acquire(false, timeout); }

support::Result<PooledConnection> DbPool::get_mapped() {
  return acquire(static_cast<bool>(mapped_factory_), options_.connection_timeout);
}

support::Result<PooledConnection> DbPool::acquire(bool mapped, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lk(mu_);
  // Every mapped connection busy or opening: a plain one serves.
  if (mapped && mapped_idle_.empty() && mapped_in_use_ + opening_mapped_ >= options_.max_mapped) mapped = false;
  std::deque<Idle>& mine = mapped ? mapped_idle_ : idle_;
  std::deque<Idle>& other = mapped ? idle_ : mapped_idle_;
  for (;;) {
    if (!mine.empty()) {
      Idle slot = std::move(mine.back());
      mine.pop_back();
      ++in_use_;
      mapped_in_use_ += mapped ? 1 : 0;
      lk.unlock();
      // Test on check-out: a broken connection is closed and another one tried.
      if (passes_check(slot.conn))
        return PooledConnection(shared_from_this(), std::move(slot.conn), slot.opened, mapped);
      VX_WARN(kTarget, "[DB] Discarding a pooled connection that failed its check");
      slot.conn.close();
      lk.lock();
      --in_use_;
      mapped_in_use_ -= mapped ? 1 : 0;
      continue;
    }
    if (open_count() < options_.max_size) {
      if (open_one(lk, mapped)) continue;
    } else if (!other.empty()) {
      // At the maximum, an idle connection of the other kind makes room for one of this kind.
      Idle spare = std::move(other.front());
      other.pop_front();
      lk.unlock();
      spare.conn.close();
      lk.lock();
      continue;
    }
    if (Clock::now() >= deadline) break;
    // Woken when a connection comes back; re-check opening failures now and then.
    cv_.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    if (Clock::now() >= deadline && mine.empty()) break;
  }
  std::string msg(kPoolTimeout);
  if (!last_error_.empty()) msg += ": " + last_error_;
  return support::err(msg);
}

void DbPool::give_back(sql::Connection c, Clock::time_point opened, bool mapped) {
  // A statement left mid-rows would hand its old read snapshot to the next borrower, who would
  // keep seeing rows other connections changed long ago (and hold back checkpoints).
  for (const auto& text : c.reset_stepping_statements())
    VX_WARN(kTarget, "[DB] A pooled connection came back with a statement still stepping; reset: {}", text);
  {
    std::lock_guard<std::mutex> lk(mu_);
    --in_use_;
    mapped_in_use_ -= mapped ? 1 : 0;
    std::deque<Idle>& list = mapped ? mapped_idle_ : idle_;
    if (c.is_open() && c.is_autocommit()) {
      list.push_back(Idle{std::move(c), opened, options_.clock()});
    } else if (c.is_open()) {
      // A caller left a transaction open: never hand that state to the next user.
      sql::Transaction::rollback_open(c);
      if (c.is_autocommit()) list.push_back(Idle{std::move(c), opened, options_.clock()});
    }
  }
  // Waiters of both kinds share the condition: each looks at its own list.
  cv_.notify_all();
}

void DbPool::sweep() {
  std::unique_lock<std::mutex> lk(mu_);
  const auto now = options_.clock();
  std::deque<Idle> drop;
  for (std::deque<Idle>* list : {&idle_, &mapped_idle_}) {
    std::deque<Idle> keep;
    for (auto& s : *list) {
      if (now - s.idle_since >= options_.idle_timeout || now - s.opened >= options_.max_lifetime)
        drop.push_back(std::move(s));
      else
        keep.push_back(std::move(s));
    }
    *list = std::move(keep);
  }
  lk.unlock();
  drop.clear();  // close outside the lock
  lk.lock();
  fill_idle(lk);
}

DbPool::Stats DbPool::stats() const {
  std::lock_guard<std::mutex> lk(mu_);
  return Stats{idle_.size() + mapped_idle_.size() + in_use_, idle_.size() + mapped_idle_.size(), in_use_};
}

void DbPool::sweeper_loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    sweeper_cv_.wait_for(lk, options_.reaper_interval, [this] { return stop_; });
    if (stop_) break;
    lk.unlock();
    sweep();
    lk.lock();
  }
}

namespace {
// SQLite's own busy wait sleeps ever longer (up to 100 ms a try): a reader that pauses 50 ms
// between its transactions is missed. A checkpoint tries its locks again every millisecond.
struct FineWait {
  std::chrono::steady_clock::time_point until;
  static int again(void* arg, int) {
    if (std::chrono::steady_clock::now() >= static_cast<FineWait*>(arg)->until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  }
};
}  // namespace

support::Result<WalCheckpoint> checkpoint_wal(sql::Connection& conn, std::string_view mode,
                                              std::chrono::milliseconds wait, std::chrono::milliseconds restore) {
  VX_TRY_ASSIGN(auto page, sql::query_i64(conn, "PRAGMA page_size"));
  FineWait fine{std::chrono::steady_clock::now() + wait};
  if (wait.count() <= 0) {
    VX_TRY(conn.busy_timeout(wait));
  } else if (int rc = sqlite3_busy_handler(conn.raw(), &FineWait::again, &fine); rc != SQLITE_OK) {
    return support::err(std::string("busy handler: ") + sqlite3_errstr(rc));
  }
  // The handler points at `fine`: it goes with it, whatever way this returns.
  struct Restore {
    sql::Connection& conn;
    std::chrono::milliseconds restore;
    ~Restore() { (void)conn.busy_timeout(restore); }
  } restore_after{conn, restore};
  // Not another process's write to whoever watches the data version.
  sql::WriteWatch::count_checkpoint(conn);
  auto row = [&]() -> support::Result<WalCheckpoint> {
    VX_TRY_ASSIGN(auto st, conn.prepare("PRAGMA wal_checkpoint(" + std::string(mode) + ")"));
    VX_TRY_ASSIGN(bool any, st.step());
    if (!any) return support::err("wal_checkpoint answered no row");
    WalCheckpoint w;
    VX_TRY_ASSIGN(auto busy, st.get_i64(0));
    VX_TRY_ASSIGN(w.log_frames, st.get_i64(1));
    VX_TRY_ASSIGN(w.copied_frames, st.get_i64(2));
    w.busy = busy != 0;
    // Every frame is a page and its 24-byte header.
    w.log_bytes = w.log_frames > 0 ? w.log_frames * (page + 24) : 0;
    return w;
  }();
  return row;
}

}  // namespace tessaro_lib::database
