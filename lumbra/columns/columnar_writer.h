// Recording fast values per column while a segment is built, and writing the segment's columnar
// file. Every column's state lives in an arena hash map keyed by column name; its values are
// appended as encoded operations to an unrolled list in one shared arena.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lumbra/arena/expull.h"
#include "lumbra/arena/shared_arena_hashmap.h"
#include "lumbra/base/write.h"
#include "lumbra/columns/column_index.h"
#include "lumbra/columns/column_type.h"
#include "lumbra/columns/column_values.h"

namespace lumbra::columns {

// ---- operations ----

enum class ColumnOperationKind : uint8_t { NewDoc = 0, Value = 1 };

// The encoded bytes of one operation: metadata byte then payload (at most 17 bytes in all).
struct EncodedOp {
  uint8_t bytes[20];
  uint8_t len = 0;
  std::span<const uint8_t> span() const { return {bytes, len}; }
};
EncodedOp encode_new_doc(uint32_t row);
EncodedOp encode_value_id(uint32_t id);
EncodedOp encode_value_numerical(NumericalValue v);
EncodedOp encode_value_bool(bool v);
EncodedOp encode_value_ip(const Ipv6Addr& v);

enum class ValueKind { Id, Numerical, Bool, IpAddr };

// One decoded operation.
struct ColumnOperation {
  ColumnOperationKind kind;
  uint32_t row = 0;             // NewDoc
  uint32_t id = 0;              // Value of a Str/Bytes column
  NumericalValue numerical;     // Value of a numerical or DateTime column
  bool flag = false;            // Value of a Bool column
  Ipv6Addr ip;                  // Value of an IpAddr column
  // The next operation of cursor, or nothing at its end. Broken lists stop with an internal fault.
  static std::optional<ColumnOperation> deserialize(std::span<const uint8_t>& cursor, ValueKind kind);
};

// ---- column state (plain data, stored in arena entries) ----

struct ColumnWriter {
  uint32_t last_row = 0;
  bool has_last_row = false;
  Cardinality cardinality = Cardinality::Full;
  arena::ExpUnrolledLinkedList values;

  void record(uint32_t row, const EncodedOp& value, arena::MemoryArena& arena);
  Cardinality get_cardinality(uint32_t num_rows) const;
};

struct NumericalColumnWriter {
  ColumnWriter writer;
  CompatibleNumericalTypes compatible_numerical_types;
  void record_numerical_value(uint32_t row, NumericalValue v, arena::MemoryArena& arena) {
    compatible_numerical_types.accept_value(v);
    writer.record(row, encode_value_numerical(v), arena);
  }
};

struct StrOrBytesColumnWriter {
  ColumnWriter writer;
  uint32_t dictionary_id = 0;
  bool sort_values_within_row = false;
};

static_assert(std::is_trivially_copyable_v<NumericalColumnWriter>);
static_assert(std::is_trivially_copyable_v<StrOrBytesColumnWriter>);

class DictionaryBuilder {
 public:
  uint32_t get_or_allocate_id(std::span<const uint8_t> bytes, arena::MemoryArena& arena);
  // Writes the sorted keys as a value-less sorted string table; returns the mapping from
  // first-appearance id to ordinal.
  IoResult<std::vector<uint32_t>> serialize(const arena::MemoryArena& arena, Write& out) const;
  uint64_t mem_usage() const { return map_.mem_usage(); }
  size_t len() const { return map_.len(); }

 private:
  arena::SharedArenaHashMap map_;
};

// ---- file layout ----

inline constexpr uint32_t COLUMNAR_VERSION = 2;
inline constexpr uint32_t COLUMNAR_MAGIC = 0x42777102u;
inline constexpr size_t COLUMNAR_FOOTER_LEN = 20;

class DirectoryWriter;

// Lays out column bodies, then the column directory and the footer.
class ColumnarSerializer {
 public:
  explicit ColumnarSerializer(Write& output);
  ~ColumnarSerializer();
  ColumnarSerializer(const ColumnarSerializer&) = delete;
  ColumnarSerializer& operator=(const ColumnarSerializer&) = delete;

  // Returns the start offset of the body; write the body through writer().
  uint64_t begin_column(std::span<const uint8_t> name, ColumnType type);
  IoResult<void> end_column(uint64_t start);
  IoResult<void> finish(uint32_t num_rows);
  Write& writer() { return counting_; }
  uint64_t written() const { return counting_.written_bytes(); }

 private:
  Write& output_;
  CountingWriter counting_;
  std::vector<uint8_t> key_;
  std::unique_ptr<DirectoryWriter> dir_;
};

class ColumnarWriter {
 public:
  ColumnarWriter();

  void record_column_type(std::string_view column_name, ColumnType type, bool sort_values_within_row);
  void record_numerical(uint32_t row, std::string_view column_name, NumericalValue value);
  void record_datetime(uint32_t row, std::string_view column_name, int64_t timestamp);
  void record_bool(uint32_t row, std::string_view column_name, bool value);
  void record_ip_addr(uint32_t row, std::string_view column_name, const Ipv6Addr& value);
  void record_str(uint32_t row, std::string_view column_name, std::string_view value);
  void record_bytes(uint32_t row, std::string_view column_name, std::span<const uint8_t> value);
  uint64_t mem_usage() const;

  IoResult<void> serialize(uint32_t num_rows, Write& output);

  // The encoded operation list of a column, for inspection.
  std::optional<std::vector<uint8_t>> operations_of(std::string_view column_name, ColumnType type) const;
  std::optional<Cardinality> cardinality_of(std::string_view column_name, ColumnType type, uint32_t num_rows) const;

 private:
  void record_plain(arena::ArenaHashMap& table, uint32_t row, std::string_view name, const EncodedOp& op);
  void record_str_or_bytes(arena::ArenaHashMap& table, uint32_t row, std::string_view name,
                           std::span<const uint8_t> value);
  StrOrBytesColumnWriter new_str_or_bytes_writer();
  arena::ArenaHashMap* table_for(ColumnType t);
  const arena::ArenaHashMap* table_for(ColumnType t) const;
  std::optional<ColumnWriter> column_state(std::string_view name, ColumnType type) const;

  arena::ArenaHashMap numerical_, datetime_, bool_, ip_addr_, bytes_, str_;
  arena::MemoryArena arena_;
  std::vector<DictionaryBuilder> dictionaries_;
};

}  // namespace lumbra::columns
