// A trash for tests: records the paths it took and can refuse a path; a taken file is removed
// from its place by rename into a folder of the test's own.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "platform/trash.h"

namespace tessaro_lib::platform::fake {

class FakeTrash final : public Trash {
 public:
  explicit FakeTrash(std::filesystem::path bin) : bin_(std::move(bin)) {}
  std::set<std::string> refuse;  // paths whose move fails
  std::vector<std::string> moved;

  support::Result<std::string> move_to_trash(const std::string& path) override {
    std::lock_guard lk(mu_);
    if (refuse.count(path)) return support::err("trash refused " + path);
    std::error_code ec;
    std::filesystem::create_directories(bin_, ec);
    const auto dest = bin_ / std::to_string(moved.size());
    std::filesystem::rename(path, dest, ec);
    if (ec) return support::err(ec.message());
    moved.push_back(path);
    return dest.string();
  }

 private:
  std::mutex mu_;
  std::filesystem::path bin_;
};

}  // namespace tessaro_lib::platform::fake
