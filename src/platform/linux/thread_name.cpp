#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/thread_name.h"

namespace tessaro_lib::platform {

std::string shorten_thread_name(std::string_view name) {
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  size_t cut = kMax;
  // Never split a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  std::string s = shorten_thread_name(name);
  pthread_setname_np(pthread_self(), s.c_str());
}

std::optional<std::string> current_thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

std::string current_thread_id() { return std::to_string(static_cast<long>(::syscall(SYS_gettid))); }

}  // namespace tessaro_lib::platform
