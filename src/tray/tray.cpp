/*
 * Keeps the tray icon and the main window working together, so that a hidden window can be brought
 * back. A menu choice is mapped to an action, brings the window forward, and is then sent to the
 * page or queued in the shared pending state, whose mutex guards both the queue and the ready
 * flag. Showing, hiding and the periodic health check all go through the same icon set-up, which
 * can be called repeatedly. The monitor thread does not touch the icon itself but posts each check
 * to the main thread and waits for the answer.
 */
#include "tray/tray.h"

#include <future>

#include "config/config.h"
#include "platform/shell.h"
#include "platform/tray_host.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::tray {
namespace {

constexpr const char* kTarget = "tessaro_lib::tray";
constexpr const char* kTitleEn = "Vornix, built around the way you look for files";
constexpr const char* kTitleZh = "Vornix Sorvel，真正懂你找文件的方式";

// The menu ids must equal those of action_id, since action_of_menu_id compares against them when
// an item is chosen.
platform::TrayIcon icon_for(const TrayLabels& l) {
  platform::TrayIcon icon;
  icon.id = kTrayId;
  icon.tooltip = l.tooltip;
  // An entry without an id is the separator above quit.
  icon.menu = {{"show", l.show}, {"quick-search", l.quick_search}, {"open-settings", l.open_settings}, {"", ""}, {"quit", l.quit}};
  return icon;
}

}  // namespace

std::shared_ptr<PendingTrayActions> pending_actions(platform::Shell& app) {
  if (auto p = app.service<PendingTrayActions>()) return p;
  app.manage_if_absent(PendingTrayActions::kManagedKind, std::make_shared<PendingTrayActions>());
  // Read back instead of returning the new object, so that callers share the registered one.
  return app.service<PendingTrayActions>();
}

std::string_view action_id(TrayAction a) {
  switch (a) {
    case TrayAction::Show: return "show";
    case TrayAction::QuickSearch: return "quick-search";
    case TrayAction::OpenSettings: return "open-settings";
    case TrayAction::Quit: return "quit";
  }
  return "show";
}

std::string_view action_name(TrayAction a) {
  switch (a) {
    case TrayAction::Show: return "Show";
    case TrayAction::QuickSearch: return "QuickSearch";
    case TrayAction::OpenSettings: return "OpenSettings";
    case TrayAction::Quit: return "Quit";
  }
  return "Show";
}

// The separator's empty id matches no action and so gives nothing.
std::optional<TrayAction> action_of_menu_id(std::string_view id) {
  for (auto a : {TrayAction::Show, TrayAction::QuickSearch, TrayAction::OpenSettings, TrayAction::Quit})
    if (action_id(a) == id) return a;
  return std::nullopt;
}

TrayLabels labels_for(std::string_view lang) {
  if (lang == "zh-CN")
    return {"打开 Vornix", "快速搜索", "设置", "退出 Vornix", "退出后，Vornix 将停止更新文件搜索数据。", "继续在后台运行",
            "Vornix Sorvel"};
  return {"Open Vornix", "Quick Search", "Settings", "Quit Vornix",
          "Vornix will stop updating file search data after it quits.", "Keep Running", "Vornix"};
}

// Setting the flag and emptying the queue under one lock leaves no gap: an action arriving at the
// same time is either in the returned list or sees the page ready and is sent directly.
std::vector<TrayAction> PendingTrayActions::take_when_ready() {
  std::lock_guard lk(mu);
  renderer_ready = true;
  std::vector<TrayAction> out(queue.begin(), queue.end());
  queue.clear();
  return out;
}

// The queue is left alone, so actions still waiting reach the next page that declares itself
// ready.
void PendingTrayActions::reset_ready() {
  std::lock_guard lk(mu);
  renderer_ready = false;
}

support::Status init_tray(platform::Shell& app) {
  // The shell keeps the icon as state; the notification area (when there is a host) shows it.
  auto host = app.service<platform::TrayHost>();
  if (!app.tray(kTrayId)) {
    if (!app.has_default_icon()) return support::err("Default window icon is unavailable");
    auto icon = icon_for(labels_for(config::current_config().display_language));
    // The shell's state is set before the icon is shown. If showing fails, a later call finds the
    // icon in the state and takes the re-registration path below.
    VX_TRY(app.set_tray(icon));
    return host ? host->show(icon) : support::Status{};
  }
  // Without a host there is no registration to check, and the icon in the shell's state is enough.
  if (!host || host->registered()) return {};
  VX_TRY(host->reregister());
  // A successful call is not taken as proof; the host must also report the icon as registered.
  if (!host->registered()) return support::err("the notification area did not register the icon");
  VX_INFO(kTarget, "[TRAY] Restored notification area registration");
  return {};
}

