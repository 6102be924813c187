// An installer for tests: records what it was asked and answers as scripted.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/installer.h"

namespace tessaro_lib::platform::fake {

// Keeps the installer's journal as one string in memory: install sets it, the later steps
// overwrite it, and recover reports whether it was non-empty. The methods take a mutex, but the
// public fields do not, so a test should touch them when no other thread is calling.
class FakeInstaller final : public Installer {
 public:
  std::vector<std::string> calls;
  std::string state;
  std::optional<std::string> fail_install;

  support::Status install(const std::filesystem::path& package, const std::string& version,
                          const std::string& running_version) override {
    std::lock_guard lk(mu_);
    calls.push_back("install " + package.string() + " " + version + " over " + running_version);
    // The call is already recorded, so a scripted failure still appears in calls, while state
    // keeps its earlier value.
    if (fail_install) return support::err(*fail_install);
    state = "swapped";
    return {};
  }
  support::Status mark_started() override { return record("mark_started", "started"); }
  support::Status roll_back() override { return record("roll_back", ""); }
  support::Status finish() override { return record("finish", ""); }
  support::Result<bool> recover() override {
    std::lock_guard lk(mu_);
    calls.push_back("recover");
    // Read before the clear: after an install the first recover answers true and a second one
    // false.
    const bool found = !state.empty();
    state.clear();
    return found;
  }
  std::string journal_state() override {
    std::lock_guard lk(mu_);
    return state;
  }

 private:
  support::Status record(const std::string& call, const std::string& next) {
    std::lock_guard lk(mu_);
    calls.push_back(call);
    state = next;
    return {};
  }
  std::mutex mu_;
};

}  // namespace tessaro_lib::platform::fake
