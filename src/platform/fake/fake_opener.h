// Records what would have been opened or revealed; a scripted failure answers instead.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace tessaro_lib::platform::fake {

// Appends a target or path to its list when the request succeeds, so a refused one leaves no
// record. The same mutex covers both lists and the scripted failure.
class FakeOpener final : public Opener {
 public:
  support::Status open(const std::string& target) override {
    std::lock_guard lk(mu);
    if (fail_target && *fail_target == target) return support::err("no handler for " + target);
    opened.push_back(target);
    return {};
  }
  support::Status reveal(const std::string& path) override {
    std::lock_guard lk(mu);
    std::error_code ec;
    // Asks the real file system, so a test must create the path first. With the error_code form a
    // failed lookup gives false, not an exception, and is answered as a missing path.
    if (!std::filesystem::exists(path, ec)) return support::err("path does not exist: " + path);
    revealed.push_back(path);
    return {};
  }
  std::vector<std::string> opened_targets() {
    std::lock_guard lk(mu);
    return opened;
  }
  std::mutex mu;
  std::optional<std::string> fail_target;
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
};

}  // namespace tessaro_lib::platform::fake
