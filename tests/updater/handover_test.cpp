// The supervisor's wait for the old program: over only when none of its threads runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "updater/handover.h"

namespace {

char leader_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

TEST(UpdateSupervisor, AProgramWhoseFirstThreadEndedStillRunsUntilItsLastThreadEnds) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other thread holds the process (its files, its lock) while the first one is a zombie.
    std::thread([fd = pipe_fds[0]] {
      char c;
      (void)!::read(fd, &c, 1);
      ::_exit(0);
    }).detach();
    // This thread alone ends (no unwinding through the test's frames), as a program's first
    // thread does first at an exit.
    ::syscall(SYS_exit, 0);
  }
  ::close(pipe_fds[0]);
  bool zombie_leader = false;
  for (int i = 0; i < 500 && !zombie_leader; ++i) {
    zombie_leader = leader_state(child) == 'Z';
    if (!zombie_leader) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(zombie_leader);
  EXPECT_TRUE(tessaro_lib::updater::process_still_running(child));
  (void)!::write(pipe_fds[1], "x", 1);
  ::close(pipe_fds[1]);
  // Ended but not yet reaped by its parent: not running.
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = !tessaro_lib::updater::process_still_running(child);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(::kill(child, 0), 0) << "still a zombie to reap";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(tessaro_lib::updater::process_still_running(child));
}

}  // namespace
