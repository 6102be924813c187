// Whether this machine has a GPU adapter the DirectML detector may use: a recent enough system,
// a Direct3D 12 hardware adapter (the first in high-performance order) that the display-adapter
// enumeration knows as a local, non-software adapter; and, just before the GPU detector is made,
// that the adapter at that index is still the same one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ocr/paddle/detector_service.h"
#include "platform/gpu_adapters.h"
#include "support/result.h"

namespace tessaro_lib::ocr::acceleration::native {

// An adapter, none (the machine does not qualify), or an error text.
support::Result<std::optional<paddle::QualifiedAdapter>> query_qualified_adapter(platform::GpuQualificationPlatform& p);

struct FoundAdapter {
  std::uint32_t index = 0;
  platform::DisplayAdapterDesc desc;
};
support::Result<FoundAdapter> find_dxgi_adapter(platform::GpuQualificationPlatform& p, std::uint64_t luid);
support::Status confirm_adapter_identity(platform::GpuQualificationPlatform& p, std::uint32_t dxgi_index,
                                         std::uint64_t luid);

// A version build number: decimal digits with at most one leading "+"; errors in the parser's words.
support::Result<std::uint32_t> parse_build_number(std::string_view text);

}  // namespace tessaro_lib::ocr::acceleration::native
