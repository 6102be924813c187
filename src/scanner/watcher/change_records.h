// The records the watcher applies to its per-path table: one per changed path, with the action
// to take on it and the code to remember for it (255: nothing is remembered).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessaro_lib::scanner::watcher {

inline constexpr std::uint8_t kRememberNothing = 255;

struct ChangeRecord {
  std::string path;
  std::uint8_t flag = 0;
  std::uint8_t action = 0;
  std::uint8_t remembered = kRememberNothing;
};

// One record per (path, flag) pair, in order, each with the given action and remembered code.
std::vector<ChangeRecord> change_records(const std::vector<std::pair<std::string, std::uint8_t>>& pairs,
                                         std::uint8_t action, std::uint8_t remembered);

}  // namespace tessaro_lib::scanner::watcher
