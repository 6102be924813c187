/*
 * Answers graphics adapter and version queries from values a test has set. An adapter keeps raw
 * property bytes and failures by property number, and a failure hides the value stored under the
 * same number. The platform object serves its version entries, adapter list and display adapters
 * from its own fields.
 */
#include "platform/fake/fake_gpu_adapters.h"

namespace tessaro_lib::platform::fake {

void FakeGpuAdapter::set_property(std::uint32_t property, std::string bytes) {
  std::lock_guard lk(mu_);
  // Setting a value lifts an earlier failure, which get_property would otherwise still return
  // first.
  failures_.erase(property);
  values_[property] = std::move(bytes);
}

void FakeGpuAdapter::fail_property(std::uint32_t property, std::int32_t code, std::string description) {
  std::lock_guard lk(mu_);
  failures_[property] = PropertyStatus{code, std::move(description)};
}

void FakeGpuAdapter::set_luid(std::uint32_t low_part, std::int32_t high_part) {
  std::string b(8, '\0');
  // Shifted as unsigned so that a negative high part keeps its bit pattern: -1 gives four FF
  // bytes. Both halves are stored lowest byte first, low part in front, so a low part of
  // 0x11223344 starts 44 33 22 11.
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
  // The size must match exactly; on this and the other failures out is left untouched.
  if (v->second.size() != size) return {kStatusInvalidArg, "The parameter is incorrect."};
  std::memcpy(out, v->second.data(), size);
  return {};
}

support::Result<std::uint32_t> FakeGpuQualificationPlatform::version_number(std::string_view name) {
  auto it = numbers.find(name);
  if (it == numbers.end()) return support::err("The system cannot find the file specified.");
  return it->second;
}

support::Result<std::string> FakeGpuQualificationPlatform::version_text(std::string_view name) {
  auto it = texts.find(name);
  if (it == texts.end()) return support::err("The system cannot find the file specified.");
  return it->second;
}

support::Result<std::shared_ptr<GpuAdapterList>> FakeGpuQualificationPlatform::d3d12_adapters() {
  if (!list_error.empty()) return support::err(list_error);
  return std::shared_ptr<GpuAdapterList>(list);
}

std::variant<DisplayAdapterDesc, PropertyStatus> FakeGpuQualificationPlatform::display_adapter(std::uint32_t index) {
  if (display_failure) return *display_failure;
  // Lets a caller count up from 0 until this status ends the list.
  if (index >= display.size()) return PropertyStatus{kStatusNotFound, "The object was not found."};
  return display[index];
}

}  // namespace tessaro_lib::platform::fake
