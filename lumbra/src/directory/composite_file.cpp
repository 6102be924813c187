/*
 * Packs several byte streams into one file and finds them again by address. The writer notes the
 * byte count at which each stream begins; close() turns those starts into a table behind the data,
 * followed by the table's length. open() therefore works from the end: length, table, then ranges,
 * where a stream ends at the start of the next one. Streams must be written one after another,
 * since they share one counting writer.
 */
#include "lumbra/src/directory/composite_file.h"

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"
#include "lumbra/base/vint.h"

namespace lumbra {

Write& CompositeWrite::for_field_with_idx(uint32_t field, uint64_t idx) {
  FileAddr addr{field, idx};
  // The table keeps one start per address and the reader's map one range, so a second stream at
  // the same address could not be told apart.
  for (const auto& o : offsets_) {
    if (o.first == addr) internal_fault("assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  }
  offsets_.emplace_back(addr, counting_.written_bytes());
  return counting_;
}

IoResult<void> CompositeWrite::write_part(uint32_t field, std::span<const uint8_t> bytes) {
  Write& w = for_field(field);
  LUMBRA_TRY(w.write_all(bytes));
  return w.flush();
}

// Streams of 10 and 5 bytes give table_start 15 and the deltas 0 and 10. The deltas need no sign
// because offsets_ is in writing order.
IoResult<void> CompositeWrite::close() && {
  const uint64_t table_start = counting_.written_bytes();
  std::vector<uint8_t> table;
  vint::append_u64(table, offsets_.size());
  uint64_t prev = 0;
  for (const auto& [addr, start] : offsets_) {
    vint::append_u64(table, start - prev);
    put_u32_le(table, addr.field);
    vint::append_u64(table, addr.idx);
    prev = start;
  }
  LUMBRA_TRY(counting_.write_all(table));
  std::vector<uint8_t> len;
  // Taken after the table is written, so the difference is the table's size without these four
  // bytes.
  put_u32_le(len, static_cast<uint32_t>(counting_.written_bytes() - table_start));
  LUMBRA_TRY(counting_.write_all(len));
  LUMBRA_TRY(out_->flush());
  return out_->terminate();
}

IoResult<CompositeFile> CompositeFile::open(const FileSlice& body) {
  const uint64_t len = body.len();
  if (len < 4) return fail(fill_buffer_error());
  LUMBRA_TRY_ASSIGN(OwnedBytes tail, body.read_bytes_slice(len - 4, len));
  if (tail.len() < 4) return fail(fill_buffer_error());
  const uint64_t table_len = load_u32_le(tail.data());
  if (table_len > len - 4) {
    return fail(invalid_data("composite file table length " + std::to_string(table_len) + " exceeds the file (" +
                             std::to_string(len) + " bytes)"));
  }
  // Cannot wrap: table_len was checked against len - 4 above.
  const uint64_t table_start = len - 4 - table_len;
  LUMBRA_TRY_ASSIGN(OwnedBytes table, body.read_bytes_slice(table_start, len - 4));
  ByteReader r(table.as_span());
  LUMBRA_TRY_ASSIGN(uint64_t n, r.read_vint());
  // Each entry takes at least 6 bytes: never trust the count for allocation beyond that.
  if (n > table.len() / 6 + 1) return fail(invalid_data("composite file table announces too many entries"));
  std::vector<std::pair<FileAddr, uint64_t>> entries;
  entries.reserve(static_cast<size_t>(n));
  uint64_t offset = 0;
  for (uint64_t i = 0; i < n; ++i) {
    LUMBRA_TRY_ASSIGN(uint64_t delta, r.read_vint());
    LUMBRA_TRY_ASSIGN(uint32_t field, r.read_u32_le());
    LUMBRA_TRY_ASSIGN(uint64_t idx, r.read_vint());
    // offset stays at or below table_start, so the subtraction cannot wrap and no range reaches
    // into the table. A delta of 0 is valid: the stream before it is empty.
    if (delta > table_start - offset) return fail(invalid_data("composite file offsets run past the table start"));
    offset += delta;
    entries.push_back({FileAddr{field, idx}, offset});
  }
  CompositeFile f;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The last stream has no successor and ends where the table starts.
    uint64_t end = i + 1 < entries.size() ? entries[i + 1].second : table_start;
    f.index_[entries[i].first] = {entries[i].second, end};
  }
  f.data_ = body.slice_to(table_start);
  return f;
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(uint32_t field, uint64_t idx) const {
  auto it = index_.find(FileAddr{field, idx});
  // An address that was not written gives nullopt; an empty stream gives an empty slice.
  if (it == index_.end()) return std::nullopt;
  return data_.slice(it->second.first, it->second.second);
}

}  // namespace lumbra
