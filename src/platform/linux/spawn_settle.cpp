#include "platform/linux/spawn_settle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/durable_file.h"
#include "support/file_mask.h"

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
    if (const int e = support::durable::write_all(in, input); e != 0) {
      ::close(in);
      return {e, 0};
    }
    ::lseek(in, 0, SEEK_SET);
  }
  // Started by hand rather than posix_spawn: the helper gets the file mask the user started us
  // with, not our private one, so what the opened document's program saves is not made 0600.
  const mode_t user_mask = support::inherited_file_mask();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    if (in >= 0) ::close(in);
    return {e, 0};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls until exec.
    const int null_in = in >= 0 ? in : ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0 || ::dup2(null_in, 0) < 0 || ::dup2(null_out, 1) < 0 || ::dup2(null_out, 2) < 0) {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::umask(user_mask);
    ::execvp(args[0], args.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  const int fork_error = child < 0 ? errno : 0;
  ::close(report[1]);
  if (in >= 0) ::close(in);
  int exec_error = 0;
  if (child > 0) {
    ssize_t n;
    while ((n = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof exec_error)) exec_error = 0;
  }
  ::close(report[0]);
  if (fork_error != 0) return {fork_error, 0};
  if (exec_error != 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return {exec_error, 0};
  }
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
