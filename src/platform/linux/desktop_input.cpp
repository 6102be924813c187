/*
 * Serves global keyboard shortcuts and pointer queries from an X server, each object on a display
 * connection of its own that it closes when destroyed. For shortcuts, text is parsed into
 * modifiers and a keysym, grabbed on the root window, and matched again by keycode when a
 * background thread reads the key press and calls the handler. Pointer queries run on the caller's
 * thread and go from a screen point to the top-level frame, then to the client window inside it,
 * its title and its process. Without a display, shortcuts return an error, while the cursor
 * provider falls back to one that gives empty answers.
 */
#include "platform/desktop_input.h"
#include "platform/linux/hotkeys.h"

#include <X11/X.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib names its return type Status, as the program names its own result.
#undef Status
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaro_lib::platform {
namespace {

// X reports a refused grab asynchronously; the handler notes it for the caller that syncs.
std::atomic<int> g_last_x_error{0};
// Replaces Xlib's default handler, which would end the process on a refused grab. Only the last
// error code is kept, so the caller clears it before its requests.
int on_x_error(Display*, XErrorEvent* e) {
  g_last_x_error.store(e->error_code);
  return 0;
}

struct Combo {
  unsigned int modifiers = 0;
  KeySym key = NoSymbol;
};

// "Control+Shift+K" → modifiers and key; none when a part is unknown.
std::optional<Combo> parse_combo(const std::string& text) {
  Combo c;
  size_t start = 0;
  std::vector<std::string> parts;
  // Using <= lets a trailing plus yield an empty last part: "Control+" splits into "Control" and
  // "", and the empty key name is then refused as NoSymbol.
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  // A key with no modifier is refused, so a shortcut cannot take a plain key from every other
  // program.
  if (parts.size() < 2) return std::nullopt;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto& m = parts[i];
    if (m == "Control") c.modifiers |= ControlMask;
    else if (m == "Alt") c.modifiers |= Mod1Mask;
    else if (m == "Shift") c.modifiers |= ShiftMask;
    else if (m == "Super") c.modifiers |= Mod4Mask;
    else return std::nullopt;
  }
  std::string key = parts.back();
  // Single letters are lowered because Shift is carried by the mask, not by the keysym:
  // "Control+Shift+K" becomes ControlMask | ShiftMask with keysym "k". Longer names such as "F5"
  // go to Xlib as written, and case matters there.
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0])))
    key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
  c.key = XStringToKeysym(key.c_str());
  if (c.key == NoSymbol) return std::nullopt;
  return c;
}

