/*
 * Swaps a verified package in and makes sure that a working program is running afterwards. The
 * running program calls hand_over, which installs the package and spawns the kept old binary as
 * supervisor. supervise_update waits for the old process to end, starts the new program and
 * watches the installer's journal. The new program answers through settle_at_start, which marks
 * the journal "started"; without that mark in time, the supervisor rolls back and starts the
 * previous version. The processes communicate through the journal, an environment variable and a
 * note file.
 */
#include "updater/handover.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/log.h"
#include "updater/download.h"

extern char** environ;

namespace tessaro_lib::updater {

namespace fs = std::filesystem;
using support::err;

// The order of the spawned arguments is a contract with supervise_update, which reads the program
// directory, the temp directory and the process id from positions 2 to 4.
support::Status UpdateHandover::hand_over(const fs::path& package, const std::string& version,
                                          platform::ProcessControl& process) {
  VX_TRY(installer_->install(package, version, running_));
  // With 1.4.0 running this is "previous-1.4.0/vornix" under the temp directory: the supervisor
  // runs from the kept copy, not from the directory that was just swapped.
  const fs::path supervisor = temp_ / ("previous-" + running_) / "vornix";
  auto st = process.spawn_detached({supervisor.string(), "--update-supervise", program_.string(), temp_.string(),
                                    std::to_string(::getpid())},
                                   program_);
  // The swap has already happened here, so it is undone before returning; the caller gets the
  // spawn error, not the outcome of the rollback.
  if (!st) {
    (void)installer_->roll_back();
    return err("Failed to spawn updater: " + st.error());
  }
  return {};
}

void UpdateHandover::settle_at_start() {
  std::error_code ec;
  if (fs::exists(temp_ / kRestoredNote, ec)) {
    VX_WARN(kUpdaterLog, "[UPDATER] The new version did not start; the previous version was restored.");
    // Removed once logged, so that later starts do not report the same restore again.
    fs::remove(temp_ / kRestoredNote, ec);
  }
  const char* supervised = std::getenv(kSupervisedEnv);
  // Both signs are needed: the variable shows that a supervisor started this process, the journal
  // that a swap still awaits its answer. The early return keeps recover() away from an update the
  // supervisor is about to finish.
  if (supervised && std::string(supervised) == "1" && installer_->journal_state() == "swapped") {
    if (auto r = installer_->mark_started(); !r) VX_WARN(kUpdaterLog, "[UPDATER] Could not mark the update started: {}", r.error());
    else VX_INFO(kUpdaterLog, "[UPDATER] The new version started.");
    return;
  }
  auto found = installer_->recover();
  if (!found) VX_WARN(kUpdaterLog, "[UPDATER] An interrupted update could not be settled: {}", found.error());
  else if (*found) VX_WARN(kUpdaterLog, "[UPDATER] An interrupted update was settled at start.");
}

namespace {

// The state letter of one thread's stat file; 0 when it cannot be read.
char thread_state(const fs::path& stat_file) {
  std::ifstream stat(stat_file);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain spaces or ")", so the last one
  // is the anchor. In "12 (a) b) S 1" the state is S, two characters after it.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Still running: some thread of it is not yet a zombie. The first thread turns zombie while the
// others may still be ending (one held up in a write to a busy disk), and with them the program's
// lock and files.
bool is_running(pid_t pid) {
  // Signal 0 delivers nothing and only probes the process. Values of 0 and below are refused first
  // because kill would address process groups with them.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  bool any = false;
  for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) {
    any = true;
    const char state = thread_state(it->path() / "stat");
    // State 0 means the stat file could not be read, as when a thread ended during the scan, so it
    // does not count as running.
    if (state != 'Z' && state != 'X' && state != 0) return true;
  }
  if (any) return false;
  const char state = thread_state(proc / "stat");  // no task list to read: the process as a whole
  return state != 'Z' && state != 'X';
}

// Starts PROGRAM_DIR/vornix --hidden in a session of its own; 0 when it cannot start.
pid_t start_program(const fs::path& program_dir, bool supervised) {
  // The environment is rebuilt without the supervised marker, which is added back only on request;
  // otherwise a restored program could inherit it and take itself for a supervised one.
  const std::string exe = (program_dir / "vornix").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kSupervisedEnv, std::strlen(kSupervisedEnv)) != 0) env_text.emplace_back(*e);
  if (supervised) env_text.push_back(std::string(kSupervisedEnv) + "=1");
  std::vector<char*> envp;
  // Pointers are gathered only after env_text is complete, since a growing vector would move its
  // strings and leave them dangling.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string hidden = "--hidden";
  char* argv[] = {const_cast<char*>(exe.c_str()), hidden.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, program_dir.c_str());
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, exe.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? child : 0;
}

}  // namespace

bool process_still_running(int pid) { return is_running(static_cast<pid_t>(pid)); }

int supervise_update(int argc, char** argv) {
  // Exit code 2 means bad arguments; 0 and 1 tell whether the finish or the restore succeeded.
  if (argc < 5) return 2;
  const fs::path program_dir = argv[2], temp_update = argv[3];
  const pid_t old_pid = static_cast<pid_t>(std::atoll(argv[4]));
  auto installer = platform::make_linux_installer(program_dir, temp_update);
  using clock = std::chrono::steady_clock;
  // The old program lets go of its lock and bridge by ending.
  for (auto until = clock::now() + std::chrono::seconds(30); is_running(old_pid) && clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const pid_t child = start_program(program_dir, true);
  bool started = false;
  if (child > 0) {
    for (auto until = clock::now() + std::chrono::seconds(60); clock::now() < until;) {
      // The journal is read before waitpid, so a program that marked itself started and then
      // quickly ended still counts as started.
      if (installer->journal_state() == "started") {
        started = true;
        break;
      }
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) break;  // it ended before it came up
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A child already reaped above fails this probe. One that is still alive is killed and waited
    // for, so that it is gone before the rollback replaces its files.
    if (!started && ::kill(child, 0) == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  if (started) return installer->finish() ? 0 : 1;
  const bool restored = static_cast<bool>(installer->roll_back());
  // Written before the program is started, because settle_at_start looks for the note at the
  // beginning of its run.
  std::ofstream(temp_update / kRestoredNote) << (restored ? "restored\n" : "restore failed\n");
  start_program(program_dir, false);
  return restored ? 0 : 1;
}

}  // namespace tessaro_lib::updater
