#include "sys/cursor/cursor.h"

#include <chrono>
#include <thread>

#include "config/config.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::sys::cursor {
namespace {

constexpr const char* kTarget = "tessaro_lib::sys::cursor";
constexpr int kSamples = 150;
constexpr auto kEvery = std::chrono::milliseconds(32);

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

std::string quoted_or_none(const std::optional<std::string>& s) {
  return s ? support::text::debug_quote(*s) : std::string("None");
}

}  // namespace

std::vector<std::string> blacklist_entries(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string piece = support::text::to_lower(support::text::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<DragSample> take_sample(platform::CursorProvider& provider, std::uint32_t level,
                                      const std::vector<std::string>& blacklist) {
  auto w = provider.window_at_point(provider.cursor_position());
  if (!w) return std::nullopt;
  const std::string name = support::text::to_lower(w->process_name);
  const std::string path = support::text::to_lower(w->image_path);
  const std::string title = support::text::to_lower(w->title);
  if (contains(name, "keepass") || contains(title, "kroft_drag_helper") || contains(path, "keepass")) return std::nullopt;
  for (const auto& entry : blacklist)
    if (contains(name, entry) || contains(path, entry)) return std::nullopt;
  if (w->layered) return std::nullopt;
  return DragSample{w->process_name, w->image_path, level == 2 ? std::string() : w->title, w->window};
}

void start_drag_sampling(std::shared_ptr<platform::CursorProvider> provider, std::shared_ptr<DragHistory> history) {
  {
    std::lock_guard lk(history->mu);
    history->samples.clear();
  }
  const auto cfg = config::current_config();
  if (cfg.behavior_tracking_level < 2) {
    VX_INFO(kTarget, "[CURSOR] Drag sampling disabled (Privacy Level <= 1)");
    return;
  }
  std::thread([provider, history, level = cfg.behavior_tracking_level,
               blacklist = blacklist_entries(cfg.behavior_tracking_blacklist)] {
    VX_INFO(kTarget, "[CURSOR] Starting drag sampling...");
    for (int i = 0; i < kSamples; ++i) {
      if (auto s = take_sample(*provider, level, blacklist)) {
        std::lock_guard lk(history->mu);
        history->samples.push_back(std::move(*s));
      }
      std::this_thread::sleep_for(kEvery);
    }
  }).detach();
}

DragTarget resolve_target(DragHistory& history) {
  std::lock_guard lk(history.mu);
  const auto& h = history.samples;
  VX_INFO(kTarget, "[CURSOR] end_drag_and_resolve_target. History length: {}", h.size());
  const DragSample* chosen = h.empty() ? nullptr : &h.back();
  for (size_t i = h.size(); i-- > 1;)
    if (h[i].window == h[i - 1].window) {
      chosen = &h[i];
      break;
    }
  DragTarget t;
  if (chosen) {
    t.app_name = chosen->process_name;
    if (!chosen->image_path.empty()) t.app_path = chosen->image_path;
    if (!chosen->title.empty()) t.window_title = chosen->title;
  }
  VX_INFO(kTarget, "[CURSOR] Resolved Target: App={}, Title={}", quoted_or_none(t.app_name), quoted_or_none(t.window_title));
  return t;
}

}  // namespace tessaro_lib::sys::cursor
