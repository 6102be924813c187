#include "commands/desktop_cmds.h"

#include "commands/dispatch.h"
#include "database/database.h"
#include "global_shortcut/global_shortcut.h"
#include "sys/cursor/cursor.h"
#include "tray/tray.h"

namespace tessaro_lib::commands::desktop_cmds {
namespace {

Answer status_answer(const global_shortcut::Status& s) {
  Answer a;
  a["enabled"] = s.enabled;
  a["shortcut"] = s.shortcut;
  a["defaultShortcut"] = global_shortcut::kDefaultShortcut;
  a["status"] = s.status ? Answer(*s.status) : Answer(nullptr);
  return a;
}

Answer or_null(const std::optional<std::string>& s) { return s ? Answer(*s) : Answer(nullptr); }

// The shortcut's state; a program built without it answers as one without the facility.
std::shared_ptr<global_shortcut::ShortcutService> shortcut_of(Call& c) {
  if (auto s = c.app().service<global_shortcut::ShortcutService>()) return s;
  c.app().manage_if_absent(global_shortcut::ShortcutService::kManagedKind,
                           std::make_shared<global_shortcut::ShortcutService>());
  return c.app().service<global_shortcut::ShortcutService>();
}

std::shared_ptr<sys::cursor::DragHistory> history_of(Call& c) {
  if (auto h = c.app().service<sys::cursor::DragHistory>()) return h;
  c.app().manage_if_absent(sys::cursor::DragHistory::kManagedKind, std::make_shared<sys::cursor::DragHistory>());
  return c.app().service<sys::cursor::DragHistory>();
}

}  // namespace

support::Status bind_desktop_commands() {
  VX_TRY(bind_sync("show_main_window", [](Call& c) -> support::Result<Answer> {
    (void)tray::restore_main_window(c.app());
    return Answer(nullptr);
  }));
  VX_TRY(bind_sync("hide_to_tray", [](Call& c) -> support::Result<Answer> {
    tray::hide_main_window(c.app());
    return Answer(nullptr);
  }));
  VX_TRY(bind_sync("renderer_ready_for_tray_actions", [](Call& c) -> support::Result<Answer> {
    Answer out = Answer::array();
    for (auto a : tray::pending_actions(c.app())->take_when_ready()) out.push_back(std::string(tray::action_id(a)));
    return out;
  }));
  VX_TRY(bind_sync("get_global_wake_shortcut_status", [](Call& c) -> support::Result<Answer> {
    return status_answer(global_shortcut::current_status(*shortcut_of(c)));
  }));
  VX_TRY(bind_sync("update_global_wake_shortcut", [](Call& c) -> support::Result<Answer> {
    auto conn = database::get_connection();
    if (!conn.ok()) return support::err("GLOBAL_SHORTCUT_PERSIST_FAILED");
    VX_TRY_ASSIGN(auto status, global_shortcut::apply_shortcut_change(*shortcut_of(c), conn.value().get(),
                                                                    c.get_bool("enabled"), c.get_string("shortcut")));
    return status_answer(status);
  }));
  VX_TRY(bind_sync("start_drag_sampling", [](Call& c) -> support::Result<Answer> {
    auto provider = std::static_pointer_cast<platform::CursorProvider>(c.state(kCursorProviderKind));
    if (!provider) return c.not_available();
    sys::cursor::start_drag_sampling(std::move(provider), history_of(c));
    return Answer(nullptr);
  }));
  VX_TRY(bind_sync("end_drag_and_resolve_target", [](Call& c) -> support::Result<Answer> {
    const auto t = sys::cursor::resolve_target(*history_of(c));
    Answer a;
    a["target_app_name"] = or_null(t.app_name);
    a["target_app_path"] = or_null(t.app_path);
    a["target_window_title"] = or_null(t.window_title);
    return a;
  }));
  return {};
}

}  // namespace tessaro_lib::commands::desktop_cmds
