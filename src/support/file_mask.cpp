#include "support/file_mask.h"

#include <sys/stat.h>

#include <atomic>

namespace tessaro_lib::support {

namespace {
std::atomic<int> g_inherited{-1};
}

void narrow_file_mask() {
  const mode_t before = ::umask(077);
  int expected = -1;
  g_inherited.compare_exchange_strong(expected, static_cast<int>(before));
}

mode_t inherited_file_mask() {
  const int kept = g_inherited.load();
  if (kept >= 0) return static_cast<mode_t>(kept);
  // Reading the mask means setting it: put it straight back.
  const mode_t now = ::umask(077);
  ::umask(now);
  return now;
}

}  // namespace tessaro_lib::support
