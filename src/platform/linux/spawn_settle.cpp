#include "platform/linux/spawn_settle.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace tessaro_lib::platform {

Spawned spawn_and_settle(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds settle) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The input waits in a memory file, so no pipe can fill up before the helper reads it.
  int in = -1;
  if (!input.empty()) {
    in = ::memfd_create("vornix-helper-input", MFD_CLOEXEC);
    if (in < 0) return {errno, 0};
    for (size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(in, input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = errno;
        ::close(in);
        return {e ? e : EIO, 0};
      }
      done += static_cast<size_t>(n);
    }
    ::lseek(in, 0, SEEK_SET);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (int fd : {1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int rc = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (in >= 0) ::close(in);
  if (rc != 0) return {rc, 0};
  const auto deadline = std::chrono::steady_clock::now() + settle;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) return {0, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    if (r < 0 && errno != EINTR) return {0, 0};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running: reap it later so it leaves no zombie.
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {0, -1};
}

}  // namespace tessaro_lib::platform
