// The bodies of the desktop commands: the main window and tray (show_main_window, hide_to_tray,
// renderer_ready_for_tray_actions), the wake shortcut (get_global_wake_shortcut_status,
// update_global_wake_shortcut) and drag sampling (start_drag_sampling, end_drag_and_resolve_target).
#pragma once

#include "support/result.h"

namespace tessaro_lib::commands::desktop_cmds {

support::Status bind_desktop_commands();

}  // namespace tessaro_lib::commands::desktop_cmds
