// The segment writer's JSON-field steps: leaves into the term index, and the field's run of
// sorted keys rewritten with path texts at finalisation.
#include "lumbra/src/indexer/json_indexer.h"
#include "lumbra/src/indexer/segment_writer.h"

namespace lumbra::indexer {

uint64_t SegmentWriter::index_json(Field f, uint32_t doc, const OwnedValue& v, RecordOption kind) {
  const auto& opts = std::get<JsonObjectOptions>(schema_.get_field_entry(f).field_type().options);
  tokenizer::TextAnalyzer* analyzer = analyzers_[f] ? &*analyzers_[f] : nullptr;
  return json_.index_value(f, doc, v, opts.expand_dots_enabled, kind, analyzer,
                           [&](const std::vector<uint8_t>& key, uint32_t d, uint32_t pos, RecordOption k) {
                             record_term(key, d, pos, k);
                           });
}

LResult<void> SegmentWriter::serialize_json(Field f, std::span<const JsonArenaEntry> run,
                                            postings::FieldPostingsSerializer& out, std::vector<uint8_t>& bytes,
                                            std::vector<uint32_t>& deltas) const {
  // Recorders sit in the term map's arena, their lists in the postings arena.
  return serialize_json_field(
      run, json_.paths(), *kinds_[f], out,
      [&](arena::Addr a) { return term_arena_.read<Recorder>(a).doc_freq; },
      [&](arena::Addr a, RecordOption kind, postings::FieldPostingsSerializer& o) {
        term_arena_.read<Recorder>(a).serialize(kind, arena_, o, bytes, deltas);
      });
}

}  // namespace lumbra::indexer
