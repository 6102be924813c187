// Scriptable graphics adapters for tests: each property answers a set value or a set failure.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gpu_adapters.h"

namespace tessaro_lib::platform::fake {

class FakeGpuAdapter : public GpuAdapter {
 public:
  explicit FakeGpuAdapter(std::string name = "fake") : name_(std::move(name)) {}
  // The property's bytes (their count is the size it accepts).
  void set_property(std::uint32_t property, std::string bytes);
  void fail_property(std::uint32_t property, std::int32_t code, std::string description);
  // Convenience: an adapter's LUID from its two parts, and its hardware flag.
  void set_luid(std::uint32_t low_part, std::int32_t high_part);
  void set_hardware(bool hw) { set_property(kAdapterPropertyIsHardware, std::string(1, hw ? '\1' : '\0')); }

  PropertyStatus get_property(std::uint32_t property, void* out, std::size_t size) override;
  std::string describe() const override { return name_; }

 private:
  std::string name_;
  std::mutex mu_;
  std::map<std::uint32_t, std::string> values_;
  std::map<std::uint32_t, PropertyStatus> failures_;
};

class FakeGpuAdapterList : public GpuAdapterList {
 public:
  void add(std::shared_ptr<GpuAdapter> a) { list_.push_back(std::move(a)); }
  std::vector<std::shared_ptr<GpuAdapter>> adapters() override { return list_; }

 private:
  std::vector<std::shared_ptr<GpuAdapter>> list_;
};

}  // namespace tessaro_lib::platform::fake
