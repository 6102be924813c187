// State texts of the full-text pipeline: task statuses as stored, and the diagnostic text form
// of the commit slot, commit outcome and extraction kind values used in logs and error codes.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessaro_lib::records {

enum class FtsTaskStatus { Pending, Processing, Committing, Done, Failed, PendingDelete, ProcessingDelete };
std::string_view task_status_text(FtsTaskStatus s);
// Whole-text match ("pending" never matches "pending_delete").
std::optional<FtsTaskStatus> parse_task_status(std::string_view text);

enum class ReclaimCause { SpawnFailed, SessionDrain };
enum class FtsActorCallError { SendFailed, EngineError, RecvFailed };
enum class ExtractedTextKind { RichDocument, PlainText, Log, TableText, Html, SourceCode, Config, BinaryLike, Unsupported };

struct CommitSlotState {
  enum class Kind { Prepared, Reclaimed, Running, Finalized };
  Kind kind = Kind::Prepared;
  std::uint64_t commit_id = 0;
  ReclaimCause cause = ReclaimCause::SpawnFailed;  // Reclaimed only
};

struct CommitOutcome {
  bool committed = true;
  std::uint64_t docs = 0;                                // Committed
  FtsActorCallError error = FtsActorCallError::SendFailed;  // Failed
};

// How a finished commit task is reported.
struct CommitTaskEnd {
  bool cancelled_before_takeover = false;
  std::uint64_t commit_id = 0;
  CommitOutcome outcome;  // when not cancelled
};

std::string_view diag_text(ReclaimCause c);
std::string_view diag_text(FtsActorCallError e);
std::string_view diag_text(ExtractedTextKind k);
// "Prepared { commit_id: 3 }", "Reclaimed { commit_id: 7, cause: SessionDrain }", ...
std::string diag_text(const CommitSlotState& s);
// "Committed { docs: 12 }", "Failed(EngineError)"
std::string diag_text(const CommitOutcome& o);
// "Finalized { commit_id: 4, outcome: Committed { docs: 1 } }", "CancelledBeforeTakeover { commit_id: 4 }"
std::string diag_text(const CommitTaskEnd& e);

// The watcher's counted pause. The first pause pauses the watcher, the release that brings the
// depth back to 0 resumes it; a release never goes below zero.
class WatcherPause {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(WatcherPause* owner) : owner_(owner) {}
    Guard(Guard&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = o.owner_;
        o.owner_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (owner_) owner_->release();
      owner_ = nullptr;
    }

   private:
    WatcherPause* owner_ = nullptr;
  };

  // `pause_manager` / `resume_manager` act on the watcher manager when there is one.
  WatcherPause(std::function<void()> pause_manager, std::function<void()> resume_manager)
      : pause_(std::move(pause_manager)), resume_(std::move(resume_manager)) {}

  Guard pause();
  // One release, as a guard's drop runs it (also callable for a depth taken elsewhere).
  void release();
  std::uint64_t depth() const { return depth_.load(); }

 private:
  std::mutex mu_;
  std::atomic<std::uint64_t> depth_{0};
  std::function<void()> pause_;
  std::function<void()> resume_;
};

}  // namespace tessaro_lib::records

template <>
struct fmt::formatter<tessaro_lib::records::FtsTaskStatus> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(tessaro_lib::records::FtsTaskStatus s, Ctx& ctx) const {
    auto t = tessaro_lib::records::task_status_text(s);
    return std::copy(t.begin(), t.end(), ctx.out());
  }
};
