/*
 * Gives OwnedBytes its non-null empty buffer, its vector-backed constructor and the out-of-line
 * fault paths that the inline narrowing methods take when a bound fails.
 */
#include "lumbra/base/owned_bytes.h"

#include "lumbra/base/fault.h"

namespace lumbra {

namespace {
const uint8_t kEmpty[1] = {0};
const std::shared_ptr<const void>& empty_owner() {
  // The deleter does nothing because kEmpty is static storage.
  static const std::shared_ptr<const void> owner(static_cast<const void*>(kEmpty), [](const void*) {});
  return owner;
}
}  // namespace

OwnedBytes::OwnedBytes() : owner_(empty_owner()), data_(kEmpty), len_(0) {}

OwnedBytes::OwnedBytes(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // An empty vector's data() may be null, so the view points at kEmpty instead.
  data_ = owner->empty() ? kEmpty : owner->data();
  len_ = owner->size();
  // Moved last: the two lines above still read through owner.
  owner_ = std::move(owner);
}

OwnedBytes OwnedBytes::from_string(std::string_view text) {
  return OwnedBytes(std::vector<uint8_t>(text.begin(), text.end()));
}

void OwnedBytes::bad_slice(size_t start, size_t end) const {
  // Checked first, so slice(5, 4) on twelve bytes reports the reversed order, not the length.
  if (start > end) {
    internal_fault("slice index starts at " + std::to_string(start) + " but ends at " + std::to_string(end));
  }
  internal_fault("range end index " + std::to_string(end) + " out of range for slice of length " + std::to_string(len_));
}

void OwnedBytes::bad_mid() { internal_fault("mid > len"); }

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(size_t at) const {
  if (at > len_) bad_mid();
  return {OwnedBytes(owner_, data_, at), OwnedBytes(owner_, data_ + at, len_ - at)};
}

std::string OwnedBytes::debug() const {
  std::string out = "OwnedBytes([";
  size_t shown = len_ < 10 ? len_ : 10;
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += std::to_string(data_[i]);
  }
  out += "], len=" + std::to_string(len_) + ")";
  return out;
}

}  // namespace lumbra
