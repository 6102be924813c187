// The current user's settings hive (the Windows registry under HKEY_CURRENT_USER), as far as the
// program reads it: one raw value of one sub-key. Linux keeps no such hive, so its implementation
// finds no key at all; tests hand in a fake holding raw values. The program's instance lives in
// the shell's managed state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro_lib::platform {

// A value as stored: its type number (1 text, 2 text with references, 4 32-bit number, 7 list of
// texts, ...) and its bytes (UTF-16LE for the text types).
struct RegistryValue {
  std::uint32_t type = 0;
  std::string data;
};

class UserRegistry {
 public:
  static constexpr const char* kManagedKind = "user_registry";
  virtual ~UserRegistry() = default;
  // Opens `sub_key` for reading and reads `value_name`; nothing when the key cannot be opened or
  // the value is missing or unreadable. Never reports an error.
  virtual std::optional<RegistryValue> read_value(std::string_view sub_key, std::string_view value_name) = 0;
  // The names of the direct sub-keys of `sub_key`, and of its values; empty when it cannot be
  // opened.
  virtual std::vector<std::string> sub_key_names(std::string_view sub_key) { return {}; }
  virtual std::vector<std::string> value_names(std::string_view sub_key) { return {}; }
  // The same read in the machine hive (HKEY_LOCAL_MACHINE); Linux has none either.
  virtual std::optional<RegistryValue> read_machine_value(std::string_view sub_key, std::string_view value_name) {
    return std::nullopt;
  }
};

// Linux: no per-user registry exists, so no sub-key is ever found.
std::shared_ptr<UserRegistry> make_linux_user_registry();

}  // namespace tessaro_lib::platform
