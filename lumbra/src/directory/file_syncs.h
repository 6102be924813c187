// The syncs of finished files, run on a few threads of their own so that the thread that wrote a
// file goes on at once. wait() returns once every file handed in before it is synced and closed:
// the directory waits so before a meta file may name them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "lumbra/base/io_error.h"

namespace lumbra::index {
class TaskPool;
}

namespace lumbra {

class FileSyncs {
 public:
  // `sync` makes one open file's data durable and gives 0 or an errno value (fdatasync by default).
  explicit FileSyncs(size_t threads = 4, std::function<int(int fd)> sync = nullptr);
  // Syncs and closes the files still handed in.
  ~FileSyncs();
  FileSyncs(const FileSyncs&) = delete;
  FileSyncs& operator=(const FileSyncs&) = delete;

  // Takes an open file descriptor: it is synced, then closed.
  void submit(int fd);
  // Waits for the files handed in before the call. Once a sync or a close failed, this and every
  // later wait fail: what those files hold is not known to be on disk.
  IoResult<void> wait();

 private:
  void run(uint64_t ticket, int fd);

  const size_t threads_;
  const std::function<int(int)> sync_;
  std::mutex mu_;
  std::condition_variable done_;
  uint64_t next_ticket_ = 0;
  std::set<uint64_t> pending_;
  std::optional<IoError> failed_;
  std::unique_ptr<index::TaskPool> pool_;  // started by the first file
};

}  // namespace lumbra
