// Builds one segment in memory: terms and their recorders in the indexing arena, field norms,
// fast fields and stored documents; finalize() writes the segment's files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumbra/arena/expull.h"
#include "lumbra/arena/shared_arena_hashmap.h"
#include "lumbra/base/vint.h"
#include "lumbra/columns/columnar_writer.h"
#include "lumbra/src/common/error.h"
#include "lumbra/src/core/index_meta.h"
#include "lumbra/src/directory/directory.h"
#include "lumbra/src/fastfield/fast_values.h"
#include "lumbra/src/fieldnorm/fieldnorm.h"
#include "lumbra/src/indexer/json_indexer.h"
#include "lumbra/src/postings/serializer.h"
#include "lumbra/src/schema/term.h"
#include "lumbra/src/store/store.h"
#include "lumbra/src/tokenizer/tokenizer.h"

namespace lumbra::indexer {

// One term's postings while a segment is built; stored inline in the term's hash-table entry.
struct Recorder {
  arena::ExpUnrolledLinkedList buffer;
  uint32_t last_doc = 0;
  uint32_t open_term_freq = 0;
  uint32_t doc_freq = 0;

  // One occurrence of the term in doc at pos; `fresh` for the recorder's first one.
  void record(uint32_t doc, uint32_t pos, bool fresh, RecordOption kind, arena::MemoryArena& a);
  // The same with the kind fixed, for the per-token loop: no branches on it, no call.
  template <RecordOption K>
  void record_as(uint32_t doc, uint32_t pos, bool fresh, arena::MemoryArena& a);
  void start_doc(uint32_t doc, RecordOption kind, arena::MemoryArena& a);
  void add_position(uint32_t pos, RecordOption kind, arena::MemoryArena& a);
  void end_doc(RecordOption kind, arena::MemoryArena& a);
  // Replays the term into the field serializer, between its new_term and close_term.
  void serialize(RecordOption kind, const arena::MemoryArena& a, postings::FieldPostingsSerializer& out,
                 std::vector<uint8_t>& bytes, std::vector<uint32_t>& deltas) const;

 private:
  template <RecordOption K>
  void serialize_as(const arena::MemoryArena& a, postings::FieldPostingsSerializer& out, std::vector<uint8_t>& bytes,
                    std::vector<uint32_t>& deltas) const;
};
static_assert(std::is_trivially_copyable_v<Recorder>);

template <RecordOption K>
[[gnu::always_inline]] inline void Recorder::record_as(uint32_t doc, uint32_t pos, bool fresh, arena::MemoryArena& a) {
  // At most: end of the previous doc, the doc delta, the position; 16 bytes for the list's copy.
  uint8_t b[32];
  size_t n = 0;
  if (fresh || last_doc != doc) {
    if (!fresh) {
      if constexpr (K == RecordOption::WithFreqs) {
        n += vint::put_u64(b + n, open_term_freq);
        open_term_freq = 0;
      } else if constexpr (K == RecordOption::WithFreqsAndPositions) {
        b[n++] = 0x80;
      }
    }
    n += vint::put_u64(b + n, doc - last_doc);
    last_doc = doc;
    if constexpr (K != RecordOption::Basic) ++doc_freq;
  }
  if constexpr (K == RecordOption::WithFreqs) {
    ++open_term_freq;
  } else if constexpr (K == RecordOption::WithFreqsAndPositions) {
    n += vint::put_u64(b + n, uint64_t{pos} + 1);
  }
  if (n) arena::expull_write(buffer, a, b, n);
}

// One analyzer per schema field (entries of fields without one are empty).
LResult<std::vector<std::optional<tokenizer::TextAnalyzer>>> per_field_analyzers(const Schema& schema,
                                                                                   const tokenizer::TokenizerManager& m);

// Whether a value (not null, not an array) has the field type's value kind; any value fits JSON.
bool value_fits(Type t, const OwnedValue& v);

// Longest term the arena keys can hold once the field prefix is added.
inline constexpr size_t MAX_TOKEN_LEN = 65530;

// The first and last key of an indexed field's term dictionary in a written segment, or none.
struct FieldTermRange {
  Field field = 0;
  bool empty = true;
  std::vector<uint8_t> min, max;
};

class WriteOutHelp;

class SegmentWriter {
 public:
  static LResult<std::unique_ptr<SegmentWriter>> create(const Directory& dir, SegmentId id, Schema schema,
                                                        const tokenizer::TokenizerManager& tokenizers,
                                                        const IndexSettings& settings, uint64_t memory_budget,
                                                        const tokenizer::TokenizerManager* fast_field_tokenizers = nullptr);
  ~SegmentWriter();

