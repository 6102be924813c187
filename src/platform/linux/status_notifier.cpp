// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu, registered with the
// org.kde.StatusNotifierWatcher of the session bus and registered again whenever a watcher
// appears (a panel restarting brings a new one).
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "platform/linux/session_bus.h"
#include "platform/tray_host.h"
#include "support/log.h"

namespace tessaro_lib::platform {
namespace {

constexpr const char* kTarget = "tessaro_lib::platform::tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// One answer of the watcher or the bus; the tray monitor repeats what fails.
constexpr int kCallTimeoutMs = 500;
// The freedesktop icon theme name every theme carries: the product ships no icon of its own.
constexpr const char* kIconName = "system-search";

constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="u" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
</node>)xml";

class StatusNotifierHost final : public TrayHost {
 public:
  explicit StatusNotifierHost(TrayClick on_click)
      : on_click_(std::move(on_click)), bus_(linux_bus::SessionBus::start("tray-dbus")),
        name_(fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid())) {}

  ~StatusNotifierHost() override {
    auto conn = bus_->connection(std::chrono::milliseconds(0));
    if (conn.ok()) {
      bus_->run_sync(
          [this, c = *conn] {
            if (watch_) g_bus_unwatch_name(watch_);
            for (guint id : objects_) g_dbus_connection_unregister_object(c, id);
            watch_ = 0;
            objects_.clear();
          },
          std::chrono::milliseconds(kCallTimeoutMs));
    }
    if (info_) g_dbus_node_info_unref(info_);
    // The bus thread ends before the members its callbacks use.
    bus_.reset();
  }

