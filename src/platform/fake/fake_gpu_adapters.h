// Scriptable graphics adapters for tests: each property answers a set value or a set failure.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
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
  bool is_stale() override { return stale; }
  bool stale = false;

 private:
  std::vector<std::shared_ptr<GpuAdapter>> list_;
};

// A scriptable system for the GPU qualification: version values, the adapter list (or its
// failure) and the display adapters in enumeration order.
class FakeGpuQualificationPlatform : public GpuQualificationPlatform {
 public:
  std::map<std::string, std::uint32_t, std::less<>> numbers{{"CurrentMajorVersionNumber", 10},
                                                             {"CurrentMinorVersionNumber", 0}};
  std::map<std::string, std::string, std::less<>> texts{{"CurrentBuildNumber", "19045"}};
  std::shared_ptr<FakeGpuAdapterList> list = std::make_shared<FakeGpuAdapterList>();
  std::string list_error;  // when set, d3d12_adapters fails with it
  std::vector<DisplayAdapterDesc> display;
  std::optional<PropertyStatus> display_failure;  // every enumeration fails with it

  support::Result<std::uint32_t> version_number(std::string_view name) override;
  support::Result<std::string> version_text(std::string_view name) override;
  support::Result<std::shared_ptr<GpuAdapterList>> d3d12_adapters() override;
  std::variant<DisplayAdapterDesc, PropertyStatus> display_adapter(std::uint32_t index) override;
};

}  // namespace tessaro_lib::platform::fake