support::Status refresh_tray_texts(platform::Shell& app) {
  if (!app.tray(kTrayId)) return init_tray(app);
  auto icon = icon_for(labels_for(config::current_config().display_language));
  VX_TRY(app.set_tray(icon));
  // The new texts are the item's now; whether a notification area shows it is the monitor's
  // concern, not a failure of the language change.
  if (auto host = app.service<platform::TrayHost>())
    if (auto st = host->show(icon); !st.ok()) VX_DEBUG(kTarget, "[TRAY] Texts refreshed while unregistered: {}", st.error());
  return {};
}

// Nothing here records that the icon was removed on purpose: a later init_tray, also one from a
// health check or a window restore, builds it again.
void remove_tray(platform::Shell& app) {
  app.remove_tray(kTrayId);
  if (auto host = app.service<platform::TrayHost>()) host->remove();
}

void handle_tray_action(platform::Shell& app, TrayAction action) {
  const bool window = restore_main_window(app);
  if (action == TrayAction::Show) return;
  // With a window, Quit travels to the page like the other actions; only without one is the
  // question asked natively.
  if (action == TrayAction::Quit && !window) return confirm_quit_natively(app);
  auto p = pending_actions(app);
  bool ready = false;
  {
    // The ready check and the push share one lock, the counterpart of take_when_ready. The lock is
    // released before emitting.
    std::lock_guard lk(p->mu);
    ready = p->renderer_ready;
    if (!ready) p->queue.push_back(action);
  }
  if (!ready || !app.window(kMainWindow)) return;
  // The payload is a JSON string; the ids hold only letters and hyphens, so quotes around them are
  // enough.
  const std::string payload = "\"" + std::string(action_id(action)) + "\"";
  if (auto st = app.emit_to(kMainWindow, "tray-action", payload); !st.ok()) {
    // A failed emit counts as a page that is not listening: the action goes to the queue and later
    // ones join it until the page declares itself ready again.
    std::lock_guard lk(p->mu);
    p->renderer_ready = false;
    p->queue.push_back(action);
    VX_WARN(kTarget, "[TRAY] Failed to emit {}: {}", action_name(action), st.error());
  }
}

void confirm_quit_natively(platform::Shell& app) {
  auto p = pending_actions(app);
  // The exchange tests and sets in one step, so two requests at once cannot both open a dialog.
  if (p->quit_dialog_open.exchange(true)) return;  // one is on screen
  const TrayLabels l = labels_for(config::current_config().display_language);
  // Ok is the answer that keeps the program running, so the "keep" label must stay in the place
  // before "quit".
  platform::MessageDialog dialog{l.quit, l.quit_message, l.keep, l.quit};
  // The callback holds the shared pointer by value, so the pending state lives as long as the
  // callback does.
  const bool shown = app.show_message_dialog(dialog, [p](platform::DialogAnswer answer) {
    p->quit_dialog_open.store(false);
    if (answer == platform::DialogAnswer::Ok) return;  // keep running
    VX_INFO(kTarget, "[TRAY] Quit confirmed in the native dialog");
    p->end_process(0);
  });
  if (!shown) {
    // No dialog means no answer to clear the flag; left set, it would block every later quit
    // request here.
    p->quit_dialog_open.store(false);
    // Nowhere to ask (a headless desktop): quitting unasked would be the surprise, so it runs on.
    VX_WARN(kTarget, "[TRAY] Quit requested without a main window or a dialog to confirm it; keeping the program running");
  }
}

void on_tray_menu(platform::Shell& app, std::string_view tray_id, std::string_view item_id) {
  if (tray_id != kTrayId) return;
  if (auto a = action_of_menu_id(item_id)) handle_tray_action(app, *a);
}

support::Status create_main_window(platform::Shell& app) {
  // Done before the window exists: a reset afterwards could wipe out the ready mark of the new
  // page, and actions would then stay queued.
  pending_actions(app)->reset_ready();
  platform::WindowSpec spec;
  spec.label = kMainWindow;
  spec.title = config::current_config().display_language == "zh-CN" ? kTitleZh : kTitleEn;
  spec.url = "index.html";
  spec.width = 1280;
  spec.height = 800;
  // Callers show the window themselves, as restore_main_window does after creating it.
  spec.visible = false;
  spec.center = true;
  return app.create_window(spec);
}