  support::Status show(const TrayIcon& icon) override {
    bool changed_text = false, back = false;
    {
      std::lock_guard lk(mu_);
      changed_text = icon_ && (icon_->tooltip != icon.tooltip || icon_->menu != icon.menu);
      back = !icon_;
      icon_ = icon;
      if (changed_text) ++revision_;
    }
    auto conn = bus_->connection(std::chrono::milliseconds(kCallTimeoutMs));
    if (!conn.ok()) return support::err(conn.error());
    if (!exported_.load()) {
      registering_.store(true);
      auto st = export_objects(*conn);
      if (st.ok()) st = reregister();
      registering_.store(false);
      return st;
    } else if (back) {
      emit(*conn, kItemPath, "org.kde.StatusNotifierItem", "NewStatus", g_variant_new("(s)", "Active"));
    } else if (changed_text) {
      emit(*conn, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
      emit(*conn, kItemPath, "org.kde.StatusNotifierItem", "NewTitle", nullptr);
      emit(*conn, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", revision(), 0));
    }
    if (registered_.load()) return {};
    return reregister();
  }

  bool registered() const override { return registered_.load(); }

  support::Status reregister() override {
    if (!exported_.load()) {
      std::optional<TrayIcon> icon;
      {
        std::lock_guard lk(mu_);
        icon = icon_;
      }
      if (!icon) return support::err("the tray icon is not on the session bus");
      return show(*icon);
    }
    auto r = bus_->call(kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                        g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE_UNIT, kCallTimeoutMs);
    if (!r.ok()) {
      registered_.store(false);
      return support::err("no StatusNotifierWatcher took the icon: " + r.error());
    }
    registered_.store(true);
    return {};
  }

  void remove() override {
    {
      std::lock_guard lk(mu_);
      icon_.reset();
    }
    // Without a title and menu the item reads as passive: the panel hides it.
    if (auto conn = bus_->connection(std::chrono::milliseconds(0)); conn.ok() && exported_.load())
      emit(*conn, kItemPath, "org.kde.StatusNotifierItem", "NewStatus", g_variant_new("(s)", "Passive"));
  }

 private:
  guint32 revision() {
    std::lock_guard lk(mu_);
    return revision_;
  }

  static void emit(GDBusConnection* c, const char* path, const char* iface, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(c, nullptr, path, iface, signal, args, nullptr);
  }

  // Objects, the item's name and the watch of the watcher, all made on the bus thread so their
  // callbacks run there.
  support::Status export_objects(GDBusConnection* c) {
    auto result = std::make_shared<std::string>("the bus thread did not answer");
    auto self = this;
    const bool ran = bus_->run_sync(
        [self, c, result] {
          if (self->exported_.load()) return result->clear();
          GError* e = nullptr;
          if (!self->info_) self->info_ = g_dbus_node_info_new_for_xml(kIntrospection, &e);
          if (!self->info_) return void(*result = linux_bus::error_text(e));
          static const GDBusInterfaceVTable kVtable = {&StatusNotifierHost::on_method, &StatusNotifierHost::on_property,
                                                       nullptr, {}};
          for (auto [path, index] : {std::pair{kItemPath, 0}, std::pair{kMenuPath, 1}}) {
            guint id = g_dbus_connection_register_object(c, path, self->info_->interfaces[index], &kVtable, self, nullptr, &e);
            if (id == 0) return void(*result = linux_bus::error_text(e));
            self->objects_.push_back(id);
          }
          self->watch_ = g_bus_watch_name_on_connection(c, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                        &StatusNotifierHost::on_watcher_appeared,
                                                        &StatusNotifierHost::on_watcher_vanished, self, nullptr);
          self->exported_.store(true);
          result->clear();
        },
        std::chrono::milliseconds(kCallTimeoutMs));
    if (!ran) return support::err("the tray's bus thread did not answer");
    if (!result->empty()) return support::err("cannot export the tray icon: " + *result);
    // The item's own name; a failure leaves the unique name, which watchers take as well.
    auto owned = bus_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                            g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"), kCallTimeoutMs);
    if (!owned.ok()) VX_DEBUG(kTarget, "[TRAY] Could not own {}: {}", name_, owned.error());
    return {};
  }

  static void on_watcher_appeared(GDBusConnection* c, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierHost*>(data);
    {
      std::lock_guard lk(self->mu_);
      if (!self->icon_) return;
    }
    // The watch reports a watcher that is there already: the icon registered itself with it.
    if (self->registered_.load() || self->registering_.load()) return;
    // Asynchronous: the watcher may read the item's properties before it answers.
    g_dbus_connection_call(
        c, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", g_variant_new("(s)", self->name_.c_str()),
        G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer d) {
          GError* e = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
          auto* host = static_cast<StatusNotifierHost*>(d);
          if (reply) {
            g_variant_unref(reply);
            host->registered_.store(true);
            VX_INFO(kTarget, "[TRAY] Registered with the StatusNotifierWatcher");
          } else {
            VX_DEBUG(kTarget, "[TRAY] The StatusNotifierWatcher refused the icon: {}", linux_bus::error_text(e));
          }
        },
        self);
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<StatusNotifierHost*>(data)->registered_.store(false);
  }

  // ---- the item and the menu ----
  // Menu entries are numbered from 1 in order; an entry without an id is a separator.
  static GVariant* menu_item(int id, const std::pair<std::string, std::string>& entry) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (entry.first.empty()) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(entry.second.c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    return g_variant_new("(ia{sv}av)", id, &props, &children);
  }

  GVariant* layout(int parent) {
    std::lock_guard lk(mu_);
    const auto& menu = icon_ ? icon_->menu : std::vector<std::pair<std::string, std::string>>{};
    if (parent > 0) {
      if (static_cast<size_t>(parent) > menu.size()) return nullptr;
      return g_variant_new("(u@(ia{sv}av))", revision_, menu_item(parent, menu[parent - 1]));
    }
    GVariantBuilder props, children;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    for (size_t i = 0; i < menu.size(); ++i)
      g_variant_builder_add(&children, "v", menu_item(static_cast<int>(i + 1), menu[i]));
    return g_variant_new("(u(ia{sv}av))", revision_, 0, &props, &children);
  }

  // The entry's id of menu item `id`; none for the root, a separator or an unknown number.
  std::optional<std::string> entry_of(int id) {
    std::lock_guard lk(mu_);
    if (!icon_ || id < 1 || static_cast<size_t>(id) > icon_->menu.size()) return std::nullopt;
    const auto& e = icon_->menu[id - 1];
    if (e.first.empty()) return std::nullopt;
    return e.first;
  }

  void clicked(const std::string& item) {
    std::string tray_id;
    {
      std::lock_guard lk(mu_);
      if (!icon_) return;
      tray_id = icon_->id;
    }
    if (on_click_) on_click_(tray_id, item);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<StatusNotifierHost*>(data);
    const std::string m = method;
    if (std::string_view(iface) == "org.kde.StatusNotifierItem") {
      // A primary click shows the window; the menu comes from the menu object.
      if (m == "Activate") self->clicked("show");
      return g_dbus_method_invocation_return_value(inv, nullptr);
    }
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
      if (GVariant* l = self->layout(parent)) return g_dbus_method_invocation_return_value(inv, l);
      return g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error.UnknownId", "no such menu item");
    }
    if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai^a&s)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      while (g_variant_iter_loop(ids, "i", &id)) {
        std::lock_guard lk(self->mu_);
        if (!self->icon_ || id < 1 || static_cast<size_t>(id) > self->icon_->menu.size()) continue;
        GVariant* item = menu_item(id, self->icon_->menu[id - 1]);
        GVariant* props = g_variant_get_child_value(item, 1);
        g_variant_builder_add(&out, "(i@a{sv})", id, props);
        g_variant_unref(props);
        g_variant_unref(g_variant_ref_sink(item));
      }
      g_variant_iter_free(ids);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &out));
    }
    if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      std::lock_guard lk(self->mu_);
      if (self->icon_ && id >= 1 && static_cast<size_t>(id) <= self->icon_->menu.size() &&
          std::string_view(name) == "label")
        return g_dbus_method_invocation_return_value(
            inv, g_variant_new("(v)", g_variant_new_string(self->icon_->menu[id - 1].second.c_str())));
      return g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error.UnknownProperty", "no such property");
    }
    if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      if (std::string_view(event) == "clicked")
        if (auto entry = self->entry_of(id)) self->clicked(*entry);
      return g_dbus_method_invocation_return_value(inv, nullptr);
    }
    if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* payload = nullptr;
      guint32 ts = 0;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &payload, &ts)) {
        auto entry = self->entry_of(id);
        if (!entry) g_variant_builder_add(&errors, "i", id);
        else if (std::string_view(event) == "clicked") self->clicked(*entry);
      }
      g_variant_iter_free(events);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
    }
    if (m == "AboutToShow") return g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    if (m == "AboutToShowGroup") {
      GVariantBuilder a, b;
      g_variant_builder_init(&a, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", &a, &b));
    }
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* property,
                               GError** error, gpointer data) {
    auto* self = static_cast<StatusNotifierHost*>(data);
    const std::string p = property;
    if (std::string_view(iface) == "com.canonical.dbusmenu") {
      if (p == "Version") return g_variant_new_uint32(3);
      if (p == "TextDirection") return g_variant_new_string("ltr");
      if (p == "Status") return g_variant_new_string("normal");
      if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    } else {
      std::lock_guard lk(self->mu_);
      const std::string tooltip = self->icon_ ? self->icon_->tooltip : "";
      if (p == "Category") return g_variant_new_string("ApplicationStatus");
      if (p == "Id") return g_variant_new_string("vornix");
      if (p == "Title") return g_variant_new_string(tooltip.c_str());
      if (p == "Status") return g_variant_new_string(self->icon_ ? "Active" : "Passive");
      if (p == "WindowId") return g_variant_new_uint32(0);
      if (p == "IconName") return g_variant_new_string(kIconName);
      if (p == "IconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
      if (p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
      if (p == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", kIconName, g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             tooltip.c_str(), "");
      }
      if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
      if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  TrayClick on_click_;
  std::shared_ptr<linux_bus::SessionBus> bus_;
  const std::string name_;
  std::mutex mu_;
  std::optional<TrayIcon> icon_;
  guint32 revision_ = 1;
  std::atomic<bool> exported_{false}, registered_{false}, registering_{false};
  // On the bus thread only.
  GDBusNodeInfo* info_ = nullptr;
  std::vector<guint> objects_;
  guint watch_ = 0;
};

}  // namespace

std::shared_ptr<TrayHost> make_status_notifier_host(TrayClick on_click) {
  return std::make_shared<StatusNotifierHost>(std::move(on_click));
}

}  // namespace tessaro_lib::platform
