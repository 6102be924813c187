// Scriptable volume kinds for tests: the longest registered prefix decides.
#pragma once

#include <map>
#include <mutex>

#include "platform/volumes.h"

namespace tessaro_lib::platform::fake {

class FakeVolumes : public Volumes {
 public:
  void set(std::string prefix, VolumeKind kind);
  std::optional<VolumeKind> kind_of(std::string_view absolute_path) override;

 private:
  std::mutex mu_;
  std::map<std::string, VolumeKind> kinds_;
};

}  // namespace tessaro_lib::platform::fake
