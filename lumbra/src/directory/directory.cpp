/*
 * Holds the parts of the storage interface that do not depend on where files live. BufferedWriter
 * gathers small writes in memory and passes them to its inner writer in order, until terminate()
 * or into_inner() takes that writer away. WatchEventRouter keeps weak references to callbacks and
 * runs the live ones on a separate thread, reporting completion through a future.
 */
#include "lumbra/src/directory/directory.h"

#include <thread>

#include "lumbra/base/fault.h"
#include "lumbra/src/common/log.h"
#include "lumbra/src/common/thread_name.h"

namespace lumbra {

BufferedWriter::BufferedWriter(std::unique_ptr<FileWriter> inner, size_t capacity)
    : inner_(std::move(inner)), cap_(capacity) {
  buf_.reserve(cap_);
}

BufferedWriter::~BufferedWriter() {
  // inner_ is null after terminate() or into_inner(), and then nothing is left to hand on.
  if (inner_ && !buf_.empty()) (void)inner_->write_all(buf_);
}

IoResult<void> BufferedWriter::flush_buffer() {
  if (!inner_) internal_fault("writer used after terminate");
  if (buf_.empty()) return {};
  auto r = inner_->write_all(buf_);
  // Cleared even when the write failed, so the destructor does not send the same bytes again.
  buf_.clear();
  return r;
}

IoResult<size_t> BufferedWriter::write(std::span<const uint8_t> bytes) {
  if (!inner_) internal_fault("writer used after terminate");
  // Buffered bytes go out before newer ones. With 8,000 of 8,192 bytes held, a write of 500 first
  // empties the buffer and is then kept; a write of 9,000 empties it and goes straight to inner_.
  if (buf_.size() + bytes.size() > cap_) {
    LUMBRA_TRY(flush_buffer());
  }
  if (bytes.size() >= cap_) {
    LUMBRA_TRY(inner_->write_all(bytes));
    return bytes.size();
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

IoResult<void> BufferedWriter::flush() {
  LUMBRA_TRY(flush_buffer());
  return inner_->flush();
}

IoResult<void> BufferedWriter::terminate() {
  if (!inner_) internal_fault("terminate called twice");
  LUMBRA_TRY(flush_buffer());
  // Moved out before the call, so that a later write or terminate faults even if finishing the
  // file fails.
  auto inner = std::move(inner_);
  return inner->terminate();
}

std::unique_ptr<FileWriter> BufferedWriter::into_inner() {
  if (!buf_.empty()) internal_fault("buffer should be empty");
  return std::move(inner_);
}

const Lock& index_writer_lock() {
  static const Lock l{".lumbra-writer.lock", false};
  return l;
}
const Lock& meta_lock() {
  static const Lock l{".lumbra-meta.lock", true};
  return l;
}

WatchHandle WatchEventRouter::subscribe(WatchCallback cb) {
  auto h = std::make_shared<WatchCallback>(std::move(cb));
  std::lock_guard lk(mu_);
  callbacks_.push_back(h);
  return h;
}

size_t WatchEventRouter::num_entries() const {
  std::lock_guard lk(mu_);
  // Counts dropped callbacks too, until the next broadcast removes them.
  return callbacks_.size();
}

FutureResult<void> WatchEventRouter::broadcast() {
  // Strong references are gathered under the lock and called after it is released, so a callback
  // may itself subscribe, and one whose handle is dropped meanwhile still runs.
  std::vector<std::shared_ptr<WatchCallback>> live;
  {
    std::lock_guard lk(mu_);
    size_t i = 0;
    while (i < callbacks_.size()) {
      if (auto cb = callbacks_[i].lock()) {
        live.push_back(std::move(cb));
        ++i;
      } else {
        // The last entry fills the gap and i stays, so the moved entry is examined next. This
        // changes the order of the callbacks.
        callbacks_[i] = callbacks_.back();
        callbacks_.pop_back();
      }
    }
  }
  auto [result, sender] = FutureResult<void>::create("One of the callback panicked.");
  if (live.empty()) {
    sender.send(LResult<void>());
    return std::move(result);
  }
  try {
    std::thread t([live = std::move(live), s = std::move(sender)]() mutable {
      set_current_thread_name("watch-callbacks");
      try {
        for (auto& cb : live) {
          (*cb)();
          // Released right after its call, not when the whole round ends.
          cb.reset();
        }
        s.send(LResult<void>());
      } catch (...) {
        // The sender is dropped unsent: the waiter gets the failure text.
      }
    });
    t.detach();
  } catch (const std::system_error& e) {
    // The sender went into the thread's closure and is destroyed with it, so the waiter gets the
    // failure text here too.
    log::error("lumbra::directory::watch_event_router",
               "Failed to spawn thread to call watch callbacks. Cause: " + IoError::from_os(e.code().value()).debug());
  }
  return std::move(result);
}

Result<FileSlice, OpenReadError> Directory::open_read(const Path& path) const {
  auto h = get_file_handle(path);
  if (!h.ok()) return fail(std::move(h).error());
  return FileSlice(std::move(h).value());
}

}  // namespace lumbra
