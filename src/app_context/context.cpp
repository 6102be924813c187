#include "app_context/context.h"

#include <algorithm>
#include <memory>

namespace tessaro_lib::app_context {

const std::vector<std::string>& main_window_plugin_commands() {
  // What the main window's capability resolves to: the shell's default sets of the core and of
  // the autostart, dialog, drag, numeric-pairing and opener plugins, the window operations the
  // page uses, and reading files. Nothing of the global-shortcut plugin and no other fs command.
  static const std::vector<std::string> list = [] {
    struct Group {
      const char* plugin;
      std::vector<const char*> commands;
    };
    const std::vector<Group> groups = {
        {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
        {"autostart", {"disable", "enable", "is_enabled"}},
        {"dialog", {"message", "open", "save"}},
        {"drag", {"start_drag"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"fs", {"read_file", "read_text_file"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"}},
        {"numeric-pairing", {"approve", "cancel", "close_window", "open_window", "status"}},
        {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"}},
        {"resources", {"close"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                  "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "hide",
                    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                    "outer_position", "outer_size", "primary_monitor", "scale_factor", "set_focus", "set_title",
                    "show", "start_dragging", "theme", "title", "unminimize"}},
    };
    std::vector<std::string> out;
    for (const auto& g : groups)
      for (const char* c : g.commands) out.push_back(std::string("plugin:") + g.plugin + "|" + c);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return list;
}

platform::ShellContext build_application_context(const EmbeddedAssets* assets) {
  platform::ShellContext c;
  c.identifier = std::string(kIdentifier);
  c.product_name = std::string(kProductName);
  c.has_default_icon = true;  // the product logo (the front end's icon)
  if (assets) c.assets = std::make_shared<EmbeddedAssetProvider>(*assets);
  std::map<std::string, std::vector<std::string>, std::less<>> grants;
  for (const auto& cmd : main_window_plugin_commands()) grants[cmd] = {"main"};
  c.plugin_grants = std::move(grants);
  return c;
}

}  // namespace tessaro_lib::app_context