  // Documents get ids 0, 1, ... in the order they are added.
  LResult<void> add_document(const StoredDoc& doc);
  uint32_t max_doc() const { return max_doc_; }
  uint64_t mem_usage() const;
  // What finalize() will take beyond the buffers to write the segment out, `helped` or not: not in
  // mem_usage(), which the threads compare to share out the last documents.
  uint64_t write_out_usage(bool helped) const;
  // The first document added so far that holds the term; none when no document does, and 0 when
  // that cannot be told here (any document may).
  std::optional<uint32_t> first_doc_holding(const Term& term) const;
  // Writes the postings, term dictionaries, field norms, fast fields and the closed store.
  // Returns the key range of each indexed field whose dictionary keys are its terms' value bytes
  // (every kind but JSON). With `help`, idle threads may encode runs of a large field's terms;
  // the files are the same either way.
  LResult<std::vector<FieldTermRange>> finalize(WriteOutHelp* help = nullptr) &&;
  const SegmentId& id() const { return id_; }

 private:
  SegmentWriter(const Directory& dir, SegmentId id, Schema schema, size_t table_len);
  void record_term(std::span<const uint8_t> key, uint32_t doc, uint32_t pos, RecordOption kind) {
    record_term_hashed(key, arena::SharedArenaHashMap::hash_key(key), doc, pos, kind);
  }
  void record_term_hashed(std::span<const uint8_t> key, uint32_t hash, uint32_t doc, uint32_t pos, RecordOption kind);
  template <RecordOption K>
  void record_term_as(std::span<const uint8_t> key, uint32_t hash, uint32_t doc, uint32_t pos);
  void flush_token_batch(uint32_t doc, RecordOption kind);
  template <RecordOption K>
  void record_batch(uint32_t doc);
  // Records the tokens of text as terms `prefix + token` (prefix: the field header, and for JSON
  // text the path and type code after it); returns the number of tokens recorded.
  LResult<uint32_t> index_text(std::span<const uint8_t> prefix, std::string_view text, uint32_t doc, uint32_t& position,
                               RecordOption kind, tokenizer::TextAnalyzer& analyzer);
  LResult<uint32_t> index_text(Field f, std::string_view text, uint32_t doc, uint32_t& position, RecordOption kind,
                               tokenizer::TextAnalyzer& analyzer);
  void record_fast(Field f, uint32_t doc, const OwnedValue& v);
  // JSON fields (json_segment_writer.cpp).
  uint64_t index_json(Field f, uint32_t doc, const OwnedValue& v, RecordOption kind);
  LResult<void> serialize_json(Field f, std::span<const JsonArenaEntry> run, postings::FieldPostingsSerializer& out,
                               std::vector<uint8_t>& bytes, std::vector<uint32_t>& deltas) const;

  // A term of the segment in key order: (field, bytes), which the big-endian field prefix makes
  // the key's order. The field and the next 8 bytes, as integers, settle most comparisons
  // without touching the keys.
  struct SortedTerm {
    uint64_t head;  // key bytes 4..12, big-endian, zero-padded
    uint32_t field;
    uint32_t len;
    const uint8_t* key;
    arena::Addr addr;
    uint32_t weight;  // about the bytes of its list; 0 when written out without help
  };
  // One field's terms into its serializer, each between new_term (new_inserted_term when their
  // keys were inserted ahead) and close_term.
  IoResult<void> write_terms(std::span<const SortedTerm> terms, RecordOption kind, postings::FieldPostingsSerializer& out,
                             std::vector<uint8_t>& bytes, std::vector<uint32_t>& deltas,
                             bool keys_inserted = false) const;
  // Where a field's terms are cut into runs for the helpers: the first is 0 and the last the
  // count; fewer than three means the field is written in one go.
  static std::vector<size_t> run_cuts(std::span<const SortedTerm> terms);
  LResult<void> write_runs(WriteOutHelp& help, std::span<const SortedTerm> terms, const std::vector<size_t>& cuts,
                           RecordOption kind, Field f, postings::FieldPostingsSerializer& out) const;

  const Directory& dir_;
  SegmentId id_;
  Schema schema_;
  std::vector<std::optional<tokenizer::TextAnalyzer>> analyzers_;
  std::vector<std::optional<RecordOption>> kinds_;
  std::vector<uint64_t> total_tokens_;
  arena::SharedArenaHashMap terms_;
  // Term entries (key and recorder) apart from the postings lists, so probing stays in few pages.
  arena::MemoryArena term_arena_;
  arena::MemoryArena arena_;
  fieldnorm::FieldNormsWriter norms_;
  columns::ColumnarWriter fast_;
  std::unique_ptr<StoreWriter> store_;
  uint32_t max_doc_ = 0;
  IndexingTerm term_buf_;
  // first_doc_holding's key, kept: every thread looks up every delete of the commit, on the
  // segment's own thread alone.
  mutable IndexingTerm lookup_key_;
  JsonIndexer json_;
  std::optional<fastfield::FastValueRecorder> fast_values_;
  // Text terms waiting to be recorded: their keys (field header and token) back to back.
  struct PendingTerm {
    uint32_t offset;
    uint32_t len;
    uint32_t pos;
    uint32_t hash;
  };
  std::vector<PendingTerm> batch_;
  std::unique_ptr<uint8_t[]> batch_keys_;  // kBatchKeyBytes
  size_t batch_keys_len_ = 0;
};

}  // namespace lumbra::indexer
