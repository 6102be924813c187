// Immutable views onto bytes kept alive by a shared owner (a heap vector, a memory map, a static
// empty buffer). Copies share the owner; narrowing checks bounds and never copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra {

// The same pointer without a share of its ownership (no reference count moves when it is
// copied): use it only while `p`'s owner lives.
template <class T>
std::shared_ptr<T> unowned(const std::shared_ptr<T>& p) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), p.get());
}

class OwnedBytes {
 public:
  // The empty view over a shared static buffer.
  OwnedBytes();
  static OwnedBytes empty() { return OwnedBytes(); }
  // A view over all of a vector's bytes; the vector becomes the owner.
  explicit OwnedBytes(std::vector<uint8_t> bytes);
  static OwnedBytes from_string(std::string_view text);
  // A view over bytes owned by `owner` (for example a memory map).
  OwnedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t len)
      : owner_(std::move(owner)), data_(data), len_(len) {}
  // A view that holds no owner (no reference count moves): use it only while the owner lives.
  static OwnedBytes borrowed(const uint8_t* data, size_t len) { return OwnedBytes(nullptr, data, len); }

  const uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  std::span<const uint8_t> as_span() const { return {data_, len_}; }
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data_), len_}; }
  std::vector<uint8_t> to_vec() const { return {data_, data_ + len_}; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + len_; }

  // [start, end) relative to this view. Throws InternalFault when start > end or end > len.
  // In line: a search cuts several views per term and segment.
  OwnedBytes slice(size_t start, size_t end) const {
    if (start > end || end > len_) [[unlikely]] bad_slice(start, end);
    return OwnedBytes(owner_, data_ + start, end - start);
  }
  OwnedBytes slice_from(size_t start) const { return slice(start, len_); }
  // [0, at) and [at, len). Throws "mid > len" when at > len.
  std::pair<OwnedBytes, OwnedBytes> split(size_t at) const;
  // Drops the first n bytes from this view and returns them. Throws "mid > len" when n > len.
  OwnedBytes advance(size_t n) {
    if (n > len_) [[unlikely]] bad_mid();
    OwnedBytes head(owner_, data_, n);
    data_ += n;
    len_ -= n;
    return head;
  }

  const std::shared_ptr<const void>& owner() const { return owner_; }
  // This view made of's [start, end) in place, holding of's owner, or none with borrow: no view
  // made and dropped on the way, and no reference count moves where this one holds the same owner.
  void assign_slice(const OwnedBytes& of, size_t start, size_t end, bool borrow = false) {
    if (start > end || end > of.len_) [[unlikely]] of.bad_slice(start, end);
    if (borrow) owner_.reset();
    else owner_ = of.owner_;
    data_ = of.data_ + start;
    len_ = end - start;
  }

  // "OwnedBytes([1, 2, 3], len=3)": the first min(len, 10) bytes and the length.
  std::string debug() const;

  friend bool operator==(const OwnedBytes& a, const OwnedBytes& b) {
    return a.as_string_view() == b.as_string_view();
  }

 private:
  [[noreturn]] void bad_slice(size_t start, size_t end) const;
  [[noreturn]] static void bad_mid();
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

}  // namespace lumbra
