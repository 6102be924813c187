// The desktop shell, as the program sees it: an event loop, windows and a tray icon kept as
// state, front-end events, command invocations and shared state. `HeadlessShell` (linux/) serves
// it over a loopback bridge; `FakeShell` (fake/) is scriptable for tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.h"
#include "support/result.h"

namespace tessaro_lib::platform {

class Shell;

// One front-end command call. `respond` carries exactly one answer (ok) or rejection (!ok), each
// a JSON text.
struct Invocation {
  enum class BodyKind { Json, Bytes };
  std::string command;
  BodyKind body_kind = BodyKind::Json;
  std::string body = "{}";  // JSON text of the arguments object, or the raw bytes
  std::map<std::string, std::string> headers;
  std::optional<std::string> window;  // label of the calling window, none when not called from one
  Shell* app = nullptr;               // set by the shell that delivers the call
  std::function<void(bool ok, std::string json)> respond;
  // The thread that delivers the call blocks until it is answered (the bridge's request thread):
  // an asynchronous body may run on it, rather than on a pool thread it would wait for.
  bool caller_waits = false;
};

// Takes the invocation when it returns true; false means "not handled".
using InvokeHandler = std::function<bool(Invocation&)>;
using SecondLaunchCallback = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;
  int width = 1200, height = 800;
  bool visible = false;
  bool center = true;
};

enum class WindowTheme { System, Light, Dark };

struct WindowState {
  WindowSpec spec;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  WindowTheme theme = WindowTheme::System;
};

struct TrayIcon {
  std::string id;
  std::string tooltip;
  std::vector<std::pair<std::string, std::string>> menu;  // (id, text)
};

// A message dialog with two buttons of its own text, shown without waiting for it.
struct MessageDialog {
  std::string title;
  std::string message;
  std::string ok_label;
  std::string cancel_label;
};
enum class DialogAnswer { Ok, Cancel, Closed };

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;
  bool prevent_exit = false;  // an ExitRequested handler may set it
};

enum class WindowEventKind { CloseRequested, Destroyed };
struct WindowEvent {
  std::string label;
  WindowEventKind kind;
  bool prevent_close = false;  // a CloseRequested handler may set it
};

// The front-end files the bridge serves (read-only; see app_context/assets.h).
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The file's bytes, none when `key` ("/index.html") names no file.
  virtual std::optional<std::string> read(std::string_view key) const = 0;
  // The Content-Security-Policy of an HTML page, with `nonce` for its scripts.
  virtual std::string html_policy(std::string_view key, std::string_view nonce) const = 0;
  // The file as a Brotli stream, when the provider keeps it so: sent as it is to a browser that
  // accepts Brotli, instead of decompressing and compressing it again for every request.
  virtual std::optional<std::string_view> brotli(std::string_view key) const {
    (void)key;
    return std::nullopt;
  }
};

// What the build needs besides the builder (see the application context).
struct ShellContext {
  std::string identifier;
  std::string product_name;
  std::vector<WindowSpec> windows;
  bool has_default_icon = false;
  std::shared_ptr<const AssetProvider> assets;  // none: the bridge serves no front end
  // Plugin commands ("plugin:<name>|<cmd>") a window may call, by window label. When set, a
  // plugin call made from a window must be listed for it; calls from no window are not checked.
  std::optional<std::map<std::string, std::vector<std::string>, std::less<>>> plugin_grants;
};

using SetupFn = std::function<support::Status(Shell&)>;
using WindowEventHandler = std::function<void(Shell&, WindowEvent&)>;
// A choice in a tray icon's menu: the icon's id and the entry's id.
using TrayMenuHandler = std::function<void(Shell&, std::string_view tray_id, std::string_view item_id)>;

// A plugin of the shell: the front end calls its commands as "plugin:<name>|<command>".
struct Plugin {
  std::string name;
  InvokeHandler handler;
};
// Refuses a plugin the shell could not route: an empty name, a name with characters other than
// lower-case ASCII letters, digits, '-' and '_', or no handler.
support::Result<Plugin> build_plugin(std::string name, InvokeHandler handler);

