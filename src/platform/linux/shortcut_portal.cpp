// The wake shortcut through the XDG desktop portal's GlobalShortcuts (Wayland and newer X11
// desktops): one session, whose bound shortcuts are replaced as a whole on every change, and its
// Activated signal as the press. Where the portal does not offer it, X11 key grabs.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/hotkeys.h"
#include "platform/linux/session_bus.h"
#include "support/log.h"

namespace tessaro_lib::platform {
namespace {

constexpr const char* kTarget = "tessaro_lib::platform::desktop_input";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
// Each portal step answers through a Request object; the binding may ask the user first.
constexpr int kCallTimeoutMs = 1000;
constexpr auto kResponseTimeout = std::chrono::seconds(3);

// "Control+Shift+K" as the portal names triggers (the XDG shortcuts form): "CTRL+SHIFT+k".
std::string portal_trigger(const std::string& shortcut) {
  std::string out;
  size_t start = 0;
  while (start <= shortcut.size()) {
    size_t plus = shortcut.find('+', start);
    std::string part = shortcut.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (plus == std::string::npos) {
      std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) { return std::tolower(c); });
    } else {
      part = part == "Control" ? "CTRL" : part == "Alt" ? "ALT" : part == "Shift" ? "SHIFT" : part == "Super" ? "LOGO" : part;
    }
    out += (out.empty() ? "" : "+") + part;
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return out;
}

class PortalHotkeys final : public GlobalHotkeys {
 public:
  PortalHotkeys(std::shared_ptr<linux_bus::SessionBus> bus, std::function<void(const std::string&)> on_press)
      : bus_(std::move(bus)), on_press_(std::move(on_press)) {}

  ~PortalHotkeys() override {
    auto conn = bus_->connection(std::chrono::milliseconds(0));
    if (conn.ok() && activated_)
      bus_->run_sync([c = *conn, id = activated_] { g_dbus_connection_signal_unsubscribe(c, id); },
                     std::chrono::milliseconds(kCallTimeoutMs));
    if (conn.ok() && !session_.empty())
      (void)bus_->call(kPortal, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr, kCallTimeoutMs);
    bus_.reset();  // its thread ends before the members the signal handler uses
  }

  support::Status open_session() {
    VX_TRY_ASSIGN(auto conn, bus_->connection(std::chrono::milliseconds(kCallTimeoutMs)));
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string("vornix"));
    VX_TRY_ASSIGN(auto results, request(conn, "CreateSession", [&](const std::string& token) {
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      return g_variant_new("(a{sv})", &options);
    }));
    const gchar* handle = nullptr;
    if (!g_variant_lookup(results.get(), "session_handle", "&s", &handle) &&
        !g_variant_lookup(results.get(), "session_handle", "&o", &handle))
      return support::err("global shortcuts are unsupported: the portal gave no session");
    session_ = handle;
    // Presses arrive on the bus thread.
    bus_->run_sync(
        [this, conn] {
          activated_ = g_dbus_connection_signal_subscribe(
              conn, nullptr, kShortcuts, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
              [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
                auto* self = static_cast<PortalHotkeys*>(data);
                if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
                const gchar* session = nullptr;
                const gchar* id = nullptr;
                g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
                std::string name;
                {
                  std::lock_guard lk(self->mu_);
                  if (self->session_ != session || !self->bound_.count(id)) return;
                  name = id;
                }
                if (self->on_press_) self->on_press_(name);
              },
              this, nullptr);
        },
        std::chrono::milliseconds(kCallTimeoutMs));
    return {};
  }

  support::Status register_shortcut(const std::string& shortcut) override {
    std::lock_guard lk(bind_mu_);
    std::set<std::string> next = bound();
    if (next.count(shortcut)) return support::err("HotKey already registered: " + shortcut);
    next.insert(shortcut);
    return bind(next, shortcut);
  }

  support::Status unregister_shortcut(const std::string& shortcut) override {
    std::lock_guard lk(bind_mu_);
    std::set<std::string> next = bound();
    if (!next.erase(shortcut)) return support::err("HotKey not registered: " + shortcut);
    return bind(next, "");
  }

  bool is_registered(const std::string& shortcut) const override {
    std::lock_guard lk(mu_);
    return bound_.count(shortcut) > 0;
  }

 private:
  std::set<std::string> bound() const {
    std::lock_guard lk(mu_);
    return bound_;
  }

