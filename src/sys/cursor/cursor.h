// Drag sampling: while a drag lasts, the window under the pointer is sampled so the front end
// can learn which program received the drop. Obeys the behaviour-tracking privacy settings.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_input.h"

namespace tessaro_lib::sys::cursor {

struct DragSample {
  std::string process_name, image_path, title;
  std::uint64_t window = 0;
};

struct DragTarget {
  std::optional<std::string> app_name, app_path, window_title;
};

// The samples of the current drag, oldest first (the managed state of drag sampling).
struct DragHistory {
  static constexpr const char* kManagedKind = "drag_history";
  std::mutex mu;
  std::vector<DragSample> samples;
};

// The blacklist text as entries: split at ",", trimmed, lower case, empty pieces dropped.
std::vector<std::string> blacklist_entries(std::string_view text);

// One sample under the privacy level and blacklist; none when nothing may be recorded.
std::optional<DragSample> take_sample(platform::CursorProvider& provider, std::uint32_t level,
                                      const std::vector<std::string>& blacklist);

// Clears the history, then (level 2 and above) samples every 32 ms, 150 times, on a thread of its own.
void start_drag_sampling(std::shared_ptr<platform::CursorProvider> provider, std::shared_ptr<DragHistory> history);

// The window that stayed under the pointer for two samples in a row (newest first), else the newest.
DragTarget resolve_target(DragHistory& history);

}  // namespace tessaro_lib::sys::cursor
