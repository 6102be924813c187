#include "platform/fake/fake_gpu_adapters.h"

namespace tessaro_lib::platform::fake {

void FakeGpuAdapter::set_property(std::uint32_t property, std::string bytes) {
  std::lock_guard lk(mu_);
  failures_.erase(property);
  values_[property] = std::move(bytes);
}

void FakeGpuAdapter::fail_property(std::uint32_t property, std::int32_t code, std::string description) {
  std::lock_guard lk(mu_);
  failures_[property] = PropertyStatus{code, std::move(description)};
}

void FakeGpuAdapter::set_luid(std::uint32_t low_part, std::int32_t high_part) {
  std::string b(8, '\0');
  const auto high = static_cast<std::uint32_t>(high_part);
  for (int k = 0; k < 4; ++k) {
    b[k] = static_cast<char>(low_part >> (8 * k));
    b[4 + k] = static_cast<char>(high >> (8 * k));
  }
  set_property(kAdapterPropertyInstanceLuid, std::move(b));
}

PropertyStatus FakeGpuAdapter::get_property(std::uint32_t property, void* out, std::size_t size) {
  std::lock_guard lk(mu_);
  if (auto f = failures_.find(property); f != failures_.end()) return f->second;
  auto v = values_.find(property);
  if (v == values_.end()) return {kStatusNotImplemented, "Not implemented"};
  if (v->second.size() != size) return {kStatusInvalidArg, "The parameter is incorrect."};
  std::memcpy(out, v->second.data(), size);
  return {};
}

}  // namespace tessaro_lib::platform::fake
