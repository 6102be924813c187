/*
 * Buffers column values in memory, then writes them as one columnar file. A recorded value becomes
 * a small encoded operation appended to its column's list, while the column's state tracks whether
 * rows were skipped or repeated. At serialization the columns are sorted by name and type, and
 * each list is replayed into row numbers, start offsets and values for the index and value
 * encoders. Strings and byte strings are recorded as ids in first-seen order and become ordinals
 * once their dictionary is sorted. Rows must be recorded in non-decreasing order within a column,
 * because the lists are replayed in recording order.
 */
#include "lumbra/columns/columnar_writer.h"

#include <algorithm>
#include <cstring>

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"
#include "lumbra/columns/compact_space.h"
#include "lumbra/sorted/sstable.h"

namespace lumbra::columns {

using arena::ArenaHashMap;
using arena::MemoryArena;

namespace {

// Rounds the bit count up to whole bytes: 300 needs 9 bits, so (9 + 7) / 8 gives 2 bytes.
uint8_t minimal_len_u64(uint64_t v) { return static_cast<uint8_t>((bitpack::num_bits_u64(v) + 7) / 8); }

// The metadata byte holds the kind in bit 6 and the payload length in the low six bits, so a Value
// with 3 payload bytes starts with 0x43. The length must also fit the 20-byte buffer; the longest
// payload built here is the 16 bytes of an IP address.
EncodedOp make_op(ColumnOperationKind kind, const uint8_t* payload, uint8_t len) {
  EncodedOp op;
  op.bytes[0] = static_cast<uint8_t>((static_cast<uint8_t>(kind) << 6) | len);
  if (len) std::memcpy(op.bytes + 1, payload, len);
  op.len = static_cast<uint8_t>(1 + len);
  return op;
}

// Keeping only the first bytes of buf drops leading zeros only when the low bytes come first, so
// this relies on a little-endian host. Row 300 becomes 02 2C 01.
EncodedOp minimal_op(ColumnOperationKind kind, uint64_t v) {
  uint8_t buf[8];
  std::memcpy(buf, &v, 8);
  return make_op(kind, buf, minimal_len_u64(v));
}

// Bytes that are not present stay zero, which restores what minimal_op cut off; an empty payload
// therefore reads as 0.
uint64_t load_le_upto8(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  std::memcpy(&v, p, n > 8 ? 8 : n);
  return v;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

EncodedOp encode_new_doc(uint32_t row) { return minimal_op(ColumnOperationKind::NewDoc, row); }
EncodedOp encode_value_id(uint32_t id) { return minimal_op(ColumnOperationKind::Value, id); }

// The payload starts with the type code because one numerical column can receive values of
// different types, and their common type is settled only when the column is written.
EncodedOp encode_value_numerical(NumericalValue v) {
  uint8_t buf[9];
  buf[0] = static_cast<uint8_t>(v.type);
  uint64_t u;
  uint8_t n;
  switch (v.type) {
    case NumericalType::I64:
      // Zigzag form keeps small negative numbers short: -3 becomes 5 and takes one byte, where its
      // two's complement form would take eight. The shift is done on the unsigned value so that it
      // cannot overflow a signed one.
      u = (static_cast<uint64_t>(v.i64) << 1) ^ static_cast<uint64_t>(v.i64 >> 63);
      n = minimal_len_u64(u);
      break;
    case NumericalType::U64:
      u = v.u64;
      n = minimal_len_u64(u);
      break;
    case NumericalType::F64:
    default:
      // The bits of a double usually fill the high bytes, so they are stored at full width instead
      // of being trimmed.
      std::memcpy(&u, &v.f64, 8);
      n = 8;
      break;
  }
  std::memcpy(buf + 1, &u, 8);
  return make_op(ColumnOperationKind::Value, buf, static_cast<uint8_t>(1 + n));
}

EncodedOp encode_value_bool(bool v) {
  const uint8_t b = v ? 1 : 0;
  return make_op(ColumnOperationKind::Value, &b, 1);
}

EncodedOp encode_value_ip(const Ipv6Addr& v) { return make_op(ColumnOperationKind::Value, v.octets.data(), 16); }

// Steps through the list by moving cur past one operation per call. vk must match the encoder used
// for the column, since the operation records its kind and length but not which sort of value it
// carries.
std::optional<ColumnOperation> ColumnOperation::deserialize(std::span<const uint8_t>& cur, ValueKind vk) {
  if (cur.empty()) return std::nullopt;
  const uint8_t meta = cur[0];
  // The two kinds use only bit 6, so a set top bit cannot come from make_op and means the list is
  // corrupt.
  if (meta & 0x80) internal_fault("Invalid op metadata byte InvalidData");
  const size_t len = meta & 0x3F;
  if (cur.size() < 1 + len) internal_fault("operation list ends inside an operation");
  const uint8_t* p = cur.data() + 1;
  // The cursor moves on before the payload is decoded; p still points into the caller's buffer,
  // which must stay alive and unchanged.
  cur = cur.subspan(1 + len);
  ColumnOperation op;
  op.kind = (meta & 0x40) ? ColumnOperationKind::Value : ColumnOperationKind::NewDoc;
  if (op.kind == ColumnOperationKind::NewDoc) {
    op.row = static_cast<uint32_t>(load_le_upto8(p, len > 4 ? 4 : len));
    return op;
  }
  switch (vk) {
    case ValueKind::Id: op.id = static_cast<uint32_t>(load_le_upto8(p, len > 4 ? 4 : len)); break;
    case ValueKind::Numerical: {
      if (len == 0) internal_fault("InvalidData");
      auto t = numerical_type_from_code(p[0]);
      if (!t) internal_fault("InvalidData");
      const uint64_t u = load_le_upto8(p + 1, len - 1);
      switch (*t) {
        case NumericalType::I64:
          // Undoes the zigzag step: for u = 5, 5 >> 1 is 2, and XOR with all ones, chosen by the
          // odd low bit, gives -3.
          op.numerical = NumericalValue::from_i64(static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))));
          break;
        case NumericalType::U64: op.numerical = NumericalValue::from_u64(u); break;
        case NumericalType::F64: {
          double d;
          std::memcpy(&d, &u, 8);
          op.numerical = NumericalValue::from_f64(d);
          break;
        }
      }
      break;
    }
    case ValueKind::Bool: op.flag = len > 0 && p[0] == 1; break;
    case ValueKind::IpAddr:
      if (len < 16) internal_fault("InvalidData");
      std::memcpy(op.ip.octets.data(), p, 16);
      break;
  }
  return op;
}

