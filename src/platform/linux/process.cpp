/*
 * Starts programs that live on independently of this process, and ends this process without the
 * usual teardown. Both sit behind the ProcessControl interface that the factory at the end
 * returns.
 */
#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include "platform/process.h"
#include "support/log.h"

extern char** environ;

namespace tessaro_lib::platform {

namespace {

class LinuxProcessControl final : public ProcessControl {
 public:
  support::Status spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd) override {
    if (argv.empty()) return support::err("no program to start");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the argument list by this null; the pointers borrow from
    // `argv`, which outlives the call.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Its own session: the program outlives us and our terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t child = 0;
    const int rc = ::posix_spawn(&child, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself and need not set errno.
    if (rc != 0) return support::err(std::strerror(rc));
    return {};
  }

  void exit_process(int code) override {
    // _exit runs no atexit handlers or static destructors, so log lines still buffered must go out
    // first.
    support::log::flush();
    ::_exit(code);
  }
};

}  // namespace

std::shared_ptr<ProcessControl> make_process_control() { return std::make_shared<LinuxProcessControl>(); }

}  // namespace tessaro_lib::platform
