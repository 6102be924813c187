// ZIP archives over a bounded file reader or a buffer in memory: central directory (with ZIP64),
// entries streamed through stored, deflate, bzip2, xz and zstd decoders with a CRC check.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/parsers/bounded_source.h"
#include "support/result.h"

namespace tessaro_lib::scanner::parsers::zip {

class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to n bytes at off; fewer only at the end.
  virtual support::Result<std::size_t> read_at(std::uint64_t off, char* buf, std::size_t n) = 0;
};

std::shared_ptr<Source> memory_source(std::string_view bytes);  // the bytes must outlive the source
std::shared_ptr<Source> file_source(BoundedSourceReader reader);

struct Entry {
  std::string name;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_offset = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
};

class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Decompressed bytes; 0 at the end of the entry. Errors on corrupt data or a CRC mismatch.
  virtual support::Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

class Archive {
 public:
  static support::Result<std::shared_ptr<Archive>> open(std::shared_ptr<Source> src);
  std::size_t size() const { return entries_.size(); }
  const Entry& entry(std::size_t i) const { return entries_[i]; }
  std::optional<std::size_t> find(std::string_view name) const;
  support::Result<std::unique_ptr<EntryReader>> open_entry(std::size_t i) const;
  // Whole entry, refusing more than max_bytes of output.
  support::Result<std::string> read_entry(std::size_t i, std::size_t max_bytes) const;

 private:
  std::shared_ptr<Source> src_;
  std::vector<Entry> entries_;
};

}  // namespace tessaro_lib::scanner::parsers::zip