// ---- column state ----

void ColumnWriter::record(uint32_t row, const EncodedOp& value, MemoryArena& arena) {
  // The next row that would leave no gap, or 0 before the first value. It is 64 bits wide so that
  // adding one to the largest row number does not wrap to 0.
  const uint64_t expected = has_last_row ? static_cast<uint64_t>(last_row) + 1 : 0;
  // A row already opened gets no second NewDoc, so its further values simply follow the first. A
  // row lower than last_row also takes this branch and its value would count towards last_row,
  // hence the need for ordered rows.
  if (row < expected) {
    cardinality = Cardinality::Multivalued;
  } else {
    // Only Full is lowered to Optional; Multivalued stays, as it already covers rows without
    // values. Rows 0, 2 give Optional, and rows 0, 2, 2 give Multivalued.
    if (row > expected && cardinality == Cardinality::Full) cardinality = Cardinality::Optional;
    last_row = row;
    has_last_row = true;
    arena::expull_extend_from_slice(values, arena, encode_new_doc(row).span());
  }
  arena::expull_extend_from_slice(values, arena, value.span());
}

// record notices a gap only when a later row arrives, so rows missing at the end are found here.
// With rows 0 to 2 recorded and num_rows 5, expected is 3 and a Full column is reported as
// Optional.
Cardinality ColumnWriter::get_cardinality(uint32_t num_rows) const {
  const uint64_t expected = has_last_row ? static_cast<uint64_t>(last_row) + 1 : 0;
  if (cardinality != Cardinality::Multivalued && expected < num_rows) return Cardinality::Optional;
  return cardinality;
}

