/*
 * Pairs a counting function's future with the thread that runs it, then turns such pairs into
 * plans in root order, counting on the caller's thread where a pair is absent.
 */
#include "scanner/scan/pre_count.h"

#include <algorithm>
#include <exception>

namespace tessaro_lib::scanner::scan {

std::optional<PreCountThread> start_pre_count(std::function<DirectoryProgressPlan()> count) {
  std::packaged_task<DirectoryProgressPlan()> task(std::move(count));
  PreCountThread out;
  out.result = task.get_future();
  try {
    out.thread = std::thread(std::move(task));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return out;
}

std::vector<DirectoryProgressPlan> collect_pre_counts(size_t roots, std::vector<std::optional<PreCountThread>>& threads,
                                                      const std::function<DirectoryProgressPlan(size_t)>& count_here) {
  const size_t n = std::min(roots, threads.size());
  std::vector<DirectoryProgressPlan> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto& t = threads[i];
    if (!t) {
      out.push_back(count_here(i));
      continue;
    }
    try {
      out.push_back(t->result.get());
    } catch (...) {
      out.push_back(DirectoryProgressPlan{1, false});
    }
    // get() can return before the thread has fully exited, and destroying a std::thread that is
    // still joinable ends the process.
    if (t->thread.joinable()) t->thread.join();
  }
  return out;
}

}  // namespace tessaro_lib::scanner::scan
