// The trailer of every file written through the managed directory: the footer JSON
// {"version":{...},"crc":N}, then its length N and the magic 1337, both u32 little-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumbra/base/crc32.h"
#include "lumbra/src/directory/directory.h"

namespace lumbra {

inline constexpr uint32_t kFooterMagic = 1337;
inline constexpr uint32_t kMaxFooterLen = 50000;

struct Footer {
  Version version;
  uint32_t crc = 0;
  // Compact JSON in key order.
  std::string to_json_text() const;
  static IoResult<Footer> parse(std::string_view text);
  // The footer and the body before it; I/O errors for damaged or foreign files.
  static IoResult<std::pair<Footer, FileSlice>> extract(const FileSlice& file);
  // The body's CRC-32 against the footer's: an invalid-data error naming both values when they differ.
  IoResult<void> verify_body(const FileSlice& body) const;
  // Index format 4..7 is readable.
  std::optional<FormatIncompatibility> is_compatible() const;
};

// Keeps a running CRC-32 of the body; terminate appends the footer and terminates the inner writer.
class FooterWriter final : public FileWriter {
 public:
  explicit FooterWriter(std::unique_ptr<FileWriter> inner) : inner_(std::move(inner)) {}
  IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override;
  IoResult<void> terminate() override;

 private:
  std::unique_ptr<FileWriter> inner_;
  Crc32 crc_;
};

}  // namespace lumbra