uint32_t DictionaryBuilder::get_or_allocate_id(std::span<const uint8_t> bytes, MemoryArena& arena) {
  // Taken before the insertion, so ids run from 0 without holes: keys b, a, b get 0, 1, 0.
  // DictionaryBuilder::serialize depends on this when it uses the ids as positions in its mapping.
  const uint32_t next = static_cast<uint32_t>(map_.len());
  return map_.mutate_or_create<uint32_t>(bytes, arena, [&](std::optional<uint32_t> o) { return o ? *o : next; });
}

// ---- columnar writer ----

ColumnarWriter::ColumnarWriter() = default;

ArenaHashMap* ColumnarWriter::table_for(ColumnType t) {
  // Dropping const is valid because this overload runs on a non-const writer, whose tables are
  // members of it.
  return const_cast<ArenaHashMap*>(static_cast<const ColumnarWriter*>(this)->table_for(t));
}

const ArenaHashMap* ColumnarWriter::table_for(ColumnType t) const {
  switch (t) {
    // The three numerical types share a table, so a name has at most one numerical column,
    // whatever mix of types it receives.
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: return &numerical_;
    case ColumnType::Bytes: return &bytes_;
    case ColumnType::Str: return &str_;
    case ColumnType::Bool: return &bool_;
    case ColumnType::IpAddr: return &ip_addr_;
    case ColumnType::DateTime: return &datetime_;
  }
  return nullptr;
}

StrOrBytesColumnWriter ColumnarWriter::new_str_or_bytes_writer() {
  StrOrBytesColumnWriter w;
  // The state refers to its dictionary by position, not by pointer: the vector may relocate its
  // elements when it grows, and a plain number keeps the state trivially copyable.
  w.dictionary_id = static_cast<uint32_t>(dictionaries_.size());
  dictionaries_.emplace_back();
  return w;
}

// Declares a column before or after it has values; an existing one keeps its recorded operations.
// A declared column that never gets a value is still written to the file.
void ColumnarWriter::record_column_type(std::string_view name, ColumnType type, bool sort_values_within_row) {
  if (sort_values_within_row && type != ColumnType::Bytes && type != ColumnType::Str)
    internal_fault("sort_values_within_row is only allowed for Bytes and Str columns");
  switch (type) {
    case ColumnType::Bytes:
    case ColumnType::Str:
      table_for(type)->mutate_or_create<StrOrBytesColumnWriter>(name, [&](std::optional<StrOrBytesColumnWriter> o) {
        StrOrBytesColumnWriter w = o ? *o : new_str_or_bytes_writer();
        // Overwritten on each call, so the last declaration of the column decides whether its
        // values are sorted.
        w.sort_values_within_row = sort_values_within_row;
        return w;
      });
      break;
    case ColumnType::Bool:
    case ColumnType::IpAddr:
    case ColumnType::DateTime:
      table_for(type)->mutate_or_create<ColumnWriter>(name, [](std::optional<ColumnWriter> o) {
        return o ? *o : ColumnWriter{};
      });
      break;
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      numerical_.mutate_or_create<NumericalColumnWriter>(name, [&](std::optional<NumericalColumnWriter> o) {
        NumericalColumnWriter w = o ? *o : NumericalColumnWriter{};
        w.compatible_numerical_types.force(*column_numerical_type(type));
        return w;
      });
      break;
  }
}

void ColumnarWriter::record_numerical(uint32_t row, std::string_view name, NumericalValue value) {
  // The callback works on a copy of the state, and what it returns becomes the stored state.
  // Leaving out the return of w would lose the updated list and last row, even though the
  // operation bytes are already in arena_.
  numerical_.mutate_or_create<NumericalColumnWriter>(name, [&](std::optional<NumericalColumnWriter> o) {
    NumericalColumnWriter w = o ? *o : NumericalColumnWriter{};
    w.record_numerical_value(row, value, arena_);
    return w;
  });
}

void ColumnarWriter::record_plain(ArenaHashMap& table, uint32_t row, std::string_view name, const EncodedOp& op) {
  table.mutate_or_create<ColumnWriter>(name, [&](std::optional<ColumnWriter> o) {
    ColumnWriter w = o ? *o : ColumnWriter{};
    w.record(row, op, arena_);
    return w;
  });
}

