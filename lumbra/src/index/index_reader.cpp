#include <memory>

#include "lumbra/src/index/index.h"
#include "lumbra/src/termdict/term_dictionary.h"

namespace lumbra::index {

namespace {
LumbraError io(IoError e) { return LumbraError(std::move(e)); }
}  // namespace

uint64_t Searcher::num_docs() const {
  uint64_t n = 0;
  for (auto& s : segments_) n += s->num_docs();
  return n;
}

LResult<uint64_t> Searcher::doc_freq(const Term& term) const {
  uint64_t n = 0;
  for (auto& s : segments_) {
    LUMBRA_TRY_ASSIGN(auto inv, s->inverted_index(term.field()));
    LUMBRA_TRY_ASSIGN(uint32_t df, inv->doc_freq(termdict::term_key(term.serialized_term())).map_error(io));
    n += df;
  }
  return n;
}

LResult<std::vector<DocAddress>> Searcher::term_docs(const Term& term) const {
  std::vector<DocAddress> out;
  for (uint32_t ord = 0; ord < segments_.size(); ++ord) {
    const auto& s = segments_[ord];
    LUMBRA_TRY_ASSIGN(auto inv, s->inverted_index(term.field()));
    LUMBRA_TRY_ASSIGN(auto p, inv->read_postings(termdict::term_key(term.serialized_term()), RecordOption::Basic).map_error(io));
    if (!p) continue;
    for (uint32_t d = p->doc(); d != postings::DOC_END; d = p->advance())
      if (!s->is_deleted(d)) out.push_back({ord, d});
    if (p->error()) return fail(io(*p->error()));
  }
  return out;
}

LResult<StoredDoc> Searcher::doc(DocAddress addr) const {
  if (addr.segment_ord >= stores_.size()) return fail(LumbraError::invalid_argument("No segment " + std::to_string(addr.segment_ord)));
  return stores_[addr.segment_ord].get(addr.doc_id);
}

std::shared_ptr<const Searcher> IndexReader::searcher() const {
  std::lock_guard lk(mu_);
  return current_;
}

LResult<void> IndexReader::reload() {
  // Held while the segments are opened, so garbage collection cannot delete them meanwhile.
  auto meta_lock_held = index_.directory().acquire_lock(meta_lock());
  if (!meta_lock_held.ok()) return fail(LumbraError::lock_failure(std::move(meta_lock_held).error()));
  LUMBRA_TRY_ASSIGN(IndexMeta meta, index_.load_metas());
  std::shared_ptr<const Searcher> old = searcher();
  auto s = std::make_shared<Searcher>();
  s->schema_ = index_.schema();
  s->opstamp_ = meta.opstamp;
  for (const SegmentMeta& m : meta.segments) {
    std::shared_ptr<reader::SegmentReader> r;
    if (old)
      for (auto& o : old->segments_)
        if (o->segment_id() == m.id() && o->delete_opstamp() == m.delete_opstamp()) r = o;
    if (!r) {
      LUMBRA_TRY_ASSIGN(r, reader::SegmentReader::open(index_.directory(), m, index_.schema()));
    }
    LUMBRA_TRY_ASSIGN(StoreReader st, r->get_store_reader(kDefaultDocStoreCacheBlocks).map_error(io));
    s->stores_.push_back(std::move(st));
    s->segments_.push_back(std::move(r));
  }
  std::lock_guard lk(mu_);
  current_ = std::move(s);
  return {};
}

}  // namespace lumbra::index
