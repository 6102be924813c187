/*
 * Opens a columnar file and turns its stored columns into typed, readable ones.
 * ColumnarReader::open checks the footer and opens the column directory, which read_columns and
 * iter_columns walk to hand out handles. A handle carries a file slice, a type, the format version
 * and the row count; the column's bytes are read only when it is opened. Opening cuts the body
 * apart by the lengths stored at its end, opens index and values, and refuses a pair that does not
 * fit together. Failures pass up through each step as IoResult errors.
 */
#include "lumbra/columns/columnar_reader.h"

#include "lumbra/base/binary.h"
#include "lumbra/columns/columnar_writer.h"
#include "lumbra/columns/compact_space.h"

namespace lumbra::columns {

// Copies well-formed UTF-8 unchanged and puts U+FFFD in place of malformed parts. The output can
// outgrow the reserved size, since one bad byte turns into three.
std::string utf8_lossy(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  const char* repl = "\xEF\xBF\xBD";
  while (i < b.size()) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need;
    // These limits apply to the second byte only. They shut out overlong forms (after E0 and F0),
    // surrogates (after ED) and code points above U+10FFFF (after F4); later bytes use the full 80
    // to BF range.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else {
      // A stray continuation byte or a byte that can never start a sequence is replaced by itself,
      // and decoding resumes at the next byte.
      out += repl;
      ++i;
      continue;
    }
    size_t j = 1;
    bool ok = true;
    for (; j <= need; ++j) {
      // Input that ends inside a sequence counts as malformed, so no byte beyond the span is read.
      if (i + j >= b.size()) { ok = false; break; }
      const uint8_t cc = b[i + j];
      const uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) { ok = false; break; }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(b.data() + i), need + 1);
      i += need + 1;
    } else {
      out += repl;
      // j is the index of the byte that failed, which is not consumed. For E2 82 41 the loop stops
      // at j = 2, so E2 82 becomes one replacement and 41 is then read as the letter A.
      i += j;  // the maximal valid prefix counts as one replaced sequence
    }
  }
  return out;
}

IoResult<bool> BytesColumn::ord_to_bytes(uint64_t ord, std::vector<uint8_t>& out) const {
  return dictionary->ord_to_term(ord, out);
}

IoResult<std::optional<uint64_t>> BytesColumn::term_ord(std::span<const uint8_t> key) const {
  LUMBRA_TRY_ASSIGN(auto hit, dictionary->find_term_ordinal(key));
  // The lookup can also report a position for a key that is absent. Only an exact hit is a real
  // ordinal, so anything else gives an empty optional and no error.
  if (hit.kind == sorted::TermOrdHit::Kind::Exact) return std::optional<uint64_t>(hit.ordinal);
  return std::optional<uint64_t>();
}

IoResult<bool> StrColumn::ord_to_str(uint64_t ord, std::string& out) const {
  std::vector<uint8_t> b;
  LUMBRA_TRY_ASSIGN(bool found, bytes.ord_to_bytes(ord, b));
  // The bytes are copied as stored, with no UTF-8 check. out is overwritten even when the ordinal
  // was not found, so callers must look at the returned flag.
  out.assign(b.begin(), b.end());
  return found;
}