void ColumnarWriter::record_datetime(uint32_t row, std::string_view name, int64_t ts) {
  // Timestamps travel as I64 numerical operations, which is why serialize replays DateTime columns
  // with the numerical decoder.
  record_plain(datetime_, row, name, encode_value_numerical(NumericalValue::from_i64(ts)));
}

void ColumnarWriter::record_bool(uint32_t row, std::string_view name, bool v) {
  record_plain(bool_, row, name, encode_value_bool(v));
}

void ColumnarWriter::record_ip_addr(uint32_t row, std::string_view name, const Ipv6Addr& v) {
  record_plain(ip_addr_, row, name, encode_value_ip(v));
}

void ColumnarWriter::record_str_or_bytes(ArenaHashMap& table, uint32_t row, std::string_view name,
                                         std::span<const uint8_t> value) {
  table.mutate_or_create<StrOrBytesColumnWriter>(name, [&](std::optional<StrOrBytesColumnWriter> o) {
    StrOrBytesColumnWriter w = o ? *o : new_str_or_bytes_writer();
    // The id reflects only the order of first appearance; the sorted position is unknown until the
    // last key has arrived, so serialize translates ids later.
    const uint32_t id = dictionaries_[w.dictionary_id].get_or_allocate_id(value, arena_);
    w.writer.record(row, encode_value_id(id), arena_);
    return w;
  });
}

void ColumnarWriter::record_str(uint32_t row, std::string_view name, std::string_view value) {
  record_str_or_bytes(str_, row, name, as_bytes(value));
}

void ColumnarWriter::record_bytes(uint32_t row, std::string_view name, std::span<const uint8_t> value) {
  record_str_or_bytes(bytes_, row, name, value);
}

uint64_t ColumnarWriter::mem_usage() const {
  uint64_t total = arena_.mem_usage();
  for (const ArenaHashMap* t : {&numerical_, &datetime_, &bool_, &ip_addr_, &bytes_, &str_}) total += t->mem_usage();
  for (const auto& d : dictionaries_) total += d.mem_usage();
  return total;
}