bool restore_main_window(platform::Shell& app) {
  // A missing icon is only logged, because the window must come forward regardless.
  if (auto st = init_tray(app); !st.ok()) VX_WARN(kTarget, "[TRAY] Could not restore tray icon: {}", st.error());
  if (app.window(kMainWindow)) {
    if (!app.show_window(kMainWindow)) VX_WARN(kTarget, "[TRAY] Failed to show main window: {}", "window not found");
    if (!app.unminimize_window(kMainWindow))
      VX_WARN(kTarget, "[TRAY] Failed to unminimize main window: {}", "window not found");
    if (!app.focus_window(kMainWindow)) VX_WARN(kTarget, "[TRAY] Failed to focus main window: {}", "window not found");
    return true;
  }
  VX_INFO(kTarget, "[TRAY] Main window not found, creating a new one...");
  if (auto st = create_main_window(app); !st.ok()) {
    VX_ERROR(kTarget, "[TRAY] Failed to recreate main window: {}", st.error());
    return false;
  }
  if (!app.show_window(kMainWindow)) VX_WARN(kTarget, "[TRAY] Failed to show recreated window: {}", "window not found");
  if (!app.focus_window(kMainWindow)) VX_WARN(kTarget, "[TRAY] Failed to focus recreated window: {}", "window not found");
  return true;
}

void hide_main_window(platform::Shell& app) {
  if (!app.window(kMainWindow)) {
    VX_ERROR(kTarget, "[TRAY] Main window not found");
    return;
  }
  // The icon is secured before hiding; if that fails, hide_window is not called and the window
  // stays reachable.
  auto st = init_tray(app);
  if (st.ok() && app.hide_window(kMainWindow)) return;
  VX_WARN(kTarget, "[TRAY] Keeping window accessible: {}", st.ok() ? std::string("hiding failed") : st.error());
}

void show_main_window_if_tray_unavailable(platform::Shell& app) {
  auto w = app.window(kMainWindow);
  if (!w || w->visible) return;
  if (app.show_window(kMainWindow)) VX_INFO(kTarget, "[TRAY] Showing main window while the tray icon is unavailable");
  else VX_WARN(kTarget, "[TRAY] Could not show the main window: {}", "window not found");
}

void toggle_main_window(platform::Shell& app) {
  auto w = app.window(kMainWindow);
  if (!w) {
    restore_main_window(app);
    return;
  }
  // All three conditions are needed: a window that is visible but behind others is brought to the
  // front, not hidden.
  if (w->visible && !w->minimized && w->focused) hide_main_window(app);
  else restore_main_window(app);
}

bool tray_health_check(platform::Shell& app, bool previous_unavailable) {
  // Read before init_tray, which may create the icon. init_tray logs a re-registration itself, so
  // only a newly created icon is logged here.
  const bool had_icon = app.tray(kTrayId).has_value();
  auto st = init_tray(app);
  if (st.ok()) {
    if (!had_icon) VX_INFO(kTarget, "[TRAY] Restored notification area registration");
    return false;
  }
  if (previous_unavailable) show_main_window_if_tray_unavailable(app);
  else VX_WARN(kTarget, "[TRAY] Notification area registration unavailable: {}", st.error());
  return true;
}

support::Result<std::shared_ptr<TrayMonitor>> TrayMonitor::start(platform::Shell& app, std::chrono::milliseconds period) {
  auto monitor = std::make_shared<TrayMonitor>(app);
  // An icon already unavailable was reported at set-up: the first cycle does not report it again.
  auto host = app.service<platform::TrayHost>();
  const bool unavailable = host && !host->registered();
  // The thread gets a raw pointer, because a shared one would keep the monitor alive and its
  // destructor from running. The pointer stays valid since the destructor joins the thread.
  VX_TRY_ASSIGN(monitor->thread_, support::thread::spawn("tray-monitor", [m = monitor.get(), period, unavailable] {
                  m->loop(period, unavailable);
                }));
  return monitor;
}

TrayMonitor::~TrayMonitor() {
  {
    // Setting the flag under the lock keeps the loop from missing the wake-up between its check
    // and its wait. The lock is released before the join, as the loop needs it to wake.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TrayMonitor::loop(std::chrono::milliseconds period, bool unavailable) {
  std::unique_lock lk(mu_);
  // wait_for returns the value of stop_: false means a full period passed without a stop, so a
  // check is due.
  while (!cv_.wait_for(lk, period, [this] { return stop_; })) {
    lk.unlock();
    if (!app_.loop_running()) return;
    // The task shares ownership of the promise, because the loop may return before the main thread
    // gets to run it.
    auto reply = std::make_shared<std::promise<bool>>();
    auto answer = reply->get_future();
    app_.run_on_main_thread([&app = app_, reply, unavailable] { reply->set_value(tray_health_check(app, unavailable)); });
    // The answer comes from the main thread; a loop that ends meanwhile ends the monitor too.
    lk.lock();
    // Polling every 50 ms instead of blocking on the future lets a stop get through. If the
    // destructor runs on the main thread, the posted check cannot run there meanwhile, and a
    // blocking wait would hang the join.
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (cv_.wait_for(lk, std::chrono::milliseconds(50), [this] { return stop_; })) return;
      if (!app_.loop_running()) return;
    }
    // The result becomes the next check's previous state, which is how a lasting failure is told
    // from a first one.
    unavailable = answer.get();
  }
}

}  // namespace tessaro_lib::tray
