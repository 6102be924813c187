// The notification-area icon "main_tray", its menu and the main window's visibility. A tray
// choice is handled here first (the main window comes forward) and then handed to the front end
// as "tray-action", or queued until the page declares itself ready.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::platform {
class Shell;
}

namespace tessaro_lib::tray {

inline constexpr const char* kTrayId = "main_tray";
inline constexpr const char* kMainWindow = "main";

enum class TrayAction { Show, QuickSearch, OpenSettings, Quit };
// The menu identifier, also the payload text of "tray-action" ("quick-search").
std::string_view action_id(TrayAction a);
// The name written into log lines ("QuickSearch").
std::string_view action_name(TrayAction a);
std::optional<TrayAction> action_of_menu_id(std::string_view id);

struct TrayLabels {
  std::string show, quick_search, open_settings, quit, quit_message, keep, tooltip;
};
// Chinese exactly for "zh-CN", English otherwise.
TrayLabels labels_for(std::string_view display_language);

// The actions waiting for the front end, and whether it listens (the managed state of the tray).
struct PendingTrayActions {
  static constexpr const char* kManagedKind = "pending_tray_actions";
  std::mutex mu;
  std::deque<TrayAction> queue;
  bool renderer_ready = false;
  // True from the moment the native quit dialog is asked for until it closes.
  std::atomic<bool> quit_dialog_open{false};
  // How a confirmed quit ends the process: at once, without the normal shutdown (tests replace it).
  std::function<void(int)> end_process = [](int code) { std::_Exit(code); };
  // Marks the front end ready and hands over the queue, oldest first.
  std::vector<TrayAction> take_when_ready();
  void reset_ready();
};

// The application's pending actions (registered on first use).
std::shared_ptr<PendingTrayActions> pending_actions(platform::Shell& app);

// Makes sure the icon exists (the error text when it cannot be built).
support::Status init_tray(platform::Shell& app);
// Takes the icon away (state and notification area).
void remove_tray(platform::Shell& app);
// Re-applies menu and tooltip in the current language.
support::Status refresh_tray_texts(platform::Shell& app);
void handle_tray_action(platform::Shell& app, TrayAction action);
// Quit asked while no main window can be shown: the back end asks itself, one dialog at a time;
// keeping runs on, any other answer ends the process with code 0.
void confirm_quit_natively(platform::Shell& app);
// A menu choice of the tray icon (unknown identifiers are ignored).
void on_tray_menu(platform::Shell& app, std::string_view tray_id, std::string_view item_id);

// The main window "main": always built hidden, 1280x800, titled in the display language.
support::Status create_main_window(platform::Shell& app);
// Shows, unminimises and focuses the main window (re-created when gone): false when it had to be
// re-created and that failed.
bool restore_main_window(platform::Shell& app);
// Hides the main window, only while the tray icon is there to bring it back.
void hide_main_window(platform::Shell& app);
void show_main_window_if_tray_unavailable(platform::Shell& app);
// The wake shortcut: to the tray from the foreground, to the front from any other state.
void toggle_main_window(platform::Shell& app);

// One cycle of the tray monitor (on the main thread): makes sure the icon is there. A first failure
// is logged; one that lasts a second cycle shows a hidden main window. True when the icon is unavailable.
bool tray_health_check(platform::Shell& app, bool previous_unavailable);

// Keeps the icon registered for the life of the program: a health check on the main thread every
// period. It ends when the event loop no longer runs, or when the service is dropped.
class TrayMonitor {
 public:
  static constexpr const char* kManagedKind = "tray_monitor";
  static support::Result<std::shared_ptr<TrayMonitor>> start(platform::Shell& app,
                                                             std::chrono::milliseconds period = std::chrono::seconds(5));
  explicit TrayMonitor(platform::Shell& app) : app_(app) {}
  ~TrayMonitor();
  TrayMonitor(const TrayMonitor&) = delete;
  TrayMonitor& operator=(const TrayMonitor&) = delete;

 private:
  void loop(std::chrono::milliseconds period, bool unavailable);
  platform::Shell& app_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tessaro_lib::tray