// Finds the column by scanning the whole table, so the cost grows with the number of columns. The
// result is a copy whose list is still read from arena_.
std::optional<ColumnWriter> ColumnarWriter::column_state(std::string_view name, ColumnType type) const {
  const ArenaHashMap* t = table_for(type);
  auto it = t->iter();
  while (auto kv = it.next()) {
    if (std::string_view(reinterpret_cast<const char*>(kv->first.data()), kv->first.size()) != name) continue;
    switch (type) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64: {
        auto w = t->read_value<NumericalColumnWriter>(kv->second);
        // A numerical column answers only for the type it would be written as now; asking for
        // either of the other two types finds nothing.
        if (numerical_column_type(w.compatible_numerical_types.to_numerical_type()) != type) return std::nullopt;
        return w.writer;
      }
      case ColumnType::Bytes:
      case ColumnType::Str: return t->read_value<StrOrBytesColumnWriter>(kv->second).writer;
      default: return t->read_value<ColumnWriter>(kv->second);
    }
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> ColumnarWriter::operations_of(std::string_view name, ColumnType type) const {
  auto w = column_state(name, type);
  if (!w) return std::nullopt;
  std::vector<uint8_t> out;
  arena::expull_read_to_end(w->values, arena_, out);
  return out;
}

std::optional<Cardinality> ColumnarWriter::cardinality_of(std::string_view name, ColumnType type,
                                                          uint32_t num_rows) const {
  auto w = column_state(name, type);
  if (!w) return std::nullopt;
  return w->get_cardinality(num_rows);
}

namespace {

uint64_t numerical_to_u64(NumericalValue v) {
  switch (v.type) {
    case NumericalType::I64: return MapU64ToI64::inverse(v.i64);
    case NumericalType::U64: return v.u64;
    case NumericalType::F64: return MapU64ToF64::inverse(v.f64);
  }
  return 0;
}

// Replays one operation list into the index lists and the values, by cardinality.
template <class V, class F>
void replay(std::span<const uint8_t> ops, ValueKind vk, Cardinality card, std::vector<uint32_t>& rows,
            std::vector<uint32_t>& starts, std::vector<V>& values, F&& decode) {
  // For row 0 with values a, b and row 3 with value c, a Multivalued replay gives rows {0, 3},
  // starts {0, 2, 3} and values {a, b, c}. Optional fills rows and values, and Full fills values
  // alone.
  uint32_t cur_row = 0;
  bool row_has_value = false;
  uint32_t count = 0;
  while (auto op = ColumnOperation::deserialize(ops, vk)) {
    if (op->kind == ColumnOperationKind::NewDoc) {
      if (card == Cardinality::Optional) rows.push_back(op->row);
      cur_row = op->row;
      row_has_value = false;
      continue;
    }
    if (card == Cardinality::Multivalued) {
      // The row is listed at its first value rather than at NewDoc, so each listed row owns a
      // non-empty range.
      if (!row_has_value) {
        row_has_value = true;
        rows.push_back(cur_row);
        starts.push_back(count);
      }
      ++count;
    }
    values.push_back(decode(*op));
  }
  // Closes the last range, leaving starts one entry longer than rows, so the values of entry i lie
  // between starts[i] and starts[i + 1].
  if (card == Cardinality::Multivalued) starts.push_back(count);
}

ColumnIndexInput index_input(Cardinality card, std::vector<uint32_t>& rows, std::vector<uint32_t>& starts,
                             uint32_t num_rows) {
  ColumnIndexInput in;
  in.cardinality = card;
  in.num_rows = num_rows;
  // A Full column needs no row list because a value's position is its row number.
  if (card != Cardinality::Full) in.rows = std::make_shared<SpanSource<uint32_t>>(std::span<const uint32_t>(rows));
  if (card == Cardinality::Multivalued)
    in.start_offsets = std::make_shared<SpanSource<uint32_t>>(std::span<const uint32_t>(starts));
  return in;
}

IoResult<void> put_u32(Write& w, uint32_t v) {
  std::vector<uint8_t> b;
  put_u32_le(b, v);
  return w.write_all(b);
}

}  // namespace

IoResult<void> ColumnarWriter::serialize(uint32_t num_rows, Write& output) {
  ColumnarSerializer ser(output);
  struct Item {
    std::span<const uint8_t> name;
    ColumnType type;
    const ArenaHashMap* table;
    arena::Addr addr;
  };
  std::vector<Item> items;
  // The items keep spans of the names and addresses inside the tables, so nothing may be recorded
  // until serialize is done.
  auto gather = [&](const ArenaHashMap& t, std::optional<ColumnType> fixed) {
    auto it = t.iter();
    while (auto kv = it.next()) {
      ColumnType type;
      if (fixed) {
        type = *fixed;
      } else {
        type = numerical_column_type(
            t.read_value<NumericalColumnWriter>(kv->second).compatible_numerical_types.to_numerical_type());
      }
      items.push_back(Item{kv->first, type, &t, kv->second});
    }
  };
  gather(numerical_, std::nullopt);
  gather(bytes_, ColumnType::Bytes);
  gather(str_, ColumnType::Str);
  gather(bool_, ColumnType::Bool);
  gather(ip_addr_, ColumnType::IpAddr);
  gather(datetime_, ColumnType::DateTime);
  // This must give the byte order of the directory keys, which are the name, a zero byte and the
  // type code, because a sorted string table takes its keys in ascending order.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    const auto c = std::lexicographical_compare_three_way(a.name.begin(), a.name.end(), b.name.begin(), b.name.end());
    if (c != 0) return c < 0;
    return column_type_code(a.type) < column_type_code(b.type);
  });

  // These buffers are shared by the columns to reuse their capacity, and are cleared before each
  // replay.
  std::vector<uint8_t> ops;
  std::vector<uint32_t> rows, starts;
  std::vector<uint64_t> values;
  std::vector<u128> values128;
  for (const Item& item : items) {
    // Zero separates name and type code in the directory key, so a name containing one would be
    // ambiguous. Such a column is left out without an error.
    if (std::find(item.name.begin(), item.name.end(), 0) != item.name.end()) continue;
    ColumnWriter cw;
    // DateTime columns do not change this default, which matches the I64 form in which they were
    // recorded.
    NumericalType num_type = NumericalType::I64;
    std::optional<StrOrBytesColumnWriter> sb;
    switch (item.type) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64: {
        auto w = item.table->read_value<NumericalColumnWriter>(item.addr);
        cw = w.writer;
        num_type = w.compatible_numerical_types.to_numerical_type();
        break;
      }
      case ColumnType::Bytes:
      case ColumnType::Str:
        sb = item.table->read_value<StrOrBytesColumnWriter>(item.addr);
        cw = sb->writer;
        break;
      default: cw = item.table->read_value<ColumnWriter>(item.addr);
    }
    const Cardinality card = cw.get_cardinality(num_rows);
    const uint64_t start = ser.begin_column(item.name, item.type);
    Write& body = ser.writer();
    std::vector<uint32_t> mapping;
    uint64_t dict_len = 0;
    if (sb) {
      if (sb->dictionary_id >= dictionaries_.size()) internal_fault("dictionary id without a dictionary");
      // body counts from the start of the output, so a separate counter is needed to measure the
      // dictionary by itself.
      CountingWriter dc(body);
      // The dictionary has to be written before the replay, since the mapping it returns turns the
      // recorded ids into ordinals.
      LUMBRA_TRY_ASSIGN(mapping, dictionaries_[sb->dictionary_id].serialize(arena_, dc));
      dict_len = dc.written_bytes();
    }
    ops.clear();
    rows.clear();
    starts.clear();
    values.clear();
    values128.clear();
    arena::expull_read_to_end(cw.values, arena_, ops);
    std::span<const uint8_t> cur(ops);
    switch (item.type) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64:
      case ColumnType::DateTime:
        // Values may carry different type codes within a column, so each is first converted to the
        // column's settled type and then to its u64 form.
        replay(cur, ValueKind::Numerical, card, rows, starts, values,
               [&](const ColumnOperation& op) { return numerical_to_u64(coerce(op.numerical, num_type)); });
        break;
      case ColumnType::Bool:
        replay(cur, ValueKind::Bool, card, rows, starts, values,
               [](const ColumnOperation& op) { return uint64_t{op.flag ? 1u : 0u}; });
        break;
      case ColumnType::IpAddr:
        replay(cur, ValueKind::IpAddr, card, rows, starts, values128,
               [](const ColumnOperation& op) { return op.ip.to_u128(); });
        break;
      case ColumnType::Bytes:
      case ColumnType::Str:
        replay(cur, ValueKind::Id, card, rows, starts, values, [&](const ColumnOperation& op) {
          if (op.id >= mapping.size()) internal_fault("unordered id without an ordinal");
          return uint64_t{mapping[op.id]};
        });
        // Ordinals follow the byte order of the terms, so sorting the numbers sorts the terms.
        // With starts {0, 2, 3} the ranges [0, 2) and [2, 3) are sorted separately and no value
        // changes rows. Other cardinalities hold at most one value per row.
        if (card == Cardinality::Multivalued && sb->sort_values_within_row) {
          for (size_t i = 0; i + 1 < starts.size(); ++i) {
            if (starts[i + 1] > values.size()) internal_fault("start position beyond the values");
            std::sort(values.begin() + starts[i], values.begin() + starts[i + 1]);
          }
        }
        break;
    }
    // A body consists of the dictionary if there is one, the index, the values, and then the
    // lengths. The lengths come last because they are known only after writing, and the output is
    // never rewound.
    LUMBRA_TRY_ASSIGN(uint32_t index_len, serialize_column_index(index_input(card, rows, starts, num_rows), body));
    if (item.type == ColumnType::IpAddr) {
      LUMBRA_TRY(serialize_u128_column_values(SpanSource<u128>(values128), body));
    } else {
      LUMBRA_TRY(serialize_u64_column_values_b(SpanSource<uint64_t>(values), COLUMN_VALUE_CODECS, body));
    }
    LUMBRA_TRY(put_u32(body, index_len));
    // Only Str and Bytes bodies end with this second length, so the column type must be known
    // before the end of a body can be interpreted.
    if (sb) LUMBRA_TRY(put_u32(body, static_cast<uint32_t>(dict_len)));
    LUMBRA_TRY(ser.end_column(start));
  }
  return ser.finish(num_rows);
}

}  // namespace lumbra::columns
// ---- serializer and dictionaries (over the sorted string tables) ----
namespace lumbra::columns {

class DirectoryWriter {
 public:
  // Builds the directory in memory while column bodies go to the output. The members are
  // initialized in declaration order, and each depends on the one before: out points at bytes and
  // table writes to out. For the same reason the object must stay at a fixed address.
  DirectoryWriter() : out(&bytes), table(out, sorted::ValueKind::Range) { bytes.reserve(100000); }
  std::vector<uint8_t> bytes;
  VecWriter out;
  sorted::SSTableWriter table;
};

// Bodies go through counting_, which supplies their offsets; the footer goes straight to output_,
// so written() does not include it. Offsets are relative to where this serializer began writing.
ColumnarSerializer::ColumnarSerializer(Write& output)
    : output_(output), counting_(output), dir_(std::make_unique<DirectoryWriter>()) {}
// Defined here because destroying the unique_ptr needs the complete DirectoryWriter, which the
// header only declares.
ColumnarSerializer::~ColumnarSerializer() = default;

// Writes nothing; it prepares the directory key and notes the offset. There is room for one
// pending key, so each column must be ended before the next begins.
uint64_t ColumnarSerializer::begin_column(std::span<const uint8_t> name, ColumnType type) {
  key_.assign(name.begin(), name.end());
  key_.push_back(0);
  key_.push_back(column_type_code(type));
  return counting_.written_bytes();
}

IoResult<void> ColumnarSerializer::end_column(uint64_t start) {
  // The body's range ends at the current offset, so everything belonging to the column, including
  // its trailing lengths, must be written by now. Columns must come in ascending key order.
  LUMBRA_TRY(dir_->table.insert_range(key_, sorted::ByteRange{start, counting_.written_bytes()}));
  key_.clear();
  return {};
}

IoResult<void> ColumnarSerializer::finish(uint32_t num_rows) {
  // Finishing the table has to precede taking its bytes, or its final part would be missing. The
  // serializer cannot accept more columns afterwards.
  LUMBRA_TRY(dir_->table.finish());
  std::vector<uint8_t> footer = std::move(dir_->bytes);
  // Measured before the fixed fields are appended, so it covers the directory alone. The fields
  // add 8 + 4 + 4 + 4 = 20 bytes, equal to COLUMNAR_FOOTER_LEN, and the directory starts dir_len
  // bytes before them.
  const uint64_t dir_len = footer.size();
  put_u64_le(footer, dir_len);
  put_u32_le(footer, num_rows);
  put_u32_le(footer, COLUMNAR_VERSION);
  put_u32_le(footer, COLUMNAR_MAGIC);
  LUMBRA_TRY(output_.write_all(footer));
  return output_.flush();
}

IoResult<std::vector<uint32_t>> DictionaryBuilder::serialize(const arena::MemoryArena& arena, Write& out) const {
  std::vector<std::pair<std::span<const uint8_t>, uint32_t>> entries;
  entries.reserve(map_.len());
  auto it = map_.iter(arena);
  while (auto kv = it.next()) entries.emplace_back(kv->first, arena.read<uint32_t>(kv->second));
  // Compares unsigned bytes, with a shorter key before a longer one it begins. The keys are
  // distinct because the map hands out one id per key.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
  });
  std::vector<uint32_t> mapping(entries.size(), 0);
  sorted::SSTableWriter w(out, sorted::ValueKind::None);
  for (size_t k = 0; k < entries.size(); ++k) {
    LUMBRA_TRY(w.insert(entries[k].first));
    if (entries[k].second >= mapping.size()) internal_fault("unordered id beyond the dictionary");
    // The position k in sorted order is the ordinal. If b was seen first (id 0) and a second (id
    // 1), sorting gives a, b and the mapping becomes {1, 0}. Since the ids have no holes, every
    // slot is filled.
    mapping[entries[k].second] = static_cast<uint32_t>(k);
  }
  LUMBRA_TRY(w.finish());
  return mapping;
}

}  // namespace lumbra::columns
