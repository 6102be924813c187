// Named threads. Linux keeps at most 15 bytes of a thread name, so the name given to the
// system is shortened consistently; the full name stays available to logs and crash reports.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/result.h"

namespace tessaro_lib::support::thread {

constexpr std::size_t kOsNameMax = 15;

// The name handed to the system: the full name when it fits, else its first 7 bytes, "~" and
// its last 7 bytes (cut back to whole UTF-8 characters), so numbered names stay apart.
std::string os_thread_name(std::string_view full);

// Names the calling thread (full name kept for current_thread_name()).
void set_current_thread_name(std::string_view full);
// The calling thread's full name; "main" on the main thread; nullopt for an unnamed thread.
std::optional<std::string> current_thread_name();
// Decimal identifier of the calling thread (the kernel's thread id).
std::string current_thread_id();
// Puts the calling thread at the lowest scheduling priority (nice 19) for the rest of its life: an
// unprivileged thread cannot raise it again, so this is for threads made for background work.
void lower_current_thread_priority();

// Starts a named thread. Failure to start comes back as "failed to spawn thread: {reason}".
Result<std::thread> spawn(std::string name, std::function<void()> body);
// Same, detached.
Status spawn_detached(std::string name, std::function<void()> body);

}  // namespace tessaro_lib::support::thread