// Collects what the shell is built from; `registrations` keeps the order of registration.
class ShellBuilder {
 public:
  ShellBuilder& autostart(std::string app_name, std::vector<std::string> args);
  // Tests: the start-at-log-in backend every call gets instead of the system's entry.
  ShellBuilder& autostart_backend(std::function<std::unique_ptr<AutostartBackend>()> make);
  ShellBuilder& invoke_handler(InvokeHandler h);
  ShellBuilder& manage(std::string kind, std::shared_ptr<void> state);
  ShellBuilder& single_instance(SecondLaunchCallback cb);
  ShellBuilder& facility(std::string name);
  ShellBuilder& plugin(std::string name, InvokeHandler h);
  ShellBuilder& plugin(Plugin p) { return plugin(std::move(p.name), std::move(p.handler)); }
  ShellBuilder& setup(SetupFn fn);
  ShellBuilder& on_window_event(WindowEventHandler h);
  ShellBuilder& on_tray_menu(TrayMenuHandler h) {
    tray_menu = std::move(h);
    return *this;
  }

  const std::vector<std::string>& registrations() const { return registrations_; }

  std::string autostart_name;
  std::vector<std::string> autostart_args;
  std::function<std::unique_ptr<AutostartBackend>()> make_autostart_backend;
  InvokeHandler invoke;
  std::map<std::string, std::shared_ptr<void>, std::less<>> managed;
  SecondLaunchCallback second_launch;
  std::map<std::string, InvokeHandler, std::less<>> plugins;
  SetupFn setup_fn;
  WindowEventHandler window_event;
  TrayMenuHandler tray_menu;

 private:
  std::vector<std::string> registrations_;
};

// The application handle. Thread-safe unless noted.
class Shell {
 public:
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Front-end events: delivered to every connected front end, then to in-process listeners.
  support::Status emit(std::string_view event, std::string_view json_payload);
  // The same, but only the front ends of the window `label` receive it (none when no such front
  // end is connected); in-process listeners hear it as they hear every event.
  support::Status emit_to(std::string_view label, std::string_view event, std::string_view json_payload);
  // One message on the front end's channel `id`: event "channel:<id>" to the calling window's front
  // ends, or to every front end for a caller without a window. Never blocks.
  support::Status post_channel(const std::optional<std::string>& window, std::string_view id, std::string_view json);
  using ListenerId = unsigned long;
  ListenerId listen(std::string event, std::function<void(std::string_view payload)> fn);
  void unlisten(ListenerId id);

  // Windows and tray, kept as state.
  support::Status create_window(const WindowSpec& spec);
  bool show_window(std::string_view label);
  bool hide_window(std::string_view label);
  bool unminimize_window(std::string_view label);
  bool focus_window(std::string_view label);
  bool minimize_window(std::string_view label);
  bool set_window_theme(std::string_view label, WindowTheme theme);
  // Asks the window to close; the window-event handler may prevent it.
  bool close_window(std::string_view label);
  std::optional<WindowState> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  support::Status set_tray(TrayIcon icon);
  bool remove_tray(std::string_view id);
  std::optional<TrayIcon> tray(std::string_view id) const;
  // A menu choice of the tray icon `tray_id` (ignored when no such icon or entry exists); the
  // handler runs on the main thread.
  void tray_menu_event(std::string_view tray_id, std::string_view item_id);
  bool has_default_icon() const { return context_.has_default_icon; }
  // Shows `dialog` without waiting; `done` runs once, on the dialog's own thread, when it closes.
  // False when this shell has no dialog facility (a headless shell): `done` never runs.
  virtual bool show_message_dialog(const MessageDialog& dialog, std::function<void(DialogAnswer)> done) {
    (void)dialog;
    (void)done;
    return false;
  }
  // A fresh start-at-log-in backend for the running executable (null when none was registered).
  std::unique_ptr<AutostartBackend> autostart();

