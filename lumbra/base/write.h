// The byte-writer interface the engine writes its files through, and an in-memory writer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lumbra/base/io_error.h"

namespace lumbra {

class Write {
 public:
  virtual ~Write() = default;
  // Takes some of the bytes, returns how many.
  virtual IoResult<size_t> write(std::span<const uint8_t> bytes) = 0;
  virtual IoResult<void> flush() = 0;
  // Retries interrupted writes; a write that takes 0 bytes fails with "failed to write whole buffer".
  IoResult<void> write_all(std::span<const uint8_t> bytes);
  IoResult<void> write_all(std::string_view text) {
    return write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

class VecWriter final : public Write {
 public:
  VecWriter() = default;
  explicit VecWriter(std::vector<uint8_t>* target) : target_(target) {}
  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    target_->insert(target_->end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  IoResult<void> flush() override { return {}; }
  std::vector<uint8_t>& bytes() { return *target_; }

 private:
  std::vector<uint8_t> own_;
  std::vector<uint8_t>* target_ = &own_;
};

// Counts the bytes written through it.
class CountingWriter final : public Write {
 public:
  explicit CountingWriter(Write& inner) : inner_(inner) {}
  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    LUMBRA_TRY_ASSIGN(size_t n, inner_.write(bytes));
    written_ += n;
    return n;
  }
  IoResult<void> flush() override { return inner_.flush(); }
  uint64_t written_bytes() const { return written_; }

 private:
  Write& inner_;
  uint64_t written_ = 0;
};

}  // namespace lumbra
