/*
 * Turns a field name into a stored column and opens it in the type asked for. The getters first
 * resolve the name against the schema, then list the columns stored under the result and pick by
 * type, since one name can carry columns of several types. A field that is not fast or a failed
 * read is an error, while an unknown name or absent type gives an empty optional, which u64 alone
 * turns into an error.
 */
#include "lumbra/src/fastfield/readers.h"

#include <algorithm>

#include "lumbra/base/io_error.h"

namespace lumbra::fastfield {

using columns::ColumnType;
using columns::DynamicColumnHandle;

std::string encode_column_name(std::string_view field_name, std::string_view json_path, bool expand_dots) {
  // Dots in the field name itself are never expanded.
  std::string out(field_name);
  for (const std::string& seg : split_json_path(json_path)) {
    out.push_back('\x01');
    // Taken after the separator, so the replacement stays within this segment. For field `attrs`
    // and a segment `k8s.node` the name is attrs, 0x01, k8s.node, or with expand_dots attrs, 0x01,
    // k8s, 0x01, node.
    const size_t start = out.size();
    out += seg;
    if (expand_dots) std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '.', '\x01');
  }
  return out;
}

LResult<FastFieldReaders> FastFieldReaders::open(FileSlice columnar_file, Schema schema) {
  auto r = columns::ColumnarReader::open(std::move(columnar_file));
  if (!r.ok()) return fail(LumbraError(std::move(r).error()));
  // Copies of the readers share one opened columnar file through this pointer, while the schema is
  // copied with each.
  return FastFieldReaders(std::make_shared<const columns::ColumnarReader>(std::move(*r)), std::move(schema));
}

LResult<std::optional<std::string>> FastFieldReaders::resolve_field(std::string_view name) const {
  auto found = schema_.find_field(name);
  if (!found) return std::optional<std::string>();
  const auto& [field, rest] = *found;
  const FieldEntry& entry = schema_.get_field_entry(field);
  const bool is_json = entry.field_type().value_type() == Type::Json;
  // Only a JSON field can have a path below its name. This comes before the fast check, so a path
  // under another kind of field finds nothing instead of failing, fast or not.
  if (!is_json && !rest.empty()) return std::optional<std::string>();
  if (!entry.is_fast())
    return fail(LumbraError::invalid_argument("Field " + quote_text(name) + " is not configured as fast field"));
  if (!is_json || rest.empty()) return std::optional<std::string>(entry.name());
  const auto& opts = std::get<JsonObjectOptions>(entry.field_type().options);
  return std::optional<std::string>(encode_column_name(entry.name(), rest, opts.expand_dots_enabled));
}

namespace {
LResult<std::vector<DynamicColumnHandle>> handles_of(const columns::ColumnarReader& r, const std::string& column) {
  auto h = r.read_columns(column);
  if (!h.ok()) return fail(LumbraError(std::move(h).error()));
  return std::move(*h);
}
}  // namespace

LResult<std::optional<DynamicColumnHandle>> FastFieldReaders::dynamic_column_handle(std::string_view name,
                                                                                    ColumnType type) const {
  LUMBRA_TRY_ASSIGN(auto column, resolve_field(name));
  if (!column) return std::optional<DynamicColumnHandle>();
  LUMBRA_TRY_ASSIGN(auto handles, handles_of(*reader_, *column));
  // The type must match exactly and nothing is converted: with just a Str column under the name, a
  // request for U64 comes back empty, the same as for an unknown name.
  for (auto& h : handles)
    if (h.column_type() == type) return std::optional<DynamicColumnHandle>(std::move(h));
  return std::optional<DynamicColumnHandle>();
}

LResult<columns::Column<uint64_t>> FastFieldReaders::u64(std::string_view name) const {
  LUMBRA_TRY_ASSIGN(auto handle, dynamic_column_handle(name, ColumnType::U64));
  if (handle) {
    auto opened = handle->open();
    if (!opened.ok()) return fail(LumbraError(std::move(opened).error()));
    // An empty conversion falls through to the error below, so callers get a column or a failure
    // and need no test for absence.
    if (auto col = columns::as_u64_column(std::move(*opened))) return std::move(*col);
  }
  return fail(LumbraError::schema_error("Field `" + std::string(name) +
                                        "` is missing or is not configured as a fast field."));
}

LResult<std::optional<columns::StrColumn>> FastFieldReaders::str(std::string_view name) const {
  LUMBRA_TRY_ASSIGN(auto handle, dynamic_column_handle(name, ColumnType::Str));
  if (!handle) return std::optional<columns::StrColumn>();
  auto opened = handle->open();
  if (!opened.ok()) return fail(LumbraError(std::move(opened).error()));
  return columns::as_str_column(std::move(*opened));
}

LResult<std::optional<columns::BytesColumn>> FastFieldReaders::bytes(std::string_view name) const {
  LUMBRA_TRY_ASSIGN(auto handle, dynamic_column_handle(name, ColumnType::Bytes));
  if (!handle) return std::optional<columns::BytesColumn>();
  auto opened = handle->open();
  if (!opened.ok()) return fail(LumbraError(std::move(opened).error()));
  return columns::as_bytes_column(std::move(*opened));
}

LResult<std::optional<columns::Column<columns::Ipv6Addr>>> FastFieldReaders::ip_addr(std::string_view name) const {
  LUMBRA_TRY_ASSIGN(auto handle, dynamic_column_handle(name, ColumnType::IpAddr));
  if (!handle) return std::optional<columns::Column<columns::Ipv6Addr>>();
  auto opened = handle->open();
  if (!opened.ok()) return fail(LumbraError(std::move(opened).error()));
  return columns::as_ip_column(std::move(*opened));
}

// Gives the first column of an allowed type, in the order the reader lists them. No list at all
// accepts whichever column comes first, while an empty list accepts none. With Str and U64 stored
// and only U64 allowed, Str is passed over.
LResult<std::optional<std::pair<columns::Column<uint64_t>, ColumnType>>> FastFieldReaders::u64_lenient_for_type(
    const std::optional<std::vector<ColumnType>>& allowed, std::string_view name) const {
  using Out = std::optional<std::pair<columns::Column<uint64_t>, ColumnType>>;
  LUMBRA_TRY_ASSIGN(auto column, resolve_field(name));
  if (!column) return Out();
  LUMBRA_TRY_ASSIGN(auto handles, handles_of(*reader_, *column));
  for (auto& h : handles) {
    if (allowed && std::find(allowed->begin(), allowed->end(), h.column_type()) == allowed->end()) continue;
    auto col = h.open_u64_lenient();
    if (!col.ok()) return fail(LumbraError(std::move(col).error()));
    // The type goes along because the u64 values alone do not tell what they were stored as.
    return Out(std::make_pair(std::move(*col), h.column_type()));
  }
  return Out();
}

}  // namespace lumbra::fastfield
