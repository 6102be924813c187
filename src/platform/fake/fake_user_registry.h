// Scriptable user registry for tests: raw values per (sub-key, value name); sub-keys compare
// without regard to ASCII letter case, as the registry's do.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/user_registry.h"

namespace tessaro_lib::platform::fake {

class FakeUserRegistry : public UserRegistry {
 public:
  void set(std::string sub_key, std::string value_name, RegistryValue value);
  // A value of `type` holding the UTF-16LE bytes of `text` followed by
  // `trailing_zeros` zero characters.
  void set_text(std::string sub_key, std::string value_name, std::uint32_t type, std::u16string text,
                int trailing_zeros = 0);
  std::optional<RegistryValue> read_value(std::string_view sub_key, std::string_view value_name) override;
  // The machine hive: kept apart under its own prefix.
  void set_machine(std::string sub_key, std::string value_name, RegistryValue value) {
    set(kMachinePrefix + sub_key, std::move(value_name), std::move(value));
  }
  std::optional<RegistryValue> read_machine_value(std::string_view sub_key, std::string_view value_name) override {
    return read_value(kMachinePrefix + std::string(sub_key), value_name);
  }
  static constexpr const char* kMachinePrefix = "\x01machine\\";
  std::vector<std::string> sub_key_names(std::string_view sub_key) override;
  std::vector<std::string> value_names(std::string_view sub_key) override;
  // Number of read_value calls (to check which keys a caller asked for).
  std::size_t reads() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, RegistryValue> values_;
  std::size_t reads_ = 0;
};

}  // namespace tessaro_lib::platform::fake
