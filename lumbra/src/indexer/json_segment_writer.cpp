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

LResult<void> SegmentWriter::serialize_json(Field f,
                                            std::span<const std::pair<std::span<const uint8_t>, arena::Addr>> entries,
                                            size_t& i, postings::FieldPostingsSerializer& out,
                                            std::vector<uint8_t>& bytes, std::vector<uint32_t>& deltas) const {
  std::vector<JsonArenaEntry> run;
  for (; i < entries.size(); ++i) {
    auto key = entries[i].first;
    const Field kf = (uint32_t{key[0]} << 24) | (uint32_t{key[1]} << 16) | (uint32_t{key[2]} << 8) | key[3];
    if (kf != f) break;
    run.push_back({key, entries[i].second});
  }
  return serialize_json_field(
      run, json_.paths(), *kinds_[f], out,
      [&](arena::Addr a) { return arena_.read<Recorder>(a).doc_freq; },
      [&](arena::Addr a, RecordOption kind, postings::FieldPostingsSerializer& o) {
        arena_.read<Recorder>(a).serialize(kind, arena_, o, bytes, deltas);
      });
}

}  // namespace lumbra::indexer
