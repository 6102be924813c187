/*
 * Runs a program with the given bytes on its standard input and collects its standard output,
 * bounded by a time limit, an output size limit and a cancel callback. The input is written in
 * full and rewound before the spawn; afterwards a loop polls the output pipe and tests the limits
 * between reads. The loop's exits all lead to one waitpid, which reaps the child. A failed setup
 * or start gives an error, while a started child gives an outcome with its exit code or signal and
 * flags for timeout, cancellation and cut output.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tessaro_lib::platform {

namespace {

// Closes its descriptor on every return path. Each descriptor needs a single holder, or it would
// be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

support::Result<ChildOutcome> run_child(const std::vector<std::string>& argv, std::string_view input,
                                        const ChildLimits& limits, const std::function<bool()>& cancelled) {
  if (argv.empty()) return support::err("no program to start");
  // The input goes in an anonymous memory file: the child reads it at its own pace, and no pipe
  // can fill up while this side waits for the answer.
  Fd in{::memfd_create("vornix-child-input", MFD_CLOEXEC)};
  if (in.fd < 0) return support::err(std::string("memfd_create: ") + std::strerror(errno));
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(in.fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return support::err(std::string("child input: ") + std::strerror(errno));
    done += std::size_t(n);
  }
  // The child shares this file offset, so without the rewind it would begin at the end and see no
  // input.
  if (::lseek(in.fd, 0, SEEK_SET) != 0) return support::err(std::string("child input: ") + std::strerror(errno));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return support::err(std::string("pipe: ") + std::strerror(errno));
  Fd read_end{pipe_fds[0]}, write_end{pipe_fds[1]};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and nothing blocked, whatever this process set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return support::err("cannot start " + argv[0] + ": " + std::strerror(rc));
  ::close(write_end.fd);
  // The parent's write end must go, or read would never report end of file; -1 keeps the
  // destructor from closing the number again.
  write_end.fd = -1;

  ChildOutcome out;
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  bool killed = false;
  auto kill_child = [&] {
    if (!killed) ::kill(pid, SIGKILL);
    killed = true;
  };
  char buf[65536];
  for (;;) {
    pollfd p{read_end.fd, POLLIN, 0};
    // Waking every 100 ms lets cancellation and the deadline be noticed while the child is silent.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      kill_child();
      break;
    }
    if (ready > 0) {
      const ssize_t n = ::read(read_end.fd, buf, sizeof buf);
      if (n == 0) break;  // the child closed its output (it ended)
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        kill_child();
        break;
      }
      // The chunk that would pass the limit is dropped whole: with 60000 bytes held, a limit of
      // 65536 and 10000 more read, the output stays at 60000.
      if (out.output.size() + std::size_t(n) > limits.max_output) {
        out.output_cut = true;
        kill_child();
        break;
      }
      out.output.append(buf, std::size_t(n));
    }
    if (cancelled && cancelled()) {
      out.cancelled = true;
      kill_child();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      out.timed_out = true;
      kill_child();
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.term_signal = WTERMSIG(status);
  return out;
}

}  // namespace tessaro_lib::platform
