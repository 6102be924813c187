/*
 * Closes finished files in the background and lets a caller wait for them. submit() gives each
 * descriptor a ticket in pending_, and run(), on a pool thread or the caller's own, syncs, closes
 * and drops the ticket. wait() compares tickets, and the first error stays in failed_.
 */
#include "lumbra/src/directory/file_syncs.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "lumbra/src/index/task_pool.h"

namespace lumbra {

FileSyncs::FileSyncs(size_t threads, std::function<int(int)> sync)
    : threads_(threads == 0 ? 1 : threads),
      sync_(sync ? std::move(sync) : [](int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }) {}

FileSyncs::~FileSyncs() {
  // Queued files are synced before the threads go, as they would have been when handed in.
  if (pool_) pool_->shutdown(false);
}

void FileSyncs::run(uint64_t ticket, int fd) {
  int err = sync_(fd);
  if (::close(fd) != 0 && err == 0) err = errno;
  {
    std::lock_guard lk(mu_);
    if (err != 0 && !failed_) failed_ = IoError::from_os(err);
    pending_.erase(ticket);
  }
  done_.notify_all();
}

void FileSyncs::submit(int fd) {
  uint64_t ticket;
  bool queued = false;
  {
    std::lock_guard lk(mu_);
    ticket = next_ticket_++;
    pending_.insert(ticket);
    if (!pool_) {
      try {
        pool_ = std::make_unique<index::TaskPool>(threads_, [](size_t i) { return "thrd-lumbra-sync" + std::to_string(i); });
      } catch (const std::system_error&) {
        // No thread to hand it to: synced here, as before.
      }
    }
    if (pool_) queued = pool_->spawn([this, ticket, fd] { run(ticket, fd); });
  }
  // Outside the lock, since run() takes mu_ itself.
  if (!queued) run(ticket, fd);
}

IoResult<void> FileSyncs::wait() {
  std::unique_lock lk(mu_);
  // With tickets 0 to 2 handed in, upto is 3: a file submitted during the wait gets ticket 3 or
  // more and does not prolong it.
  const uint64_t upto = next_ticket_;
  done_.wait(lk, [&] { return pending_.empty() || *pending_.begin() >= upto; });
  if (failed_) return fail(*failed_);
  return {};
}

}  // namespace lumbra
