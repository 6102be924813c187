// Indexing JSON field values: every leaf becomes a term keyed by (field, path id, type code,
// value); path ids are handed out per segment in first-seen order and replaced by the path text
// when the segment's postings are written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumbra/arena/memory_arena.h"
#include "lumbra/base/json_path_writer.h"
#include "lumbra/src/common/error.h"
#include "lumbra/src/postings/serializer.h"
#include "lumbra/src/schema/value.h"
#include "lumbra/src/tokenizer/tokenizer.h"

namespace lumbra::indexer {

// Tokens indexed and the position after the last one, across the values of one path.
struct IndexingPosition {
  uint32_t num_tokens = 0;
  uint32_t end_position = 0;
};

// JSON path text -> id, ids 0, 1, 2, ... in first-seen order.
class PathToUnorderedId {
 public:
  uint32_t get_or_allocate(std::string_view path);
  size_t len() const { return paths_.size(); }
  // Entry u: rank of path u in bytewise order.
  std::vector<uint32_t> unordered_to_ordered() const;
  // Paths in bytewise order.
  std::vector<std::string> ordered_paths() const;

 private:
  std::vector<std::pair<std::string_view, uint32_t>> pairs() const;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
  std::vector<const std::string*> paths_;  // by unordered id
};

// Facets, bytes, IP addresses and pre-tokenized texts have no term form inside a JSON value:
// such a document is refused before anything of it is recorded.
LResult<void> check_json_value(const OwnedValue& value);

// Receives one term occurrence: arena key, document, position, recorder kind.
using TermSink = std::function<void(const std::vector<uint8_t>& key, uint32_t doc, uint32_t pos, RecordOption kind)>;

class JsonIndexer {
 public:
  // Positions of a path run on across the values of one field in one document only.
  void begin_document() { positions_.clear(); }
  // Indexes one value of a JSON field; returns the number of occurrences recorded.
  uint64_t index_value(Field field, uint32_t doc, const OwnedValue& value, bool expand_dots, RecordOption text_kind,
                       tokenizer::TextAnalyzer* analyzer, const TermSink& sink);
  const PathToUnorderedId& paths() const { return paths_; }

 private:
  uint64_t index_leaf(Field field, uint32_t doc, uint32_t path_id, const OwnedValue& leaf, RecordOption text_kind,
                      tokenizer::TextAnalyzer* analyzer, const TermSink& sink);
  PathToUnorderedId paths_;
  JsonPathWriter path_;
  std::map<std::pair<Field, uint32_t>, IndexingPosition> positions_;
  std::vector<uint8_t> key_;
};

// The arena key of a JSON leaf: field (u32 BE), path id (u32 BE), type code, value bytes.
// Numbers that are whole and fit an i64 share the 'i' form, so 3, -0 and 3.0 meet.
// Returns false for values that are not indexed (NaN, infinities, null, containers).
bool append_json_leaf_value(std::vector<uint8_t>& out, const OwnedValue& leaf);

// The postings record of one dictionary key of a JSON field: only text leaves carry the field's
// frequencies and positions.
RecordOption json_term_record_option(std::span<const uint8_t> key, RecordOption field_option);

// One arena entry of a JSON field: its key and the recorder's address.
struct JsonArenaEntry {
  std::span<const uint8_t> key;
  arena::Addr addr;
};

// Replays one JSON field's terms into its serializer, paths in bytewise order, each term as
// path text (0x00 bytes shown as '0'), 0x00, type code, value. Text terms use the field's
// recorder kind, all others document ids only.
using ReplayFn = std::function<void(arena::Addr addr, RecordOption kind, postings::FieldPostingsSerializer& out)>;
LResult<void> serialize_json_field(std::span<const JsonArenaEntry> entries, const PathToUnorderedId& paths,
                                   RecordOption text_kind, postings::FieldPostingsSerializer& out,
                                   const std::function<uint32_t(arena::Addr)>& doc_freq, const ReplayFn& replay);

}  // namespace lumbra::indexer
