#include "support/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

namespace tessaro_lib::support::thread {

namespace {

thread_local std::optional<std::string> t_name;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string os_thread_name(std::string_view full) {
  if (full.size() <= kOsNameMax) return std::string(full);
  std::size_t head = 7;
  while (head > 0 && is_continuation(static_cast<unsigned char>(full[head]))) --head;
  std::size_t tail = full.size() - 7;
  while (tail < full.size() && is_continuation(static_cast<unsigned char>(full[tail]))) ++tail;
  std::string out(full.substr(0, head));
  out += '~';
  out += full.substr(tail);
  return out;
}

void lower_current_thread_priority() {
  // Linux applies a nice value given for a thread id to that thread alone.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
}

void set_current_thread_name(std::string_view full) {
  t_name = std::string(full);
  pthread_setname_np(pthread_self(), os_thread_name(full).c_str());
}

std::optional<std::string> current_thread_name() {
  if (t_name) return t_name;
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return std::string("main");
  return std::nullopt;
}

std::string current_thread_id() { return std::to_string(static_cast<long>(::syscall(SYS_gettid))); }

Result<std::thread> spawn(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() {
      set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return err(std::string("failed to spawn thread: ") + e.what());
  }
}

Status spawn_detached(std::string name, std::function<void()> body) {
  VX_TRY_ASSIGN(std::thread t, spawn(std::move(name), std::move(body)));
  t.detach();
  return {};
}

}  // namespace tessaro_lib::support::thread
