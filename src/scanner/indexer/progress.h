// "fts-progress": the full-text queue's figures for the front end, recomputed at most once a
// second and published only when they change, and the one-shot notice of a long optimisation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "records/progress.h"
#include "support/result.h"

namespace tessaro_lib::platform {
class Shell;
}

namespace tessaro_lib::scanner::indexer {

inline constexpr const char* kFtsProgressEvent = "fts-progress";

using records::FtsProgressPayload;
// The eight keys in their order.
std::string progress_json(const FtsProgressPayload& p);

struct ProgressSnapshot {
  std::uint64_t pending = 0;
  std::uint64_t total = 0;
  bool optimization = false;
};
struct NoChange {};
// A new payload, no change (equal to the previous one), or the snapshot's error text.
std::variant<NoChange, FtsProgressPayload, std::string> merge_progress(const std::optional<FtsProgressPayload>& previous,
                                                                        const support::Result<ProgressSnapshot>& snapshot,
                                                                        std::string_view source, bool saving);

// Takes the queue's figures on a thread of its own and publishes them when they change. At a
// million tasks one count reads for a second or more: on the daemon's thread it held every claim
// and settlement behind it (about 80 tasks a second were left). A count is taken at most once a
// second and at most a tenth of the time (the next waits nine times as long as the last took): at
// a fifth, the counts took 9 % of the program's CPU through a million files' indexing, on the
// cores the claims and settlements need.
class ProgressSampler {
 public:
  using Count = std::function<support::Result<ProgressSnapshot>()>;
  using Publish = std::function<void(const FtsProgressPayload&)>;
  ProgressSampler(Count count, Publish publish);
  ~ProgressSampler();
  // Asks for fresh figures under the daemon's current source; never waits for the count.
  void request(std::string source, bool saving);
  // Ends the thread after the count it may be taking.
  void stop();

 private:
  void run();
  Count count_;
  Publish publish_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<std::string, bool>> wanted_;
  bool stop_ = false;
  bool spawn_failed_ = false;
  std::thread thread_;
  std::optional<FtsProgressPayload> last_;  // the sampler thread's own
};

// The "system" notice of storage maintenance: active shows `text` as status, inactive ends it.
FtsProgressPayload system_notice(std::string_view text, bool active);
void emit_fts_progress(platform::Shell& app, std::string_view text, bool active);

}  // namespace tessaro_lib::scanner::indexer
