/*
 * Gathers callbacks, plugins and shared objects in a builder, then runs a desktop shell from them
 * in which windows and tray icons are plain in-memory records. Front-end calls enter through
 * `invoke`, are held while set-up runs, and go through `dispatch` to a plugin, the built-in window
 * commands or the general handler. `run` drives set-up, the Ready event, a queue of closures and
 * the Exit event, while other threads reach the main thread by posting closures. Windows and
 * trays, listeners, services, held calls and the loop have a mutex each. Handlers and listeners
 * are called with none of these held, so they may call back into the shell; front-end delivery is
 * the exception and runs under `state_mu_`.
 */
#include "platform/shell.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/executable.h"

namespace tessaro_lib::platform {

ShellBuilder& ShellBuilder::autostart_backend(std::function<std::unique_ptr<AutostartBackend>()> make) {
  make_autostart_backend = std::move(make);
  return *this;
}

// An empty `app_name` counts as not registered: `Shell::autostart` then returns null unless a
// backend factory was given.
ShellBuilder& ShellBuilder::autostart(std::string app_name, std::vector<std::string> args) {
  autostart_name = std::move(app_name);
  autostart_args = std::move(args);
  registrations_.push_back("autostart");
  return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler h) {
  invoke = std::move(h);
  registrations_.push_back("invoke_handler");
  return *this;
}
ShellBuilder& ShellBuilder::manage(std::string kind, std::shared_ptr<void> state) {
  // The record is built before `kind` is moved into the map key on the next line. Managing the
  // same kind twice replaces the object but leaves two records.
  registrations_.push_back("manage:" + kind);
  managed[std::move(kind)] = std::move(state);
  return *this;
}
ShellBuilder& ShellBuilder::single_instance(SecondLaunchCallback cb) {
  second_launch = std::move(cb);
  registrations_.push_back("single_instance");
  return *this;
}
// Only the name is recorded; no handler or state goes with it.
ShellBuilder& ShellBuilder::facility(std::string name) {
  registrations_.push_back("facility:" + name);
  return *this;
}
ShellBuilder& ShellBuilder::plugin(std::string name, InvokeHandler h) {
  registrations_.push_back("plugin:" + name);
  plugins[std::move(name)] = std::move(h);
  return *this;
}
support::Result<Plugin> build_plugin(std::string name, InvokeHandler handler) {
  if (name.empty()) return support::err("a plugin needs a name");
  // `dispatch` cuts "plugin:<name>|<command>" at the first '|', so a name holding that character
  // could never be matched. The test is on plain ASCII ranges and does not depend on the locale:
  // "my-plugin2" passes, "My plugin" fails at its first letter.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return support::err("plugin name `" + name + "` may hold only a-z, 0-9, '-' and '_'");
  if (!handler) return support::err("plugin `" + name + "` has no command handler");
  return Plugin{std::move(name), std::move(handler)};
}

ShellBuilder& ShellBuilder::setup(SetupFn fn) {
  setup_fn = std::move(fn);
  registrations_.push_back("setup");
  return *this;
}
ShellBuilder& ShellBuilder::on_window_event(WindowEventHandler h) {
  window_event = std::move(h);
  registrations_.push_back("window_event");
  return *this;
}

std::string json_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Shell::Shell(ShellBuilder builder, ShellContext context) : builder_(std::move(builder)), context_(std::move(context)) {
  // Without a set-up function there is nothing to wait for, so `invoke` dispatches from the start.
  set_up_ = !builder_.setup_fn;
  // Windows from the context start unfocused even when visible, unlike those made by
  // `create_window`.
  for (const auto& w : context_.windows) windows_[w.label] = WindowState{w, w.visible, false, false};
}

Shell::~Shell() = default;

support::Status Shell::emit(std::string_view event, std::string_view json_payload) {
  {
    // The window registry stays locked while the front ends are served.
    std::lock_guard lk(state_mu_);
    deliver_to_front_end(event, json_payload);
  }
  notify_listeners(event, json_payload);
  return {};
}

// The label is not looked up in `windows_`; choosing the receivers is left to `deliver_to_window`.
// Listeners get the payload without the label.
support::Status Shell::emit_to(std::string_view label, std::string_view event, std::string_view json_payload) {
  {
    std::lock_guard lk(state_mu_);
    deliver_to_window(label, event, json_payload);
  }
  notify_listeners(event, json_payload);
  return {};
}

support::Status Shell::post_channel(const std::optional<std::string>& window, std::string_view id, std::string_view json) {
  // An id of "7" gives the event "channel:7", which in-process code can also hear through
  // `listen`.
  const std::string event = "channel:" + std::string(id);
  return window ? emit_to(*window, event, json) : emit(event, json);
}

void Shell::notify_listeners(std::string_view event, std::string_view json_payload) {
  // The matching functions are copied under the lock and called after it is released, so a
  // listener may call `listen` or `unlisten` without deadlock. One removed after the copy was
  // taken can still be called for this event. They run on the emitting thread in order of their
  // ids, which is the order of registration.
  std::vector<std::function<void(std::string_view)>> fns;
  {
    std::lock_guard lk(listeners_mu_);
    for (auto& [id, l] : listeners_)
      if (l.first == event) fns.push_back(l.second);
  }
  for (auto& f : fns) f(json_payload);
}

Shell::ListenerId Shell::listen(std::string event, std::function<void(std::string_view)> fn) {
  std::lock_guard lk(listeners_mu_);
  ListenerId id = next_listener_++;
  listeners_[id] = {std::move(event), std::move(fn)};
  return id;
}

void Shell::unlisten(ListenerId id) {
  std::lock_guard lk(listeners_mu_);
  listeners_.erase(id);
}

support::Status Shell::create_window(const WindowSpec& spec) {
  // Asked before `state_mu_` is taken, so an override may use the window methods, which lock it
  // themselves.
  if (auto st = window_creatable(spec); !st.ok()) return st;
  std::lock_guard lk(state_mu_);
  if (windows_.count(spec.label)) return support::err("a window with label `" + spec.label + "` already exists");
  // A window created visible also takes the focus; other windows keep their focus flag.
  windows_[spec.label] = WindowState{spec, spec.visible, false, spec.visible};
  return {};
}

// Defines a method that changes one window record under the lock and returns false for an unknown
// label. The body is pasted in as statements working on `w`, so it can hold several separated by
// semicolons, but no comma outside parentheses.
#define VX_WINDOW_OP(name, body)                       \
  bool Shell::name(std::string_view label) {           \
    std::lock_guard lk(state_mu_);                     \
    auto it = windows_.find(label);                    \
    if (it == windows_.end()) return false;            \
    WindowState& w = it->second;                       \
    body;                                              \
    return true;                                       \
  }
// Hiding and minimising both drop the focus. Focusing a hidden window leaves it unfocused yet
// returns true, since the result only tells whether the label exists.
VX_WINDOW_OP(hide_window, w.visible = false; w.focused = false)
VX_WINDOW_OP(unminimize_window, w.minimized = false)
VX_WINDOW_OP(focus_window, w.focused = w.visible)
VX_WINDOW_OP(minimize_window, w.minimized = true; w.focused = false)
#undef VX_WINDOW_OP

bool Shell::show_window(std::string_view label) {
  {
    std::lock_guard lk(state_mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    it->second.visible = true;
  }
  // Called after the inner block has released `state_mu_`; an override that reads window state
  // would otherwise deadlock.
  window_shown(label);
  return true;
}

bool Shell::set_window_theme(std::string_view label, WindowTheme theme) {
  std::lock_guard lk(state_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.theme = theme;
  return true;
}

bool Shell::close_window(std::string_view label) {
  {
    std::lock_guard lk(state_mu_);
    if (!windows_.count(label)) return false;
  }
  // The handler runs unlocked so that it can, for example, hide the window and set
  // `prevent_close`. In that case the record stays, no Destroyed event follows, and the result is
  // still true because the window was found.
  WindowEvent ev{std::string(label), WindowEventKind::CloseRequested};
  if (builder_.window_event) builder_.window_event(*this, ev);
  if (ev.prevent_close) return true;
  {
    std::lock_guard lk(state_mu_);
    windows_.erase(std::string(label));
  }
  // Sent after the record is erased, so a handler looking up this label finds no window unless one
  // was created anew in between.
  WindowEvent destroyed{std::string(label), WindowEventKind::Destroyed};
  if (builder_.window_event) builder_.window_event(*this, destroyed);
  return true;
}

// Returns a copy, a snapshot that later changes do not reach.
std::optional<WindowState> Shell::window(std::string_view label) const {
  std::lock_guard lk(state_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Shell::window_labels() const {
  std::lock_guard lk(state_mu_);
  std::vector<std::string> out;
  for (auto& [k, v] : windows_) out.push_back(k);
  return out;
}

support::Status Shell::set_tray(TrayIcon icon) {
  std::lock_guard lk(state_mu_);
  // An icon with the same id is replaced as a whole, menu included.
  trays_[icon.id] = std::move(icon);
  return {};
}

bool Shell::remove_tray(std::string_view id) {
  std::lock_guard lk(state_mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return false;
  trays_.erase(it);
  return true;
}

std::optional<TrayIcon> Shell::tray(std::string_view id) const {
  std::lock_guard lk(state_mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

// The check and the queueing share one lock with `finish_setup`, so a call is either queued before
// the final empty check there or sees `set_up_` as true; none is left behind in `held_`.
void Shell::invoke(Invocation inv) {
  {
    // Calls can arrive as soon as the front end can reach the shell; until the set-up function
    // has finished (database ready), they wait here and are delivered in order afterwards.
    std::lock_guard lk(setup_mu_);
    if (!set_up_) {
      // Held calls are delivered by the set-up thread, which must not run their bodies itself.
      inv.caller_waits = false;
      held_.push_back(std::move(inv));
      return;
    }
  }
  dispatch(std::move(inv));
}

void Shell::finish_setup(const support::Status& st) {
  // Calls that arrive while the held ones are delivered queue behind them, so order is kept.
  for (;;) {
    std::vector<Invocation> held;
    {
      std::lock_guard lk(setup_mu_);
      if (held_.empty()) {
        // Set only once the queue is found empty under the lock. Setting it earlier would let a
        // new call overtake held ones.
        set_up_ = true;
        return;
      }
      // The batch is swapped out and handled unlocked, because a command body may itself call
      // `invoke`; that call lands in `held_` and is taken in the next round.
      held.swap(held_);
    }
    for (auto& inv : held) {
      if (st.ok()) dispatch(std::move(inv));
      else if (inv.respond) inv.respond(false, json_quote("set-up callback failed: " + st.error()));
    }
  }
}

void Shell::tray_menu_event(std::string_view tray_id, std::string_view item_id) {
  auto icon = tray(tray_id);
  if (!icon || !builder_.tray_menu) return;
  bool known = false;
  // The entry must be in the icon's current menu, so a choice from a menu since replaced is
  // dropped if its id is gone.
  for (const auto& [id, text] : icon->menu) known = known || id == item_id;
  if (!known) return;
  // The ids are copied into strings because the closure may run after the caller's views have
  // expired.
  run_on_main_thread([this, t = std::string(tray_id), i = std::string(item_id)] { builder_.tray_menu(*this, t, i); });
}

// The window plugin of this shell: windows are state, so its operations read and change it. The
// window is the caller's, or the one named by "label" for a caller that is no window.
bool Shell::window_plugin(Invocation& inv) {
  // Parsing is told not to throw: a malformed body yields a discarded value for which
  // `is_object()` is false, so it acts like a call without arguments.
  auto args = nlohmann::json::parse(inv.body, nullptr, false);
  std::string label = inv.window.value_or("");
  if (label.empty() && args.is_object() && args.contains("label") && args["label"].is_string())
    label = args["label"].get<std::string>();
  const std::string& cmd = inv.command;
  // The state queries below answer from this copy. The lock is not held here, since the operations
  // called below take it themselves.
  auto state = window(label);
  if (!state) {
    inv.respond(false, json_quote("window not found: " + label));
    return true;
  }
  // Commands that return no value answer with the JSON text "null".
  nlohmann::json out = nullptr;
  if (cmd == "show") {
    show_window(label);
  } else if (cmd == "hide") {
    hide_window(label);
  } else if (cmd == "set_focus") {
    focus_window(label);
  } else if (cmd == "unminimize") {
    unminimize_window(label);
  } else if (cmd == "set_title") {
    std::string title = args.is_object() && args.contains("value") && args["value"].is_string()
                            ? args["value"].get<std::string>()
                            : std::string();
    std::lock_guard lk(state_mu_);
    // Looked up again because the window may have been closed since the snapshot. A missing or
    // non-string "value" sets an empty title.
    if (auto it = windows_.find(label); it != windows_.end()) it->second.spec.title = std::move(title);
  } else if (cmd == "is_visible") {
    out = state->visible;
  } else if (cmd == "is_minimized") {
    out = state->minimized;
  } else if (cmd == "is_focused") {
    out = state->focused;
  } else if (cmd == "title") {
    out = state->spec.title;
  } else if (cmd == "inner_size") {
    // A minimised window has no inner area.
    out = {{"width", state->minimized ? 0 : state->spec.width}, {"height", state->minimized ? 0 : state->spec.height}};
  } else {
    return false;
  }
  inv.respond(true, out.dump());
  return true;
}

void Shell::dispatch(Invocation inv) {
  inv.app = this;
  // The responder and the full name are copied first, because a handler may move the invocation's
  // contents away and the rejections below still need both.
  auto respond = inv.respond;
  const std::string name = inv.command;
  bool handled = false;
  constexpr std::string_view kPlugin = "plugin:";
  if (std::string_view(name).substr(0, kPlugin.size()) == kPlugin) {
    if (inv.window && context_.plugin_grants) {
      // Grants are keyed by the full command, such as "plugin:window|show", and hold the window
      // labels allowed to call it. A command absent from the map is refused to every window.
      auto g = context_.plugin_grants->find(name);
      const bool granted = g != context_.plugin_grants->end() &&
                           std::find(g->second.begin(), g->second.end(), *inv.window) != g->second.end();
      if (!granted) {
        if (respond) respond(false, json_quote("Command " + name + " not allowed by ACL"));
        return;
      }
    }
    // `rest` views the local `name`, not `inv.command`, so it stays valid when `inv.command` is
    // overwritten below. For "plugin:window|show" it is "window|show", `bar` is 6 and the handler
    // sees the command "show".
    std::string_view rest = std::string_view(name).substr(kPlugin.size());
    size_t bar = rest.find('|');
    if (bar != std::string_view::npos) {
      auto it = builder_.plugins.find(rest.substr(0, bar));
      if (it != builder_.plugins.end() && it->second) {
        inv.command = std::string(rest.substr(bar + 1));
        // A registered plugin called "window" replaces the built-in one entirely: if it returns
        // false, the call is rejected as not found and `window_plugin` is not tried.
        handled = it->second(inv);
      } else if (rest.substr(0, bar) == "window") {
        inv.command = std::string(rest.substr(bar + 1));
        handled = window_plugin(inv);
      }
    }
  } else if (builder_.invoke) {
    handled = builder_.invoke(inv);
  }
  if (!handled && respond) respond(false, json_quote("Command " + name + " not found"));
}

std::unique_ptr<AutostartBackend> Shell::autostart() {
  if (builder_.make_autostart_backend) return builder_.make_autostart_backend();
  if (builder_.autostart_name.empty()) return nullptr;
  // The executable's path, or the bare program name when it cannot be read.
  auto exe = current_exe();
  return make_autostart(builder_.autostart_name, builder_.autostart_args,
                        exe ? *exe : std::filesystem::path("vornix"));
}

std::shared_ptr<void> Shell::managed(std::string_view kind) const {
  {
    std::lock_guard lk(managed_mu_);
    // Services added after the build hide a builder entry of the same kind.
    if (auto it = services_.find(kind); it != services_.end()) return it->second;
  }
  auto it = builder_.managed.find(kind);
  return it == builder_.managed.end() ? nullptr : it->second;
}

void Shell::manage(std::string kind, std::shared_ptr<void> state) {
  std::lock_guard lk(managed_mu_);
  auto [it, added] = services_.insert_or_assign(std::move(kind), std::move(state));
  // Replacing an entry keeps its original place in the release order; only a new kind is appended.
  if (added) service_order_.push_back(it->first);
}

bool Shell::manage_if_absent(std::string kind, std::shared_ptr<void> state) {
  std::lock_guard lk(managed_mu_);
  // The builder's entries count as held too, although they live in another map.
  if (builder_.managed.count(kind) != 0) return false;
  auto [it, added] = services_.emplace(std::move(kind), std::move(state));
  if (added) service_order_.push_back(it->first);
  return added;
}

// Services registered as A, B, C are released as C, B, A. The lock is taken anew for each one, so
// a service registered during the release is dropped as well. Only the shell's reference goes; an
// object still shared elsewhere lives on.
void Shell::release_services() {
  for (;;) {
    std::shared_ptr<void> last;
    {
      std::lock_guard lk(managed_mu_);
      if (service_order_.empty()) break;
      auto it = services_.find(service_order_.back());
      service_order_.pop_back();
      if (it == services_.end()) continue;
      last = std::move(it->second);
      services_.erase(it);
    }
    // Outside the lock: a destructor that joins its threads may let them look up other services.
    last.reset();
  }
}

void Shell::forward_second_launch(const std::vector<std::string>& args, const std::string& cwd) {
  if (builder_.second_launch) builder_.second_launch(args, cwd);
}

int Shell::run(const std::function<void(Shell&, RunEvent&)>& on_run_event) {
  {
    std::lock_guard lk(loop_mu_);
    // Stored as well as used locally, because `request_exit` needs the handler from a closure.
    on_run_event_ = on_run_event;
    loop_running_ = true;
  }
  if (builder_.setup_fn) {
    support::Status st;
    try {
      st = builder_.setup_fn(*this);
    } catch (...) {
      // Held calls are answered before the exception leaves, so that callers waiting for them are
      // not left blocked.
      finish_setup(support::err("the set-up function threw"));
      throw;
    }
    finish_setup(st);
    // A failed set-up cannot be recovered from: it becomes a panic carrying the error text.
    if (!st.ok()) throw std::runtime_error("set-up callback failed: " + st.error());
  }
  RunEvent ready{RunEventKind::Ready};
  if (on_run_event) on_run_event(*this, ready);
  for (;;) {
    // Closures posted before or during set-up run here for the first time, after Ready. One posted
    // between this drain and the lock below is not missed, because the wait checks the queue
    // before sleeping.
    run_closures();
    std::unique_lock lk(loop_mu_);
    if (stop_) break;
    // No timed naps: a stop and every closure notify the loop.
    loop_cv_.wait(lk, [&] { return stop_ || !closures_.empty(); });
    if (stop_) break;
  }
  // Closures still queued when the stop was seen run before the Exit event is reported.
  run_closures();
  int code;
  {
    std::lock_guard lk(loop_mu_);
    code = exit_code_;
  }
  RunEvent exit_ev{RunEventKind::Exit, code};
  if (on_run_event) on_run_event(*this, exit_ev);
  std::lock_guard lk(loop_mu_);
  loop_running_ = false;
  return code;
}

void Shell::run_closures() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(loop_mu_);
      if (closures_.empty()) return;
      fn = std::move(closures_.front());
      closures_.pop_front();
    }
    // Runs unlocked, so a closure may post others; those are run in this same drain. A stop
    // requested by a closure does not cut the drain short.
    fn();
  }
}

void Shell::run_on_main_thread(std::function<void()> fn) {
  {
    std::lock_guard lk(loop_mu_);
    closures_.push_back(std::move(fn));
  }
  loop_cv_.notify_all();
}

void Shell::request_exit(int code) {
  // Posted rather than run directly, so the handler is called on the loop's thread whichever
  // thread asks. The exit waits its turn behind closures already queued.
  run_on_main_thread([this, code] {
    RunEvent ev{RunEventKind::ExitRequested, code};
    std::function<void(Shell&, RunEvent&)> h;
    {
      std::lock_guard lk(loop_mu_);
      // Copied so that the handler runs without `loop_mu_`, which posting a closure or stopping
      // the loop would need.
      h = on_run_event_;
    }
    if (h) h(*this, ev);
    if (!ev.prevent_exit) stop_loop(code);
  });
}

void Shell::stop_loop(int code) {
  {
    std::lock_guard lk(loop_mu_);
    stop_ = true;
    // If several stops arrive before the loop ends, the last code is the one returned.
    exit_code_ = code;
  }
  loop_cv_.notify_all();
}

bool Shell::loop_running() const {
  std::lock_guard lk(loop_mu_);
  return loop_running_;
}

}  // namespace tessaro_lib::platform
