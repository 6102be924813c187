/*
 * Turns JSON values into term occurrences and later writes the collected terms to a postings
 * serializer. While indexing, JsonIndexer walks a value, maps each leaf's path to a small id and
 * hands the sink a key built from field, path id, type code and value bytes. At the end,
 * serialize_json_field swaps those ids for path ranks, sorts, and emits keys that start with the
 * path text. The keys must come from the same PathToUnorderedId that is passed to serialization,
 * since the ids mean nothing outside it.
 */
#include "lumbra/src/indexer/json_indexer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lumbra/src/common/log.h"
#include "lumbra/src/common/term_ordering.h"
#include "lumbra/src/indexer/segment_writer.h"
#include "lumbra/src/schema/term.h"

namespace lumbra::indexer {

namespace {
constexpr const char* kTarget = "lumbra::indexer::segment_writer";

// The most significant byte goes first, so bytewise comparison of the output orders values as
// unsigned numbers.
void put_u32_be(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64_be(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get_u32_be(std::span<const uint8_t> b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
void put_typed_i64(std::vector<uint8_t>& out, int64_t v) {
  out.push_back('i');
  put_u64_be(out, i64_to_u64(v));
}
void put_typed_u64(std::vector<uint8_t>& out, uint64_t v) {
  out.push_back('u');
  put_u64_be(out, v);
}
}  // namespace

// ---- paths ----

uint32_t PathToUnorderedId::get_or_allocate(std::string_view path) {
  if (auto it = ids_.find(path); it != ids_.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(paths_.size());
  auto [it, _] = ids_.emplace(std::string(path), id);
  // An unordered_map does not move its elements on rehash, so this key's address stays valid as
  // more paths are added.
  paths_.push_back(&it->first);
  return id;
}

// The views point into the keys of ids_, so they must not outlive this object.
std::vector<std::pair<std::string_view, uint32_t>> PathToUnorderedId::pairs() const {
  std::vector<PathIdPair> out;
  out.reserve(paths_.size());
  for (uint32_t i = 0; i < paths_.size(); ++i) out.emplace_back(*paths_[i], i);
  return out;
}

std::vector<uint32_t> PathToUnorderedId::unordered_to_ordered() const { return ordered_path_ids(pairs()); }

std::vector<std::string> PathToUnorderedId::ordered_paths() const { return lumbra::ordered_paths(pairs()); }

// ---- checks ----

LResult<void> check_json_value(const OwnedValue& value) {
  // Containers recurse, so one unsupported value at any depth refuses the whole value; an empty
  // object or array passes.
  if (auto* o = std::get_if<ObjectEntries>(&value.v)) {
    for (const auto& [k, v] : *o) LUMBRA_TRY(check_json_value(v));
    return {};
  }
  if (auto* a = std::get_if<OwnedValue::Array>(&value.v)) {
    for (const auto& v : *a) LUMBRA_TRY(check_json_value(v));
    return {};
  }
  const char* what = nullptr;
  if (std::holds_alternative<Facet>(value.v)) what = "Facet support";
  else if (std::holds_alternative<OwnedValue::Bytes>(value.v)) what = "Bytes support";
  else if (std::holds_alternative<IpAddr>(value.v)) what = "IP address support";
  else if (std::holds_alternative<PreTokenizedString>(value.v)) what = "Pre-tokenized string support";
  if (what)
    return fail(LumbraError::schema_error(std::string("not implemented: ") + what +
                                          " in dynamic fields is not yet implemented"));
  return {};
}

// ---- leaf encoding ----

bool append_json_leaf_value(std::vector<uint8_t>& out, const OwnedValue& leaf) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (auto* u = std::get_if<uint64_t>(&leaf.v)) {
    // An unsigned 3 is written as 'i', the same bytes as a signed 3; only values above the i64
    // maximum, from 9223372036854775808 up, get 'u'.
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) put_typed_i64(out, static_cast<int64_t>(*u));
    else put_typed_u64(out, *u);
    return true;
  }
  if (auto* i = std::get_if<int64_t>(&leaf.v)) {
    put_typed_i64(out, *i);
    return true;
  }
  if (auto* d = std::get_if<double>(&leaf.v)) {
    const double v = *d;
    if (!std::isfinite(v)) return false;
    // Whole doubles join the integer forms: 3.0 becomes 'i' with 3, and -0.0 becomes 'i' with 0.
    if (v == std::trunc(v)) {
      if (v >= -kTwo63 && v <= kTwo63) {
        // 2^63 is exact as a double but one above the i64 maximum, so casting it would be
        // undefined; it is clamped instead. The same holds for 2^64 and u64 below.
        put_typed_i64(out, v >= kTwo63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v));
        return true;
      }
      if (v > kTwo63 && v <= kTwo64) {
        put_typed_u64(out, v >= kTwo64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v));
        return true;
      }
    }
    // Reached by fractions such as 0.5 and by whole numbers outside both integer ranges, such as
    // 1e20.
    const Term t = Term::from_field_f64(0, v);
    out.insert(out.end(), t.serialized_term().begin(), t.serialized_term().end());
    return true;
  }
  if (auto* b = std::get_if<bool>(&leaf.v)) {
    out.push_back('o');
    put_u64_be(out, *b ? 1 : 0);
    return true;
  }
  if (auto* dt = std::get_if<DateTime>(&leaf.v)) {
    out.push_back('d');
    put_u64_be(out, i64_to_u64(date_for_term(*dt).into_timestamp_nanos()));
    return true;
  }
  return false;
}

// ---- indexing ----

uint64_t JsonIndexer::index_value(Field field, uint32_t doc, const OwnedValue& value, bool expand_dots,
                                  RecordOption text_kind, tokenizer::TextAnalyzer* analyzer, const TermSink& sink) {
  uint64_t count = 0;
  path_.clear();
  path_.set_expand_dots(expand_dots);
  walk_json_value(value, path_, [&](const std::string& path, const OwnedValue& leaf) {
    // The path gets its id before the leaf is examined, so a path may own an id without having a
    // single term.
    const uint32_t id = paths_.get_or_allocate(path);
    count += index_leaf(field, doc, id, leaf, text_kind, analyzer, sink);
  });
  return count;
}

uint64_t JsonIndexer::index_leaf(Field field, uint32_t doc, uint32_t path_id, const OwnedValue& leaf,
                                 RecordOption text_kind, tokenizer::TextAnalyzer* analyzer, const TermSink& sink) {
  key_.clear();
  put_u32_be(key_, field);
  put_u32_be(key_, path_id);
  if (auto* s = std::get_if<std::string>(&leaf.v)) {
    if (!analyzer) return 0;
    key_.push_back('s');
    const size_t prefix = key_.size();
    // Kept per field and path until begin_document, so a second text under the same path continues
    // from where the first one ended.
    IndexingPosition& ip = positions_[{field, path_id}];
    uint32_t local_end = ip.end_position;
    uint32_t n = 0;
    auto& stream = analyzer->token_stream(*s);
    while (stream.advance()) {
      const Token& t = stream.token();
      if (t.text.size() > MAX_TOKEN_LEN) {
        log::warn(kTarget, "A token exceeding MAX_TOKEN_LEN (" + std::to_string(t.text.size()) + ">" +
                               std::to_string(MAX_TOKEN_LEN) +
                               ") was dropped. Search for MAX_TOKEN_LEN in the documentation for more information.");
        // Later tokens keep the positions the analyzer gave them, so a dropped token leaves a gap
        // rather than pulling its neighbours together.
        continue;
      }
      // Cuts the key back to field, path id and 's', so the buffer is reused for each token.
      key_.resize(prefix);
      key_.insert(key_.end(), t.text.begin(), t.text.end());
      const uint32_t start = ip.end_position + static_cast<uint32_t>(t.position);
      local_end = std::max(local_end, start + static_cast<uint32_t>(t.position_length));
      sink(key_, doc, start, text_kind);
      ++n;
    }
    // The extra 1 separates values. Two tokens of length 1 at positions 0 and 1 give local_end 2,
    // so the next text starts at 3, and a phrase cannot run from one value into the next.
    ip.end_position = local_end + 1;
    ip.num_tokens += n;
    return n;
  }
  if (!append_json_leaf_value(key_, leaf)) return 0;
  // Non-text leaves have no meaningful position, so 0 is passed and the kind ignores the field's
  // setting.
  sink(key_, doc, 0, RecordOption::Basic);
  return 1;
}

// ---- serialization ----

RecordOption json_term_record_option(std::span<const uint8_t> key, RecordOption field_option) {
  // Expects the serialized key, with path text, not the arena key with its binary ids. The first
  // zero byte ends the path because serialize_json_field replaces zeros inside it; for "a", 0x00,
  // 's', "hi" the code found is 's'. A key with no zero byte, or nothing after it, yields Basic.
  auto end = std::find(key.begin(), key.end(), uint8_t{0});
  if (end == key.end() || end + 1 == key.end()) return RecordOption::Basic;
  return *(end + 1) == 's' ? field_option : RecordOption::Basic;
}

LResult<void> serialize_json_field(std::span<const JsonArenaEntry> entries, const PathToUnorderedId& paths,
                                   RecordOption text_kind, postings::FieldPostingsSerializer& out,
                                   const std::function<uint32_t(arena::Addr)>& doc_freq, const ReplayFn& replay) {
  const std::vector<uint32_t> to_ordered = paths.unordered_to_ordered();
  const std::vector<std::string> ordered = paths.ordered_paths();
  struct Item {
    uint32_t path;
    std::span<const uint8_t> term;
    arena::Addr addr;
  };
  std::vector<Item> items;
  items.reserve(entries.size());
  for (const JsonArenaEntry& e : entries) {
    // Four bytes of field, four of path id and one type code are the minimum; this also makes the
    // later read of term[0] valid.
    if (e.key.size() < 9) return fail(LumbraError::internal("JSON term key too short"));
    const uint32_t id = get_u32_be(e.key.subspan(4, 4));
    if (id >= to_ordered.size()) return fail(LumbraError::internal("JSON term names an unknown path"));
    items.push_back({to_ordered[id], e.key.subspan(8), e.addr});
  }
  // Terms are compared from the type code on, so within a path they group by type and then follow
  // their value bytes. Ranks stand in for path texts, which avoids comparing strings here.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.path != b.path) return a.path < b.path;
    return std::lexicographical_compare(a.term.begin(), a.term.end(), b.term.begin(), b.term.end());
  });
  auto io = [](IoError e) { return LumbraError(std::move(e)); };
  std::vector<uint8_t> buf;
  buf.reserve(48);
  // Ranks are below the number of paths, so this start value makes the first item build its
  // prefix.
  uint32_t prev_path = 0xFFFFFFFFu;
  size_t prefix_len = 0;
  for (const Item& it : items) {
    if (it.path != prev_path) {
      buf.clear();
      // A zero byte inside the path would be taken for the terminator pushed below. Path "a" with
      // text "hi" gives the bytes 61 00 73 68 69.
      for (char c : ordered[it.path]) buf.push_back(c == '\0' ? '0' : static_cast<uint8_t>(c));
      buf.push_back(0);
      prefix_len = buf.size();
      prev_path = it.path;
    }
    buf.resize(prefix_len);
    buf.insert(buf.end(), it.term.begin(), it.term.end());
    const uint8_t code = it.term[0];
    if (!is_valid_type_code(code)) return fail(LumbraError::internal("JSON term with an invalid type code"));
    const RecordOption kind = code == 's' ? text_kind : RecordOption::Basic;
    const bool freqs = kind != RecordOption::Basic;
    // The document frequency is looked up only for terms that record frequencies; others pass 0.
    // replay has to run between new_term and close_term, as it fills the term opened here.
    LUMBRA_TRY(out.new_term(buf, freqs ? doc_freq(it.addr) : 0, freqs).map_error(io));
    replay(it.addr, kind, out);
    LUMBRA_TRY(out.close_term().map_error(io));
  }
  return {};
}

}  // namespace lumbra::indexer
