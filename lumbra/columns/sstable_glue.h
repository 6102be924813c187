// What the columnar file needs of the engine's sorted string tables: the column directory (keys
// with byte-range values) and the value-less dictionaries of Str and Bytes columns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumbra/base/file_slice.h"
#include "lumbra/base/io_error.h"
#include "lumbra/base/owned_bytes.h"
#include "lumbra/base/write.h"

namespace lumbra::columns::glue {

// Builds a table with byte-range values in memory.
class RangeTableWriter {
 public:
  RangeTableWriter();
  ~RangeTableWriter();
  IoResult<void> insert(std::span<const uint8_t> key, uint64_t start, uint64_t end);
  IoResult<std::vector<uint8_t>> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes a value-less table to an output.
class KeyTableWriter {
 public:
  explicit KeyTableWriter(Write& out);
  ~KeyTableWriter();
  IoResult<void> insert(std::span<const uint8_t> key);
  IoResult<void> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct RangeEntry {
  std::vector<uint8_t> key;
  uint64_t start, end;
};

// An opened table, shared read-only.
class Table {
 public:
  virtual ~Table() = default;
  virtual uint64_t num_terms() const = 0;
};
using TablePtr = std::shared_ptr<const Table>;

IoResult<TablePtr> open_range_table(FileSlice slice);
IoResult<TablePtr> open_key_table(OwnedBytes bytes);

// Keys in [lower, upper) (upper absent: to the end) with their range values.
IoResult<std::vector<RangeEntry>> range_entries(const TablePtr& table, std::span<const uint8_t> lower,
                                                std::optional<std::vector<uint8_t>> upper);

// Streams all keys of a table in order with their ordinals.
class KeyStream {
 public:
  virtual ~KeyStream() = default;
  // False at the end; a block that cannot be read is an error.
  virtual IoResult<bool> advance() = 0;
  virtual std::span<const uint8_t> key() const = 0;
  virtual uint64_t term_ord() const = 0;
};
IoResult<std::unique_ptr<KeyStream>> stream_all(const TablePtr& table);

// The key of an ordinal; nothing past the last key.
IoResult<std::optional<std::vector<uint8_t>>> ord_to_term(const TablePtr& table, uint64_t ord);
// The ordinal of a key, or of the next greater key (num_terms when none).
IoResult<uint64_t> find_key_ordinal(const TablePtr& table, std::span<const uint8_t> key);
IoResult<std::optional<uint64_t>> term_ord(const TablePtr& table, std::span<const uint8_t> key);

}  // namespace lumbra::columns::glue