// Owns the display and one thread that reads its events. mu_ guards grabs_ and is held around the
// Xlib calls made for registering, unregistering and draining events. The handler runs on that
// thread, so a slow one delays later presses.
class X11Hotkeys final : public GlobalHotkeys {
 public:
  X11Hotkeys(Display* d, std::function<void(const std::string&)> on_press) : d_(d), on_press_(std::move(on_press)) {
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    // Started in the constructor body, when every member is initialised, including those declared
    // after thread_.
    thread_ = std::thread([this] { loop(); });
  }
  ~X11Hotkeys() override {
    // The order matters: the flag is set before the byte that wakes poll, and the thread is joined
    // before the display and pipe it uses are closed. With no pipe, the thread sees the flag when
    // its poll times out, within about half a second.
    stop_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    XCloseDisplay(d_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  support::Status register_shortcut(const std::string& shortcut) override {
    auto combo = parse_combo(shortcut);
    if (!combo) return support::err("unknown key in shortcut " + shortcut);
    std::lock_guard lk(mu_);
    if (grabs_.count(shortcut)) return support::err("HotKey already registered: " + shortcut);
    const KeyCode code = XKeysymToKeycode(d_, combo->key);
    if (code == 0) return support::err("key not on this keyboard: " + shortcut);
    // The error handler is shared by the whole process, so it is swapped in just for these grabs.
    // XSync waits until the server has handled them, which brings any error in before the old
    // handler returns and the code is checked.
    g_last_x_error.store(0);
    auto* previous = XSetErrorHandler(on_x_error);
    for (unsigned int extra : kLockVariants) XGrabKey(d_, code, combo->modifiers | extra, root(), True, GrabModeAsync, GrabModeAsync);
    XSync(d_, False);
    XSetErrorHandler(previous);
    if (g_last_x_error.load() == BadAccess) {
      // Some of the four variants may have been granted before another was refused; all are
      // released so that a failed registration keeps no part of the shortcut.
      for (unsigned int extra : kLockVariants) XUngrabKey(d_, code, combo->modifiers | extra, root());
      XSync(d_, False);
      return support::err("HotKey already registered by another program: " + shortcut);
    }
    if (g_last_x_error.load() != 0) return support::err("X error " + std::to_string(g_last_x_error.load()) + " grabbing " + shortcut);
    grabs_[shortcut] = {code, combo->modifiers};
    return {};
  }

  support::Status unregister_shortcut(const std::string& shortcut) override {
    std::lock_guard lk(mu_);
    auto it = grabs_.find(shortcut);
    if (it == grabs_.end()) return support::err("HotKey not registered: " + shortcut);
    for (unsigned int extra : kLockVariants) XUngrabKey(d_, it->second.first, it->second.second | extra, root());
    XSync(d_, False);
    grabs_.erase(it);
    return {};
  }

  bool is_registered(const std::string& shortcut) const override {
    std::lock_guard lk(mu_);
    return grabs_.count(shortcut) > 0;
  }

 private:
  // Caps Lock and Num Lock must not defeat the grab.
  static constexpr unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

  Window root() const { return DefaultRootWindow(d_); }

  void loop() {
    const int xfd = ConnectionNumber(d_);
    while (!stop_) {
      std::string pressed;
      {
        std::lock_guard lk(mu_);
        while (XPending(d_) > 0) {
          XEvent ev;
          XNextEvent(d_, &ev);
          if (ev.type != KeyPress) continue;
          // Drops the lock bits, since grabs_ stores the modifiers without them: Control+K pressed
          // with Caps Lock on arrives as ControlMask | LockMask and still equals the stored
          // ControlMask.
          const unsigned int mods = ev.xkey.state & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask);
          for (const auto& [name, grab] : grabs_)
            if (grab.first == ev.xkey.keycode && grab.second == mods) pressed = name;
        }
      }
      // Called after mu_ is released, so the handler may itself register or unregister shortcuts
      // without deadlock.
      if (!pressed.empty() && on_press_) on_press_(pressed);
      // XSync on another thread can move a key press from the socket into Xlib's queue, where poll
      // does not see it. The 500 ms limit makes the loop look at that queue again.
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, wake_[0] >= 0 ? 2 : 1, 500);
    }
  }

  Display* d_;
  std::function<void(const std::string&)> on_press_;
  mutable std::mutex mu_;
  // Keyed by the shortcut text as registered, which is also what the handler receives; the value
  // is the keycode and the modifiers without lock bits.
  std::map<std::string, std::pair<KeyCode, unsigned int>> grabs_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
};

std::string window_text_property(Display* d, Window w, Atom prop, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 16384 bytes are read and a longer text is cut. A
  // property of another type comes back with no items and gives an empty string.
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, type, &actual, &format, &n, &after, &data) != Success || !data)
    return {};
  std::string out(reinterpret_cast<char*>(data), n);
  XFree(data);
  return out;
}

long window_pid(Display* d, Window w) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return 0;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &actual, &format, &n, &after, &data) != Success ||
      !data)
    return 0;
  // Xlib hands format 32 data over as an array of long, even where long is 64 bits, hence the
  // cast. Zero stands for an unknown pid.
  long pid = n == 1 && format == 32 ? static_cast<long>(*reinterpret_cast<unsigned long*>(data)) : 0;
  XFree(data);
  return pid;
}

