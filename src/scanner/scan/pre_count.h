// The per-root entry counts a scan plans its progress from: some roots are counted on threads of
// their own while the full-text engine drains, the rest on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "scanner/scan/walk.h"

namespace tessaro_lib::scanner::scan {

// One root's counting thread: its result arrives through the future; the thread is joined when
// the result is collected.
struct PreCountThread {
  std::future<DirectoryProgressPlan> result;
  std::thread thread;
};

// Starts `count` on a thread of its own; none when no thread can be started (the root is then
// counted when the results are collected).
std::optional<PreCountThread> start_pre_count(std::function<DirectoryProgressPlan()> count);

// The count of each (root, thread) pair in root order, waiting for each thread in turn; a root
// without a thread is counted here by `count_here(i)`. A thread that ended by an exception gives
// (1, incomplete) and the gathering goes on. Only the pairs up to the shorter list are gathered.
std::vector<DirectoryProgressPlan> collect_pre_counts(size_t roots, std::vector<std::optional<PreCountThread>>& threads,
                                                      const std::function<DirectoryProgressPlan(size_t)>& count_here);

}  // namespace tessaro_lib::scanner::scan
