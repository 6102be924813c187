// Lets the indexing threads of one writer that have nothing to index help write out the
// segments of the others: a segment's large fields are cut into runs of terms that any of them
// may encode, while the segment's own thread adds the runs to its files in order. At the end of
// a commit the threads finish their segments at different times; the last one no longer writes
// out alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lumbra/src/common/error.h"

namespace lumbra::indexer {

class WriteOutHelp {
 public:
  // Encoded runs not yet added to the files, at most: they are held in memory meanwhile.
  static constexpr size_t kRunsAhead = 8;
  // How a claimed run is encoded: `encode(k)` called, or not, by the wrapper.
  using Around = std::function<void(size_t k, const std::function<void(size_t)>& encode)>;

  WriteOutHelp() = default;
  // Every claimed run goes through `around`, which a test may make fail around the encode.
  explicit WriteOutHelp(Around around) : around_(std::move(around)) {}

  // On the segment's own thread: encodes runs 0..n-1 (encode(k) may run on any thread, each
  // once) and hands them to `add` in order, here. Returns the first failure of `add`; no encode
  // is running once it returns. An encode that threw on a helper is run again here, so it must
  // leave nothing of a failed try behind.
  LResult<void> run(size_t n, const std::function<void(size_t)>& encode, const std::function<LResult<void>(size_t)>& add);
  // Serial work of the segment that no helper can take: done here in parts, `side()` one part at
  // a time, saying whether more is left. It goes before encoding a run, so that while the helpers
  // encode it does not wait for the runs and then hold them up; a run ready to add still goes
  // first. Whatever is left once every run is added is done then. Returns the first failure of
  // `add` or `side`.
  LResult<void> run(size_t n, const std::function<void(size_t)>& encode, const std::function<LResult<void>(size_t)>& add,
                    const std::function<LResult<bool>()>& side);
  // As above; a run that this thread takes when it is the next to add goes to `direct(k)`, which
  // writes it in place of encode(k) and add(k), sparing the copy through the run's own buffer.
  // Through `around` too, as an encode; one it did not let through is written all the same.
  LResult<void> run(size_t n, const std::function<void(size_t)>& encode, const std::function<LResult<void>(size_t)>& add,
                    const std::function<LResult<bool>()>& side, const std::function<LResult<void>(size_t)>& direct);

  // What an idle thread does next, as `check` says under the lock, told whether a run may be
  // claimed now: stop helping, wait for a change, or look again within a millisecond (for a change
  // that no update reports).
  enum class Next { Stop, Wait, Poll };
  // On an idle thread: encodes offered runs until `check` says stop.
  void help_until(const std::function<Next(bool work_left)>& check);
  // As above, until `done` holds.
  void help_until(const std::function<bool()>& done);
  // Changes what `done` reads, under the lock, and wakes the threads waiting in help_until.
  void update(const std::function<void()>& change);

 private:
  struct Job;
  // Under the lock: a run of `job` to encode, if any may start now.
  static bool claim(Job& job, size_t& k);
  // Under the lock: whether claim would find a run.
  bool work_left() const;
  // Encodes run k of the job outside the lock, and records how it went.
  void encode_claimed(std::unique_lock<std::mutex>& lk, Job& job, size_t k);

  const Around around_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Job>> jobs_;
};

}  // namespace lumbra::indexer