// The client window a top-level frame holds: the first window, depth first, that carries WM_STATE.
Window client_of(Display* d, Window w, int depth = 0) {
  const Atom wm_state = XInternAtom(d, "WM_STATE", True);
  if (wm_state == None) return w;
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for zero length because only the property's presence matters: a missing one leaves actual
  // as None.
  if (XGetWindowProperty(d, w, wm_state, 0, 0, False, AnyPropertyType, &actual, &format, &n, &after, &data) == Success) {
    if (data) XFree(data);
    if (actual != None) return w;
  }
  // Bounds the search: children are visited from depths 0 to 4, so windows at depth 5 are still
  // tested but not opened further.
  if (depth > 4) return 0;
  Window root_ret = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root_ret, &parent, &children, &count)) {
    // XQueryTree lists children from bottom to top, so counting down tries the topmost first.
    for (unsigned int i = count; i-- > 0 && !found;) found = client_of(d, children[i], depth + 1);
    if (children) XFree(children);
  }
  return found;
}

class X11Cursor final : public CursorProvider {
 public:
  explicit X11Cursor(Display* d) : d_(d) {}
  ~X11Cursor() override { XCloseDisplay(d_); }

  ScreenPoint cursor_position() override {
    std::lock_guard lk(mu_);
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d_, DefaultRootWindow(d_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return {};
    return {rx, ry};
  }

  std::optional<WindowAtPoint> window_at_point(ScreenPoint p) override {
    std::lock_guard lk(mu_);
    Window root = DefaultRootWindow(d_), child = 0;
    int x = 0, y = 0;
    // Translating from the root to itself leaves the point unchanged; the call is made for child,
    // the top-level window under the point. Zero means bare desktop.
    if (!XTranslateCoordinates(d_, root, root, p.x, p.y, &x, &y, &child) || child == 0) return std::nullopt;
    Window client = client_of(d_, child);
    // With no WM_STATE found below, the frame itself is described.
    if (client == 0) client = child;
    WindowAtPoint w;
    w.window = static_cast<std::uint64_t>(client);
    const Atom net_name = XInternAtom(d_, "_NET_WM_NAME", True);
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", True);
    if (net_name != None && utf8 != None) w.title = window_text_property(d_, client, net_name, utf8);
    // Older clients set only WM_NAME, so it is the fallback for a missing or empty UTF-8 title.
    if (w.title.empty()) w.title = window_text_property(d_, client, XA_WM_NAME, XA_STRING);
    if (long pid = window_pid(d_, client); pid > 0) {
      std::error_code ec;
      // The link may be unreadable, as for another user's process, or the process gone; the error
      // code form avoids a throw and leaves path and name empty.
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (!ec) {
        w.image_path = exe.string();
        w.process_name = exe.filename().string();
      }
    }
    return w;
  }

  // No idle time is measured here; the answer is always 0.
  std::uint32_t idle_milliseconds() override { return 0; }

 private:
  std::mutex mu_;
  Display* d_;
};

struct NoDisplayCursor final : CursorProvider {
  ScreenPoint cursor_position() override { return {}; }
  std::optional<WindowAtPoint> window_at_point(ScreenPoint) override { return std::nullopt; }
  std::uint32_t idle_milliseconds() override { return 0; }
};

Display* open_display() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  static std::once_flag threads;
  // XInitThreads has to come before other Xlib calls on these displays, as the hotkey connection
  // is used from several threads; call_once covers simultaneous first callers.
  std::call_once(threads, [] { XInitThreads(); });
  return XOpenDisplay(name);
}

}  // namespace

support::Result<std::shared_ptr<GlobalHotkeys>> make_x11_hotkeys(std::function<void(const std::string&)> on_press) {
  const char* name = std::getenv("DISPLAY");
  // Checked ahead of open_display so that an unset variable and an unreachable server give
  // different messages, and so that name is not null when appended below.
  if (!name || !*name) return support::err("global shortcuts are unsupported: no X display (DISPLAY is not set)");
  Display* d = open_display();
  if (!d) return support::err(std::string("global shortcuts are unsupported: cannot open X display ") + name);
  return std::shared_ptr<GlobalHotkeys>(std::make_shared<X11Hotkeys>(d, std::move(on_press)));
}

std::shared_ptr<CursorProvider> make_cursor_provider() {
  if (Display* d = open_display()) return std::make_shared<X11Cursor>(d);
  return std::make_shared<NoDisplayCursor>();
}

}  // namespace tessaro_lib::platform
