// The full-text barrier: before a scan plans its walk, the caller waits until no full-text task
// is in flight and the index actor has handled every request sent so far.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "support/result.h"

namespace tessaro_lib::database {
class DbPool;
}

namespace tessaro_lib::fts_engine {

// The index actor's side of the barrier: answers once every earlier request was handled.
class IndexActor {
 public:
  virtual ~IndexActor() = default;
  virtual bool initialized() const = 0;
  virtual support::Status barrier() = 0;
  // While index writes are frozen a write in flight cannot end: it fails at once and its tasks
  // go back to pending, so that a drain behind the freeze ends.
  virtual void fail_frozen_writes() = 0;
};

// Writes in flight whose task rows are never claimed (so the rows do not show them), in rounds
// numbered from 1: a drain waits for the rounds begun before it.
class UnclaimedWrites {
 public:
  virtual ~UnclaimedWrites() = default;
  virtual std::uint64_t rounds_begun() const = 0;
  // The oldest round still in flight; rounds_begun() + 1 when none is.
  virtual std::uint64_t oldest_open_round() const = 0;
};

struct BarrierOptions {
  std::chrono::milliseconds drain_limit{300'000};
  std::chrono::milliseconds poll{50};
  std::shared_ptr<const UnclaimedWrites> unclaimed = nullptr;
};

// Waits until no task is 'processing', 'processing_delete' or 'committing', nor an unclaimed
// round begun before the wait is in flight:
// "FTS_INFLIGHT_DRAIN_TIMEOUT|active=N" after the limit ("|unclaimed_rounds_open" added when
// such a round is still in flight).
support::Status wait_inflight_drain(database::DbPool& pool, const BarrierOptions& options);

// With no actor in the program the barrier passes after the in-flight wait; an actor that is not
// initialised gives "FTS_ENGINE_NOT_INITIALIZED".
// `writes_frozen` tells whether the caller holds the index-write freeze.
support::Status drain_and_request(database::DbPool& pool, IndexActor* actor, const BarrierOptions& options = {},
                                  bool writes_frozen = false);

}  // namespace tessaro_lib::fts_engine

namespace tessaro_lib::scanner::scan {
// Containment of slash paths is case-sensitive (Linux); Windows-style text is compared lower-cased.
bool path_is_within(std::string_view path, std::string_view root);
}  // namespace tessaro_lib::scanner::scan
