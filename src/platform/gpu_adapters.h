// Graphics adapters as the OCR acceleration probe sees them: a list of adapters, each answering
// property reads the way DXCore's adapter property query does (a status code, negative for a
// failure, with the platform's description). Linux lists the DRM cards under /sys/class/drm;
// tests install a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::platform {

// Property numbers the program reads.
inline constexpr std::uint32_t kAdapterPropertyInstanceLuid = 0;  // 8 bytes
inline constexpr std::uint32_t kAdapterPropertyIsHardware = 11;   // 1 byte

// Status codes in the platform's form.
inline constexpr std::int32_t kStatusOk = 0;
inline constexpr std::int32_t kStatusNotImplemented = static_cast<std::int32_t>(0x80004001u);
inline constexpr std::int32_t kStatusFail = static_cast<std::int32_t>(0x80004005u);
inline constexpr std::int32_t kStatusInvalidArg = static_cast<std::int32_t>(0x80070057u);

struct PropertyStatus {
  std::int32_t code = kStatusOk;
  std::string description;  // empty when the platform gives none
  bool ok() const { return code >= 0; }
};

class GpuAdapter {
 public:
  virtual ~GpuAdapter() = default;
  // Fills `size` bytes at `out` with the property's value. A property of another size is
  // refused with kStatusInvalidArg; an unknown one with kStatusNotImplemented.
  virtual PropertyStatus get_property(std::uint32_t property, void* out, std::size_t size) = 0;
  // For logs: "card0 (8086:46a6)" and the like.
  virtual std::string describe() const = 0;
};

class GpuAdapterList {
 public:
  virtual ~GpuAdapterList() = default;
  // The adapters in the platform's order; empty when there are none.
  virtual std::vector<std::shared_ptr<GpuAdapter>> adapters() = 0;
  // True once adapters were added or removed since the list was made.
  virtual bool is_stale() { return false; }
};

// One adapter of the display-adapter enumeration (DXGI's on Windows).
struct DisplayAdapterDesc {
  std::uint64_t luid = 0;  // high part in the upper 32 bits
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t flags = 0;
};
inline constexpr std::uint32_t kDisplayAdapterFlagRemote = 1;
inline constexpr std::uint32_t kDisplayAdapterFlagSoftware = 2;
// The enumeration's status past its last adapter.
inline constexpr std::int32_t kStatusNotFound = static_cast<std::int32_t>(0x887A0002u);

// What the GPU qualification reads: the system version values, the Direct3D 12 capable adapters
// in high-performance order, and the display-adapter enumeration. Only the Windows program has a
// real one; tests drive the qualification through a fake.
class GpuQualificationPlatform {
 public:
  virtual ~GpuQualificationPlatform() = default;
  // A 32-bit number value of the version key; a missing value, another type or size is an error.
  virtual support::Result<std::uint32_t> version_number(std::string_view name) = 0;
  virtual support::Result<std::string> version_text(std::string_view name) = 0;
  // Errors carry the failure's text ("system DXCore: ...", "DXCore factory export unavailable", ...).
  virtual support::Result<std::shared_ptr<GpuAdapterList>> d3d12_adapters() = 0;
  // A fresh enumeration's adapter at `index`, or the status of the failure (kStatusNotFound past
  // the end).
  virtual std::variant<DisplayAdapterDesc, PropertyStatus> display_adapter(std::uint32_t index) = 0;
};

// Linux: the cards "cardN" below `drm_class_dir`, in number order. The instance identifier is
// the card's device number (major in the high 32 bits, minor in the low 32 bits), read from its
// "dev" file; an adapter is hardware when it sits on a bus device with vendor and device ids and
// its driver is not a virtual or firmware-framebuffer one.
std::shared_ptr<GpuAdapterList> make_linux_gpu_adapters(std::filesystem::path drm_class_dir = "/sys/class/drm");

}  // namespace tessaro_lib::platform
