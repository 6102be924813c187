// Opens arbitrary bytes as a columnar file and reads everything it claims to hold. Errors are
// fine; crashes, out-of-bounds reads and escaping faults are not.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumbra/columns/columnar_reader.h"

using namespace lumbra;
using namespace lumbra::columns;

namespace {

// The caps of 4096 rows and 64 values per row keep one input from running long when it claims huge
// counts. The test against nv stops an index that points past the stored values.
template <class T>
void read_column(const Column<T>& col) {
  const uint32_t docs = std::min<uint32_t>(col.num_docs(), 4096);
  const uint32_t nv = col.values->num_vals();
  for (uint32_t row = 0; row < docs; ++row) {
    auto [s, e] = col.value_row_ids(row);
    for (uint32_t i = s; i < e && i < nv && i < s + 64; ++i) (void)col.values->get_val(i);
  }
  if (nv > 0) {
    // The non-zero count makes both row 0 and row nv - 1 valid. Two stored values serve as filter
    // bounds and are put in order first.
    const T lo = col.values->get_val(0);
    const T hi = col.values->get_val(nv - 1);
    std::vector<uint32_t> out;
    col.values->row_ids_in_value_range(lo < hi ? lo : hi, lo < hi ? hi : lo, 0, std::min<uint32_t>(nv, 1u << 16), out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = ColumnarReader::open(OwnedBytes(std::vector<uint8_t>(data, data + size)));
  if (!reader.ok()) return 0;
  auto cols = reader->iter_columns();
  if (!cols.ok()) return 0;
  for (auto& [name, handle] : *cols) {
    (void)reader->read_columns(name);
    auto c = handle.open();
    if (c.ok()) {
      // Bytes and string columns have no values of their own type here, so their term ordinals are
      // read instead.
      std::visit(
          [](auto& col) {
            using C = std::decay_t<decltype(col)>;
            if constexpr (std::is_same_v<C, BytesColumn>) {
              read_column(col.term_ord_column);
            } else if constexpr (std::is_same_v<C, StrColumn>) {
              read_column(col.bytes.term_ord_column);
            } else {
              read_column(col);
            }
          },
          *c);
    }
    // Reads the same column again through its u64 form, which is a separate way of opening it.
    auto u = handle.open_u64_lenient();
    if (u.ok()) read_column(*u);
  }
  return 0;
}
