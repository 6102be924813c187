// The hand-over from the running program to a verified package: the swap, a supervisor started
// from the kept old program, the new program started and watched, the old one restored when the
// new one does not come up.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/installer.h"
#include "platform/process.h"
#include "support/result.h"

namespace tessaro_lib::updater {

inline constexpr const char* kSupervisedEnv = "VORNIX_UPDATE_SUPERVISED";
inline constexpr const char* kRestoredNote = "install-restored";

class UpdateHandover {
 public:
  static constexpr const char* kManagedKind = "update_handover";
  UpdateHandover(std::shared_ptr<platform::Installer> installer, std::filesystem::path program_dir,
                 std::filesystem::path temp_update, std::string running_version)
      : installer_(std::move(installer)), program_(std::move(program_dir)), temp_(std::move(temp_update)),
        running_(std::move(running_version)) {}

  // Unpacks and swaps the package in, then starts the supervisor from the kept old program. On
  // success the caller ends this process; on failure nothing of the package is left in place.
  support::Status hand_over(const std::filesystem::path& package, const std::string& version,
                            platform::ProcessControl& process);
  // First thing at start: a journal a supervisor waits on is marked "started"; any other is
  // finished or rolled back. Logs the restore a supervisor left word of.
  void settle_at_start();

 private:
  std::shared_ptr<platform::Installer> installer_;
  std::filesystem::path program_, temp_;
  std::string running_;
};

// The supervisor's body ("--update-supervise PROGRAM_DIR TEMP_UPDATE OLD_PID"); the exit code.
int supervise_update(int argc, char** argv);
// Whether the process PID still runs: some thread of it is not yet a zombie.
bool process_still_running(int pid);

}  // namespace tessaro_lib::updater
