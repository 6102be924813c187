/*
 * Fetches raw values through the platform layer and leaves their interpretation to the pure
 * functions of platform_values. Registry reads treat a missing value as absence, whereas the
 * adapter read reports a failure as an error text.
 */
#include "records/platform_reads.h"

#include "records/platform_values.h"

namespace tessaro_lib::records {

std::optional<std::string> read_install_location(platform::UserRegistry& registry, std::string_view sub_key) {
  auto value = registry.read_value(sub_key, "InstallLocation");
  if (!value) return std::nullopt;
  return decode_registry_text(value->type, value->data);
}

std::vector<std::string> uninstall_sub_keys() {
  std::vector<std::string> keys;
  for (std::string_view name : kUninstallEntryNames)
    keys.push_back("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(name));
  return keys;
}

std::vector<std::string> read_uninstall_entry(platform::UserRegistry& registry) {
  std::vector<std::string> found;
  // Names without a readable value are skipped, so a position in the result does not tell which
  // name it came from. An empty location is still a value and is kept.
  for (const std::string& key : uninstall_sub_keys())
    if (auto loc = read_install_location(registry, key)) found.push_back(std::move(*loc));
  return found;
}

support::Result<std::uint64_t> read_adapter_luid(platform::GpuAdapter& adapter) {
  unsigned char bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const platform::PropertyStatus st =
      adapter.get_property(platform::kAdapterPropertyInstanceLuid, bytes, sizeof bytes);
  // The buffer is decoded only after a successful status. The cast keeps the bits of a negative
  // code, so -2147467259 prints as 0x80004005.
  if (!st.ok())
    return support::err(dxcore_property_error(platform::kAdapterPropertyInstanceLuid, st.description,
                                              static_cast<std::uint32_t>(st.code)));
  return luid_from_bytes(bytes);
}

}  // namespace tessaro_lib::records
