#include "lumbra/src/indexer/merger.h"

#include <algorithm>
#include <queue>
#include <set>

#include "lumbra/columns/columnar_reader.h"
#include "lumbra/columns/merge.h"
#include "lumbra/src/indexer/json_indexer.h"
#include "lumbra/src/postings/serializer.h"

namespace lumbra::indexer {

namespace {
LumbraError io(IoError e) { return LumbraError(std::move(e)); }

Result<WritePtr, LumbraError> open_component(const Directory& dir, const SegmentId& id, const char* ext) {
  auto r = dir.open_write(id.uuid_string() + ext);
  if (!r.ok()) return fail(LumbraError(r.error()));
  return std::move(r).value();
}

// The inputs are read through the directory's file mappings, and every page read stayed resident
// until the merge ended: a merge of the whole index held the index's size in memory on top of
// the writer's budget. Pages already merged are handed back as the merge goes, by the mappings
// only: the inputs are the segments the searches read until the merge ends, and pages pushed out
// of the page cache had those searches wait for the disk (30 to 110 ms at 200,000 files), where a
// page still cached costs a search a minor fault. The directory drops its own file mappings'
// pages, nothing else it may have handed out. They are handed back by the bytes read, not by the
// terms and documents: 8192 stored documents of text held 18 MB of a 50 MB budget.
class InputPages {
 public:
  InputPages(const Directory& dir, const std::vector<std::shared_ptr<reader::SegmentReader>>& segs, uint64_t every)
      : dir_(dir), every_(std::max<uint64_t>(every, 1)) {
    for (const auto& s : segs)
      for (const auto& f : s->meta().list_files()) files_.insert(f);
  }
  // About `bytes` more of the inputs were read.
  void read(uint64_t bytes) {
    read_ += bytes;
    if (read_ >= every_) release();
  }
  void release() {
    read_ = 0;
    dir_.drop_resident_pages([this](const Path& p) { return files_.count(p) == 0; });
  }