namespace {

// Splits a value column body: index (first L bytes), values, u32 L.
IoResult<std::pair<OwnedBytes, OwnedBytes>> split_value_body(const OwnedBytes& body) {
  // Without this check, the subtraction of 4 below would wrap for a tiny body. In a 100-byte body
  // whose last four bytes say 30, the index is bytes 0 to 30 and the values are bytes 30 to 96.
  if (body.size() < 4) return fail(invalid_data("Column body is truncated"));
  const uint32_t l = load_u32_le(body.data() + body.size() - 4);
  if (l > body.size() - 4) return fail(invalid_data("Column index length exceeds the column body"));
  return std::make_pair(body.slice(0, l), body.slice(l, body.size() - 4));
}

// A damaged file can pair an index with values of another length; every read the index
// allows must stay within the values, so such a column is refused when it is opened.
template <class T>
IoResult<Column<T>> checked(Column<T> c, uint32_t num_rows) {
  const uint32_t nv = c.values->num_vals();
  bool ok = true;
  switch (c.index.kind()) {
    // An empty index leads to no values, so their number does not matter.
    case ColumnIndex::Kind::Empty: break;
    case ColumnIndex::Kind::Full: ok = nv == num_rows; break;
    case ColumnIndex::Kind::Optional:
      ok = c.index.as_optional().num_rows() == num_rows && c.index.as_optional().num_non_null_rows() == nv;
      break;
    case ColumnIndex::Kind::Multivalued: {
      const auto& mv = c.index.as_multivalued();
      const auto& starts = *mv.start_index_column;
      // The count is tested first because num_vals() - 1 would wrap on an empty start column. No
      // start may pass the end of the values, and the last one must equal their number: starts 0,
      // 2, 2, 5 need exactly 5 values.
      ok = mv.num_docs() == num_rows && starts.num_vals() > 0 && starts.max_value() <= nv &&
           starts.get_val(starts.num_vals() - 1) == nv;
      break;
    }
  }
  if (!ok) return fail(invalid_data("Column index and values do not agree"));
  return c;
}

template <class T>
IoResult<Column<T>> open_value_column(const OwnedBytes& body, uint32_t version, uint32_t num_rows) {
  LUMBRA_TRY_ASSIGN(auto parts, split_value_body(body));
  Column<T> c;
  // The format version affects only how the index is opened; the values block is opened without
  // it.
  LUMBRA_TRY_ASSIGN(c.index, open_column_index(parts.first, version));
  LUMBRA_TRY_ASSIGN(c.values, open_u64_column_values<T>(parts.second));
  return checked(std::move(c), num_rows);
}

IoResult<BytesColumn> open_bytes_column(const OwnedBytes& body, uint32_t version, uint32_t num_rows) {
  // The layout is a dictionary, a value column body and the dictionary length. With 200 bytes and
  // a length of 120, the dictionary is bytes 0 to 120 and the ordinals are bytes 120 to 196, whose
  // own last four bytes are the index length.
  if (body.size() < 4) return fail(invalid_data("Column body is truncated"));
  const uint32_t d = load_u32_le(body.data() + body.size() - 4);
  if (d > body.size() - 4) return fail(invalid_data("Dictionary length exceeds the column body"));
  BytesColumn bc;
  LUMBRA_TRY_ASSIGN(auto dict, sorted::Dictionary::open_from_bytes(body.slice(0, d), sorted::ValueKind::None));
  bc.dictionary = std::make_shared<const sorted::Dictionary>(std::move(dict));
  LUMBRA_TRY_ASSIGN(bc.term_ord_column,
                    open_value_column<uint64_t>(body.slice(d, body.size() - 4), version, num_rows));
  return bc;
}

}  // namespace

