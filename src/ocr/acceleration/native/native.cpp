/*
 * Finds a GPU adapter for the detector by joining two system inventories: the Direct3D 12 list
 * supplies candidates in order, and the DXGI enumeration supplies each one's index and flags. The
 * LUID is the key between them. A candidate that is not hardware, or is remote or software, is
 * skipped, whereas a failed property read or lookup ends the whole query with an error. The index
 * and LUID found are what the later identity check compares again.
 */
#include "ocr/acceleration/native/native.h"

#include <fmt/format.h>

#include <tuple>

#include "support/log.h"

namespace tessaro_lib::ocr::acceleration::native {
namespace {

constexpr const char* kTarget = "tessaro_lib::ocr::acceleration::native";

std::string status_text(const platform::PropertyStatus& s) {
  if (!s.description.empty()) return s.description;
  return fmt::format("0x{:08X}", static_cast<std::uint32_t>(s.code));
}

bool disqualified(const platform::DisplayAdapterDesc& d) {
  return (d.flags & (platform::kDisplayAdapterFlagRemote | platform::kDisplayAdapterFlagSoftware)) != 0;
}

}  // namespace

support::Result<std::uint32_t> parse_build_number(std::string_view text) {
  if (text.empty()) return support::err("cannot parse integer from empty string");
  // Only one sign is removed: "+7" gives 7, "+" alone is then empty and fails, and "++7" fails at
  // the second sign.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return support::err("invalid digit found in string");
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return support::err("invalid digit found in string");
    // The 64-bit accumulator cannot overflow, because the value is at most UINT32_MAX before each
    // step. "4294967295" is accepted; "4294967296" is refused at its last digit.
    v = v * 10 + std::uint64_t(c - '0');
    if (v > UINT32_MAX) return support::err("number too large to fit in target type");
  }
  return std::uint32_t(v);
}

support::Result<FoundAdapter> find_dxgi_adapter(platform::GpuQualificationPlatform& p, std::uint64_t luid) {
  // Has no bound of its own: the loop ends at a matching LUID or at the first failure, where
  // kStatusNotFound means the end of the inventory.
  for (std::uint32_t i = 0;; ++i) {
    auto a = p.display_adapter(i);
    if (const auto* failure = std::get_if<platform::PropertyStatus>(&a)) {
      if (failure->code == platform::kStatusNotFound) return support::err("selected adapter no longer in DXGI inventory");
      return support::err("DXGI enumeration: " + status_text(*failure));
    }
    const auto& desc = std::get<platform::DisplayAdapterDesc>(a);
    if (desc.luid == luid) return FoundAdapter{i, desc};
  }
}

support::Result<std::optional<paddle::QualifiedAdapter>> query_qualified_adapter(platform::GpuQualificationPlatform& p) {
  VX_TRY_ASSIGN(std::uint32_t major, p.version_number("CurrentMajorVersionNumber"));
  VX_TRY_ASSIGN(std::uint32_t minor, p.version_number("CurrentMinorVersionNumber"));
  VX_TRY_ASSIGN(std::string build_text, p.version_text("CurrentBuildNumber"));
  VX_TRY_ASSIGN(std::uint32_t build, parse_build_number(build_text));
  // Tuples compare from the left, so 10.0.19040 does not qualify while 10.1.0 does, whatever its
  // build. Too old a system is an ordinary "none", not an error.
  if (std::tie(major, minor, build) < std::make_tuple(10u, 0u, 19041u)) return std::optional<paddle::QualifiedAdapter>();
  VX_TRY_ASSIGN(auto list, p.d3d12_adapters());
  for (const auto& adapter : list->adapters()) {
    std::uint8_t hardware = 0;
    if (auto st = adapter->get_property(platform::kAdapterPropertyIsHardware, &hardware, 1); !st.ok())
      return support::err(fmt::format("DXCore property {}: {}", platform::kAdapterPropertyIsHardware, status_text(st)));
    if (!hardware) continue;
    std::uint8_t raw[8] = {};
    if (auto st = adapter->get_property(platform::kAdapterPropertyInstanceLuid, raw, sizeof raw); !st.ok())
      return support::err(fmt::format("DXCore property {}: {}", platform::kAdapterPropertyInstanceLuid, status_text(st)));
    std::uint64_t luid = 0;
    // Starts at the highest byte so that raw[0] ends up lowest: bytes 34 12 followed by six zeros
    // give 0x1234.
    for (int k = 7; k >= 0; --k) luid = (luid << 8) | raw[k];  // low part first, as the system lays it out
    VX_TRY_ASSIGN(FoundAdapter found, find_dxgi_adapter(p, luid));
    if (disqualified(found.desc)) continue;
    // Asked after the lookups for this candidate, so a change of the list during them is caught
    // before the adapter is returned.
    if (list->is_stale()) return support::err("adapter inventory changed during selection");
    VX_INFO(kTarget, "[OCR] Selected D3D12 adapter: index={}, vendor={:04x}, device={:04x}", found.index,
            found.desc.vendor_id, found.desc.device_id);
    return std::optional<paddle::QualifiedAdapter>(paddle::QualifiedAdapter{luid, found.index});
  }
  return std::optional<paddle::QualifiedAdapter>();
}

support::Status confirm_adapter_identity(platform::GpuQualificationPlatform& p, std::uint32_t dxgi_index,
                                         std::uint64_t luid) {
  // An index is only a position and may name another adapter once the inventory changes, so the
  // LUID and the flags at that position are compared again.
  auto a = p.display_adapter(dxgi_index);
  if (const auto* failure = std::get_if<platform::PropertyStatus>(&a)) return support::err(status_text(*failure));
  const auto& desc = std::get<platform::DisplayAdapterDesc>(a);
  if (desc.luid != luid || disqualified(desc))
    return support::err("qualified adapter identity changed before detector initialization");
  return {};
}

}  // namespace tessaro_lib::ocr::acceleration::native
