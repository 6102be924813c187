/*
 * Finds a path's volume kind by scanning every registered prefix under a mutex and keeping the
 * longest match, or nothing when none fits.
 */
#include "platform/fake/volumes.h"

namespace tessaro_lib::platform::fake {

void FakeVolumes::set(std::string prefix, VolumeKind kind) {
  std::lock_guard lk(mu_);
  kinds_[std::move(prefix)] = kind;
}

std::optional<VolumeKind> FakeVolumes::kind_of(std::string_view p) {
  std::lock_guard lk(mu_);
  std::optional<VolumeKind> best;
  size_t best_len = 0;
  for (const auto& [prefix, kind] : kinds_) {
    // Matches whole components only: "/mnt/a" takes "/mnt/a/x" but not "/mnt/ab".
    bool inside = p == prefix || (p.size() > prefix.size() && p.substr(0, prefix.size()) == prefix &&
                                  (prefix.back() == '/' || p[prefix.size()] == '/'));
    if (inside && (!best || prefix.size() >= best_len)) {
      best = kind;
      best_len = prefix.size();
    }
  }
  return best;
}

}  // namespace tessaro_lib::platform::fake