IoResult<DynamicColumn> DynamicColumnHandle::open() const {
  // The bytes are read again on each call and not cached in the handle, so callers should keep the
  // opened column if they need it more than once.
  LUMBRA_TRY_ASSIGN(OwnedBytes body, slice_.read_bytes());
  switch (type_) {
    case ColumnType::I64: {
      LUMBRA_TRY_ASSIGN(auto c, open_value_column<int64_t>(body, format_version_, num_rows_));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::U64: {
      LUMBRA_TRY_ASSIGN(auto c, open_value_column<uint64_t>(body, format_version_, num_rows_));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::F64: {
      LUMBRA_TRY_ASSIGN(auto c, open_value_column<double>(body, format_version_, num_rows_));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::Bool: {
      LUMBRA_TRY_ASSIGN(auto c, open_value_column<bool>(body, format_version_, num_rows_));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::DateTime: {
      LUMBRA_TRY_ASSIGN(auto c, open_value_column<DateTime>(body, format_version_, num_rows_));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::IpAddr: {
      // Addresses are 128 bits wide and have their own values format, so this case repeats the
      // steps of open_value_column with a different opener, including the final agreement check.
      LUMBRA_TRY_ASSIGN(auto parts, split_value_body(body));
      Column<Ipv6Addr> c;
      LUMBRA_TRY_ASSIGN(c.index, open_column_index(parts.first, format_version_));
      LUMBRA_TRY_ASSIGN(c.values, open_u128_ip_column_values(parts.second));
      LUMBRA_TRY_ASSIGN(c, checked(std::move(c), num_rows_));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::Bytes: {
      LUMBRA_TRY_ASSIGN(auto c, open_bytes_column(body, format_version_, num_rows_));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::Str: {
      LUMBRA_TRY_ASSIGN(auto c, open_bytes_column(body, format_version_, num_rows_));
      // Strings are stored just like bytes; StrColumn only wraps the opened column.
      return DynamicColumn(StrColumn{std::move(c)});
    }
  }
  return fail(invalid_data("Invalid data"));
}

// Gives any column type as plain u64 values in stored form, without converting back. An i64 of -1
// therefore shows up as 0x7FFFFFFFFFFFFFFF, which still sorts correctly but is not the number
// itself.
IoResult<Column<uint64_t>> DynamicColumnHandle::open_u64_lenient() const {
  LUMBRA_TRY_ASSIGN(OwnedBytes body, slice_.read_bytes());
  switch (type_) {
    case ColumnType::Bytes:
    case ColumnType::Str: {
      LUMBRA_TRY_ASSIGN(auto c, open_bytes_column(body, format_version_, num_rows_));
      // Only the ordinals are returned. The dictionary is dropped, so the caller needs another way
      // to turn them back into terms.
      return std::move(c.term_ord_column);
    }
    case ColumnType::IpAddr: {
      LUMBRA_TRY_ASSIGN(auto parts, split_value_body(body));
      Column<uint64_t> c;
      LUMBRA_TRY_ASSIGN(c.index, open_column_index(parts.first, format_version_));
      LUMBRA_TRY_ASSIGN(c.values, open_u128_compact_column_values(parts.second));
      return checked(std::move(c), num_rows_);
    }
    default: return open_value_column<uint64_t>(body, format_version_, num_rows_);
  }
}

IoResult<ColumnarReader> ColumnarReader::open(FileSlice file) {
  if (file.len() < COLUMNAR_FOOTER_LEN) return fail(invalid_data("Columnar file is shorter than its footer"));
  auto [rest, footer_slice] = file.split_from_end(COLUMNAR_FOOTER_LEN);
  LUMBRA_TRY_ASSIGN(OwnedBytes footer, footer_slice.read_bytes());
  // Guards the fixed-offset loads below against a read that returned fewer bytes than asked for.
  if (footer.size() != COLUMNAR_FOOTER_LEN) return fail(unexpected_eof("failed to fill whole buffer"));
  const uint64_t dir_len = load_u64_le(footer.data());
  const uint32_t num_rows = load_u32_le(footer.data() + 8);
  const uint32_t version = load_u32_le(footer.data() + 12);
  const uint32_t magic = load_u32_le(footer.data() + 16);
  // Checked before dir_len is used, so that a length from some other kind of file is not acted on.
  if (magic != COLUMNAR_MAGIC || (version != 1 && version != 2)) return fail(invalid_data("Invalid data"));
  if (dir_len > rest.len()) return fail(invalid_data("Column directory length exceeds the file"));
  // From front to back, the file holds the column data, the directory and the footer. The
  // directory maps each column key to a byte range in the column data.
  auto [data, dir_slice] = rest.split_from_end(dir_len);
  LUMBRA_TRY_ASSIGN(auto dir, sorted::Dictionary::open(dir_slice, sorted::ValueKind::Range));
  return ColumnarReader(std::make_shared<const sorted::Dictionary>(std::move(dir)), data, num_rows, version);
}

IoResult<DynamicColumnHandle> ColumnarReader::handle_for(std::span<const uint8_t> key, sorted::ByteRange range) const {
  // Must come first, because back() on an empty span is undefined. The last byte of a key is the
  // column's type code.
  if (key.empty()) return fail(invalid_data("Empty column name."));
  const uint8_t code = key.back();
  auto type = column_type_from_code(code);
  if (!type) return fail(invalid_data("Unknown column code `" + std::to_string(code) + "`"));
  // The range comes from the file, so it is checked before slicing.
  if (range.start > range.end || range.end > column_data_.len())
    return fail(invalid_data("Column range lies outside the column data"));
  return DynamicColumnHandle(column_data_.slice(range.start, range.end), *type, version_, num_rows_);
}

IoResult<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns(std::string_view name) const {
  std::vector<uint8_t> lo(name.begin(), name.end());
  // Keys are the name, a zero byte and the type code. The range from name + 0 up to, but not
  // including, name + 1 holds the keys that start with the name and a zero byte, so "ab" finds its
  // columns of every type but not those of "abc".
  lo.push_back(0);
  std::vector<uint8_t> hi(name.begin(), name.end());
  hi.push_back(1);
  LUMBRA_TRY_ASSIGN(auto stream,
                    directory_->range_stream(sorted::KeyBound::included(lo), sorted::KeyBound::excluded(hi)));
  std::vector<DynamicColumnHandle> out;
  for (;;) {
    LUMBRA_TRY_ASSIGN(bool more, stream.advance());
    if (!more) break;
    LUMBRA_TRY_ASSIGN(auto h, handle_for(stream.key(), stream.range_value()));
    out.push_back(std::move(h));
  }
  return out;
}

IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>> ColumnarReader::iter_columns() const {
  LUMBRA_TRY_ASSIGN(auto stream, directory_->stream());
  std::vector<std::pair<std::string, DynamicColumnHandle>> out;
  for (;;) {
    LUMBRA_TRY_ASSIGN(bool more, stream.advance());
    if (!more) break;
    auto key = stream.key();
    LUMBRA_TRY_ASSIGN(auto h, handle_for(key, stream.range_value()));
    // handle_for has already refused an empty key, so this catches a single byte, for which size()
    // - 2 would wrap.
    if (key.size() < 2) return fail(invalid_data("Column key without a name"));
    // Cuts off the zero byte and the type code, so a 7-byte key yields a 5-byte name. A name that
    // is not valid UTF-8 comes back altered and will not find its column again through
    // read_columns.
    out.emplace_back(utf8_lossy(key.first(key.size() - 2)), std::move(h));
  }
  return out;
}

// Takes the column by value so that its contents can be moved out; pass an rvalue to avoid a copy.
// Nothing is converted: an i64 column gives nullopt here.
std::optional<Column<uint64_t>> as_u64_column(DynamicColumn c) {
  if (auto* p = std::get_if<Column<uint64_t>>(&c)) return std::move(*p);
  return std::nullopt;
}
std::optional<StrColumn> as_str_column(DynamicColumn c) {
  if (auto* p = std::get_if<StrColumn>(&c)) return std::move(*p);
  return std::nullopt;
}
std::optional<BytesColumn> as_bytes_column(DynamicColumn c) {
  if (auto* p = std::get_if<BytesColumn>(&c)) return std::move(*p);
  return std::nullopt;
}
std::optional<Column<Ipv6Addr>> as_ip_column(DynamicColumn c) {
  if (auto* p = std::get_if<Column<Ipv6Addr>>(&c)) return std::move(*p);
  return std::nullopt;
}

ColumnType dynamic_column_type(const DynamicColumn& c) {
  // Relies on the order of the alternatives in DynamicColumn. Reordering that variant without
  // changing these cases would report wrong types with no compile error.
  switch (c.index()) {
    case 0: return ColumnType::Bool;
    case 1: return ColumnType::I64;
    case 2: return ColumnType::U64;
    case 3: return ColumnType::F64;
    case 4: return ColumnType::IpAddr;
    case 5: return ColumnType::DateTime;
    case 6: return ColumnType::Bytes;
    default: return ColumnType::Str;
  }
}

}  // namespace lumbra::columns