 private:
  const Directory& dir_;
  const uint64_t every_;
  uint64_t read_ = 0;
  std::set<Path> files_;
};

// A term's entry in the dictionary and its term info: about 30 bytes in text segments.
constexpr uint64_t kTermEntryBytes = 32;

// A term's documents from one input, their positions copied in runs of kept documents: one read
// a run instead of one a document, which was most of what merging name documents cost.
LResult<void> copy_with_positions(postings::SegmentPostings& sp, const std::vector<uint32_t>& map,
                                  postings::FieldPostingsSerializer& fs, std::vector<uint32_t>& buf) {
  if (buf.size() < 4096) buf.resize(4096);
  uint64_t from = 0, len = 0;  // the kept documents' positions not copied yet
  auto copy = [&]() -> IoResult<void> {
    while (len > 0) {
      postings::PositionStreamReader* pr = sp.position_reader();
      if (!pr) return fail(IoError(IoErrorKind::InvalidData, "positions of a term lost while merging"));
      const size_t k = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
      LUMBRA_TRY(pr->read(from, std::span<uint32_t>(buf.data(), k)));
      fs.write_positions(std::span<const uint32_t>(buf.data(), k));
      from += k;
      len -= k;
    }
    return {};
  };
  bool first = true;
  for (uint32_t d = sp.doc(); d != postings::DOC_END; d = sp.advance()) {
    if (d >= map.size()) return fail(LumbraError::data_corruption("postings name a document past the segment"));
    const uint32_t tf = sp.term_freq();
    if (first) from = sp.position_start();
    first = false;
    const uint32_t nd = map[d];
    if (nd == postings::DOC_END) {
      LUMBRA_TRY(copy().map_error(io));
      from += tf;
      continue;
    }
    fs.write_doc_positions_later(nd, tf);
    len += tf;
  }
  if (sp.error()) return fail(io(*sp.error()));
  return copy().map_error(io);
}

}  // namespace

LResult<uint32_t> merge_segments(const Directory& dir, const Schema& schema, const IndexSettings& settings,
                                 const std::vector<std::shared_ptr<reader::SegmentReader>>& segs, const SegmentId& out,
                                 const std::atomic<bool>* cancel, uint64_t release_every) {
  auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
  LUMBRA_TRY(dir.register_files(segment_data_files(out)).map_error(io));
  InputPages inputs(dir, segs, release_every);
  // Doc maps: old doc -> new doc, DOC_END for deleted ones.
  std::vector<std::vector<uint32_t>> maps(segs.size());
  std::vector<columns::RowAddr> new_to_old;
  uint64_t next = 0;
  bool any_deletes = false;
  for (size_t s = 0; s < segs.size(); ++s) {
    maps[s].assign(segs[s]->max_doc(), postings::DOC_END);
    any_deletes |= segs[s]->has_deletes();
    for (uint32_t d = 0; d < segs[s]->max_doc(); ++d) {
      if (segs[s]->is_deleted(d)) continue;
      maps[s][d] = static_cast<uint32_t>(next);
      new_to_old.push_back({static_cast<uint32_t>(s), d});
      ++next;
    }
  }
  if (next >= postings::DOC_END) return fail(LumbraError::invalid_argument("The merged segment would hold too many documents"));
  const uint32_t max_doc = static_cast<uint32_t>(next);

  // Field norms of the alive documents, in their new order.
  std::vector<std::optional<std::vector<uint8_t>>> norms(schema.num_fields());
  {
    LUMBRA_TRY_ASSIGN(WritePtr w, open_component(dir, out, ".fieldnorm"));
    CompositeWrite cw(std::move(w));
    for (Field f = 0; f < schema.num_fields(); ++f) {
      const FieldEntry& e = schema.get_field_entry(f);
      if (!e.is_indexed() || !e.has_fieldnorms()) continue;
      std::vector<uint8_t> bytes;
      bytes.reserve(max_doc);
      for (size_t s = 0; s < segs.size(); ++s) {
        auto r = segs[s]->fieldnorms_reader(f);
        for (uint32_t d = 0; d < segs[s]->max_doc(); ++d)
          if (maps[s][d] != postings::DOC_END) bytes.push_back(r.ok() ? r->fieldnorm_id(d) : 0);
      }
      LUMBRA_TRY(cw.write_part(f, bytes).map_error(io));
      norms[f] = std::move(bytes);
    }
    LUMBRA_TRY(std::move(cw).close().map_error(io));
  }

  // Postings: terms of all segments in key order; each term's docs segment by segment.
  LUMBRA_TRY_ASSIGN(WritePtr tw, open_component(dir, out, ".term"));
  LUMBRA_TRY_ASSIGN(WritePtr pw, open_component(dir, out, ".idx"));
  LUMBRA_TRY_ASSIGN(WritePtr xw, open_component(dir, out, ".pos"));
  postings::InvertedIndexSerializer ser(std::move(tw), std::move(pw), std::move(xw), schema);
  std::vector<uint32_t> gaps;
  for (Field f = 0; f < schema.num_fields(); ++f) {
    auto opt = schema.get_field_entry(f).index_record_option();
    if (!opt) continue;
    const bool is_json = schema.get_field_entry(f).field_type().value_type() == Type::Json;
    std::vector<std::shared_ptr<const postings::InvertedIndexReader>> invs;
    uint64_t total_tokens = 0;
    for (auto& s : segs) {
      LUMBRA_TRY_ASSIGN(auto inv, s->inverted_index(f));
      total_tokens += inv->total_num_tokens();
      invs.push_back(std::move(inv));
    }
    if (any_deletes && norms[f]) {
      total_tokens = 0;
      for (uint8_t id : *norms[f]) total_tokens += fieldnorm::id_to_fieldnorm(id);
    }
    std::optional<fieldnorm::FieldNormReader> fr;
    if (norms[f]) fr = fieldnorm::FieldNormReader(OwnedBytes(*norms[f]));
    LUMBRA_TRY_ASSIGN(auto fs, ser.new_field(f, total_tokens, std::move(fr)).map_error(io));

    using Stream = decltype(invs[0]->terms().range(automata::KeyBound::unbounded(), automata::KeyBound::unbounded()));
    // Each input's current term and its cursor are kept and reused: name documents make many
    // terms of few documents each, and a key, a cursor and its decoded blocks made anew for every
    // term and input cost more than reading the term's documents.
    std::vector<Stream> streams;
    std::vector<std::vector<uint8_t>> keys(invs.size());
    std::vector<uint64_t> ords(invs.size());
    std::vector<postings::SegmentPostings> cursor(invs.size());
    // Smallest key first, then the earlier input.
    const auto later = [&keys](size_t a, size_t b) { return keys[a] != keys[b] ? keys[b] < keys[a] : a > b; };
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
    const auto next_of = [&](size_t s) {
      if (auto kv = streams[s].next()) {
        keys[s].assign(kv->first.begin(), kv->first.end());
        ords[s] = kv->second;
        heap.push(s);
      }
    };
    for (size_t s = 0; s < invs.size(); ++s) {
      streams.push_back(invs[s]->terms().range(automata::KeyBound::unbounded(), automata::KeyBound::unbounded()));
      next_of(s);
    }
    std::vector<uint8_t> key;
    std::vector<std::pair<size_t, uint64_t>> parts;
    std::vector<size_t> opened;
    while (!heap.empty()) {
      if (cancelled()) return fail(LumbraError::system_error("Segment updater killed"));
      key = keys[heap.top()];
      parts.clear();
      while (!heap.empty() && keys[heap.top()] == key) {
        const size_t s = heap.top();
        heap.pop();
        parts.push_back({s, ords[s]});
        next_of(s);
      }
      std::sort(parts.begin(), parts.end());
      // Open every part first: the term is written only when some document survives.
      opened.clear();
      uint32_t df = 0;
      const RecordOption term_opt = is_json ? json_term_record_option(key, *opt) : *opt;
      bool with_freqs = term_opt != RecordOption::Basic;
      for (auto [s, ord] : parts) {
        LUMBRA_TRY_ASSIGN(TermInfo info, invs[s]->terms().term_info_from_ord(ord).map_error(io));
        inputs.read(key.size() + kTermEntryBytes + info.postings_range.len() + info.positions_range.len());
        // Borrowed bytes: the cursors end before the readers they read.
        postings::SegmentPostings& sp = cursor[s];
        LUMBRA_TRY(invs[s]->open_postings(info, term_opt, sp, false, true).map_error(io));
        if (sp.block_postings().freq_mode() == postings::FreqMode::NoFreq) with_freqs = false;
        df += segs[s]->has_deletes() ? sp.doc_freq_given_deletes(*segs[s]->alive_bitset()) : info.doc_freq;
        opened.push_back(s);
      }
      if (df == 0) continue;
      LUMBRA_TRY(fs->new_term(key, with_freqs ? df : 0, with_freqs).map_error(io));
      for (const size_t s : opened) {
        postings::SegmentPostings& sp = cursor[s];
        if (has_positions(term_opt) && with_freqs && sp.has_positions()) {
          LUMBRA_TRY(copy_with_positions(sp, maps[s], *fs, gaps));
          continue;
        }
        for (uint32_t d = sp.doc(); d != postings::DOC_END; d = sp.advance()) {
          if (d >= maps[s].size()) return fail(LumbraError::data_corruption("postings name a document past the segment"));
          const uint32_t nd = maps[s][d];
          if (nd == postings::DOC_END) continue;
          if (has_positions(term_opt)) {
            // The stored gaps are what the merged segment stores: copied, not summed and taken apart.
            auto n = sp.position_gaps_checked(gaps);
            if (!n.ok()) return fail(io(std::move(n).error()));
            fs->write_doc(nd, *n, std::span<const uint32_t>(gaps.data(), *n));
          } else {
            fs->write_doc(nd, with_freqs ? sp.term_freq() : 0, {});
          }
        }
        if (sp.error()) return fail(io(*sp.error()));
      }
      LUMBRA_TRY(fs->close_term().map_error(io));
    }
    LUMBRA_TRY(fs->close().map_error(io));
  }
  LUMBRA_TRY(std::move(ser).close().map_error(io));

  inputs.release();
  // Fast fields through the columnar merge.
  {
    std::vector<columns::ColumnarReader> readers;
    for (auto& s : segs) {
      LUMBRA_TRY_ASSIGN(auto r, columns::ColumnarReader::open(s->fast_fields_file()).map_error(io));
      readers.push_back(std::move(r));
    }
    columns::MergeRowOrder order = columns::stacked_row_order(readers);
    if (any_deletes) {
      std::vector<std::optional<AliveBitSet>> alive;
      for (auto& s : segs) alive.push_back(s->alive_bitset() ? std::optional<AliveBitSet>(*s->alive_bitset()) : std::nullopt);
      order = columns::MergeRowOrder::shuffled(new_to_old, std::move(alive));
    }
    LUMBRA_TRY_ASSIGN(WritePtr w, open_component(dir, out, ".fast"));
    LUMBRA_TRY(columns::merge_columnar(readers, {}, std::move(order), *w).map_error(io));
    LUMBRA_TRY(w->terminate().map_error(io));
  }
  inputs.release();

  // Stored documents, re-blocked.
  {
    LUMBRA_TRY_ASSIGN(WritePtr w, open_component(dir, out, ".store"));
    StoreWriter sw(std::move(w), settings.docstore_compression, static_cast<size_t>(settings.docstore_blocksize), false);
    uint32_t next_doc = 0;
    for (size_t s = 0; s < segs.size(); ++s) {
      LUMBRA_TRY_ASSIGN(StoreReader r, segs[s]->get_store_reader(0).map_error(io));
      // Block by block in order: a look-up per document would walk the skip index each time.
      std::optional<LumbraError> failed;
      uint32_t stored = 0;
      r.iter_raw(segs[s]->alive_bitset(), [&](uint32_t d, LResult<OwnedBytes> b) {
        if (d % 4096 == 0 && cancelled()) failed = LumbraError::system_error("Segment updater killed");
        else if (!b.ok()) failed = std::move(b).error();
        else if (d >= maps[s].size() || maps[s][d] != next_doc + stored)
          failed = LumbraError::data_corruption("the document store does not match the segment's documents");
        else if (auto w = sw.store_bytes(b->as_span()); !w.ok()) failed = io(std::move(w).error());
        if (failed) return false;
        inputs.read(b->size());
        ++stored;
        return true;
      });
      if (failed) return fail(std::move(*failed));
      if (stored != segs[s]->num_docs())
        return fail(LumbraError::data_corruption("the document store holds fewer documents than the segment"));
      next_doc += stored;
    }
    LUMBRA_TRY(std::move(sw).close().map_error(io));
  }
  inputs.release();
  return max_doc;
}

}  // namespace lumbra::indexer
