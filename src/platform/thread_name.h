// Thread names. Linux keeps at most 15 bytes; longer names are cut at a character boundary so
// the same long name always gives the same short one.
// TODO: move onto the shared named-thread helper of support/ once it lands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro_lib::platform {

std::string shorten_thread_name(std::string_view name);
void set_current_thread_name(std::string_view name);
std::optional<std::string> current_thread_name();
// Decimal identifier of the calling thread (the kernel's thread id).
std::string current_thread_id();

}  // namespace tessaro_lib::platform
