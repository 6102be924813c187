// The command list for terminal users (vornix-invoke --list): every command of the table and of
// the plugins, its arguments with their types, and whether this build binds a body to it.
#pragma once

#include <string>

namespace tessaro_lib::commands {

// One line per command, in table order:
//   <name> <sync|async> <body|no body[: waits for <subsystem>]>  <key>: <type>, ...
// Optional keys carry "?", arrays "[]"; a raw request shows as "<request bytes>". Injected
// handles are no arguments and are left out. Call after the bodies are bound.
std::string command_listing();

}  // namespace tessaro_lib::commands