  // Commands: "plugin:<name>|<cmd>" goes to the plugin, every other name to the invoke handler;
  // an unhandled name is rejected with "Command <name> not found". A call made before the
  // set-up function has finished is held and delivered after it (rejected when it failed).
  void invoke(Invocation inv);
  std::shared_ptr<void> managed(std::string_view kind) const;
  // Adds (or replaces) an entry of the managed state: the set-up callback registers the services
  // it builds, so command bodies reach them the way they reach the builder's entries.
  void manage(std::string kind, std::shared_ptr<void> state);
  // Typed forms: a service type names its entry with `static constexpr const char* kManagedKind`.
  template <class T>
  void manage_service(std::shared_ptr<T> service) {
    manage(T::kManagedKind, std::move(service));
  }
  template <class T>
  std::shared_ptr<T> service() const {
    return std::static_pointer_cast<T>(managed(T::kManagedKind));
  }
  // Registers a service after the build; false, and nothing changed, when `kind` is held already.
  bool manage_if_absent(std::string kind, std::shared_ptr<void> state);
  // Shutdown: drops the services registered after the build, the last registered first, while
  // the shell is still whole, so a service's own threads stop before anything they call goes.
  void release_services();
  void forward_second_launch(const std::vector<std::string>& args, const std::string& cwd);

  // The event loop (call on the main thread). Runs the set-up function, reports Ready, then runs
  // closures posted with `run_on_main_thread` until the loop is asked to end. Returns the exit code.
  int run(const std::function<void(Shell&, RunEvent&)>& on_run_event);
  void run_on_main_thread(std::function<void()> fn);
  // Removes what the running instance keeps in its runtime root (its bridge address, its lock),
  // for an end that runs no destructor.
  virtual void remove_instance_files() {}
  // Raises an exit request (the run-event handler may prevent it).
  void request_exit(int code);
  // Ends the loop without asking.
  void stop_loop(int code);
  bool loop_running() const;

 protected:
  Shell(ShellBuilder builder, ShellContext context);
  // Carries an event to the connected front ends.
  virtual void deliver_to_front_end(std::string_view event, std::string_view json_payload) = 0;
  // Carries an event to the front ends of one window. A shell that cannot tell its front ends
  // apart delivers to all of them.
  virtual void deliver_to_window(std::string_view label, std::string_view event, std::string_view json_payload) {
    (void)label;
    deliver_to_front_end(event, json_payload);
  }
  // Asked before a window is made: an error refuses it (a shell that cannot show windows).
  virtual support::Status window_creatable(const WindowSpec& spec) {
    (void)spec;
    return {};
  }
  // Called after `show_window` made a window visible (without the state lock held).
  virtual void window_shown(std::string_view label) { (void)label; }

  ShellBuilder builder_;
  ShellContext context_;

 private:
  void run_closures();
  void dispatch(Invocation inv);
  bool window_plugin(Invocation& inv);
  void finish_setup(const support::Status& st);
  void notify_listeners(std::string_view event, std::string_view json_payload);

  mutable std::mutex managed_mu_;
  std::map<std::string, std::shared_ptr<void>, std::less<>> services_;  // registered after the build
  std::vector<std::string> service_order_;                               // their registration order

  mutable std::mutex state_mu_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::map<std::string, TrayIcon, std::less<>> trays_;

  std::mutex listeners_mu_;
  ListenerId next_listener_ = 1;
  std::map<ListenerId, std::pair<std::string, std::function<void(std::string_view)>>> listeners_;

  std::mutex setup_mu_;
  bool set_up_ = false;
  std::vector<Invocation> held_;

  mutable std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> closures_;
  std::function<void(Shell&, RunEvent&)> on_run_event_;
  bool loop_running_ = false;
  bool stop_ = false;
  int exit_code_ = 0;
};

// JSON text of a string value (for rejections built without a JSON library).
std::string json_quote(std::string_view s);

}  // namespace tessaro_lib::platform