  // Binds exactly `set`; `added` must come back bound.
  support::Status bind(const std::set<std::string>& set, const std::string& added) {
    VX_TRY_ASSIGN(auto conn, bus_->connection(std::chrono::milliseconds(kCallTimeoutMs)));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& s : set) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string("Show or hide Vornix"));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(portal_trigger(s).c_str()));
      g_variant_builder_add(&list, "(sa{sv})", s.c_str(), &props);
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    VX_TRY_ASSIGN(auto results, request(conn, "BindShortcuts", [&](const std::string& token) {
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      return g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &list, "", &options);
    }));
    if (!added.empty()) {
      GVariant* shortcuts = g_variant_lookup_value(results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
      bool found = false;
      if (shortcuts) {
        GVariantIter it;
        g_variant_iter_init(&it, shortcuts);
        const gchar* id = nullptr;
        GVariant* props = nullptr;
        while (g_variant_iter_loop(&it, "(&s@a{sv})", &id, &props)) found = found || added == id;
        g_variant_unref(shortcuts);
      }
      if (!found) return support::err("HotKey already registered: the desktop did not bind " + added);
    }
    std::lock_guard lk(mu_);
    bound_ = set;
    return {};
  }

  // One portal request: the call, then its Response signal (subscribed before the call, on the
  // bus thread), both time-bounded. The results on success.
  support::Result<linux_bus::Variant> request(GDBusConnection* conn, const char* method,
                                              const std::function<GVariant*(const std::string&)>& params) {
    const std::string token = fmt::format("vornix{}", ++tokens_);
    std::string sender = g_dbus_connection_get_unique_name(conn) ? g_dbus_connection_get_unique_name(conn) + 1 : "";
    std::replace(sender.begin(), sender.end(), '.', '_');
    const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
    struct Reply {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      guint32 code = 2;
      GVariant* results = nullptr;
      ~Reply() {
        if (results) g_variant_unref(results);
      }
    };
    auto reply = std::make_shared<Reply>();
    auto* held = new std::shared_ptr<Reply>(reply);
    // Captured by value: a bus thread that runs it late finds everything it needs.
    auto sub = std::make_shared<std::atomic<guint>>(0);
    bus_->run_sync(
        [conn, path, held, sub] {
          sub->store(g_dbus_connection_signal_subscribe(
              conn, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
              G_DBUS_SIGNAL_FLAGS_NONE,
              [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p, gpointer d) {
                auto& r = *static_cast<std::shared_ptr<Reply>*>(d);
                std::lock_guard lk(r->mu);
                if (r->done || !g_variant_is_of_type(p, G_VARIANT_TYPE("(ua{sv})"))) return;
                g_variant_get(p, "(u@a{sv})", &r->code, &r->results);
                r->done = true;
                r->cv.notify_all();
              },
              held, [](gpointer d) { delete static_cast<std::shared_ptr<Reply>*>(d); }));
        },
        std::chrono::milliseconds(kCallTimeoutMs));
    auto unsubscribe = [&] {
      bus_->run_sync(
          [conn, sub] {
            if (guint id = sub->exchange(0)) g_dbus_connection_signal_unsubscribe(conn, id);
          },
          std::chrono::milliseconds(kCallTimeoutMs));
    };
    auto called = bus_->call(kPortal, kPortalPath, kShortcuts, method, params(token), G_VARIANT_TYPE("(o)"), kCallTimeoutMs);
    if (!called.ok()) {
      unsubscribe();
      return support::err(fmt::format("the desktop portal refused {}: {}", method, called.error()));
    }
    std::unique_lock lk(reply->mu);
    const bool answered = reply->cv.wait_for(lk, kResponseTimeout, [&] { return reply->done; });
    lk.unlock();
    unsubscribe();
    if (!answered) return support::err(fmt::format("the desktop portal did not answer {} in time", method));
    GVariant* taken = nullptr;
    {
      std::lock_guard guard(reply->mu);
      taken = std::exchange(reply->results, nullptr);
    }
    linux_bus::Variant results(taken ? taken : g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    if (reply->code != 0)
      return support::err(fmt::format("the desktop portal declined {} (response {})", method, reply->code));
    return results;
  }

  std::shared_ptr<linux_bus::SessionBus> bus_;
  std::function<void(const std::string&)> on_press_;
  std::mutex bind_mu_;  // one change at a time
  mutable std::mutex mu_;
  std::set<std::string> bound_;
  std::string session_;
  guint activated_ = 0;
  std::atomic<int> tokens_{0};
};

}  // namespace

support::Result<std::shared_ptr<GlobalHotkeys>> make_portal_hotkeys(std::function<void(const std::string&)> on_press) {
  auto bus = linux_bus::SessionBus::start("shortcut-dbus");
  // The portal may be started by the bus on this first call.
  auto version = bus->call(kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"), kCallTimeoutMs, true);
  if (!version.ok()) return support::err("the desktop portal offers no GlobalShortcuts: " + version.error());
  auto hotkeys = std::make_shared<PortalHotkeys>(std::move(bus), std::move(on_press));
  VX_TRY(hotkeys->open_session());
  return std::shared_ptr<GlobalHotkeys>(hotkeys);
}

support::Result<std::shared_ptr<GlobalHotkeys>> make_global_hotkeys(std::function<void(const std::string&)> on_press) {
  auto portal = make_portal_hotkeys(on_press);
  if (portal.ok()) {
    VX_INFO(kTarget, "[GLOBAL_SHORTCUT] Using the desktop portal's GlobalShortcuts");
    return portal;
  }
  VX_DEBUG(kTarget, "[GLOBAL_SHORTCUT] {}; trying X11 key grabs", portal.error());
  return make_x11_hotkeys(std::move(on_press));
}

}  // namespace tessaro_lib::platform
