/*
 * Builds searchers from the last commit and swaps them into a shared cell that readers load from.
 * create_searcher() reads the meta file under the meta lock, takes over unchanged segment readers
 * from the current searcher, opens the others, then adds store readers and a tracked generation
 * and warms the result. The first call comes from try_into(), before the cell exists; later ones
 * come from reload(), by hand or from the directory watch. A searcher's segments, stores and query
 * views share one order, so a segment ordinal indexes all three.
 */
#include <atomic>
#include <memory>
#include <map>
#include <set>

#include "lumbra/base/fault.h"
#include "lumbra/src/common/log.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/index/searcher_cell.h"
#include "lumbra/src/query/segment_reader_view.h"
#include "lumbra/src/termdict/term_dictionary.h"

namespace lumbra::index {

namespace {
LumbraError io(IoError e) { return LumbraError(std::move(e)); }

// Keeps the order of segs, so an ordinal in a query result also picks the right reader and store.
std::vector<std::shared_ptr<const query::SegmentView>> views_of(const std::vector<std::shared_ptr<reader::SegmentReader>>& segs) {
  std::vector<std::shared_ptr<const query::SegmentView>> out;
  out.reserve(segs.size());
  for (const auto& s : segs) out.push_back(std::make_shared<query::SegmentReaderView>(s));
  return out;
}

// Segments with the same id collapse into one entry, so the map can be smaller than segs.
SegmentDeleteOpstamps segment_map(const std::vector<std::shared_ptr<reader::SegmentReader>>& segs) {
  SegmentDeleteOpstamps m;
  for (const auto& s : segs) m.emplace(s->segment_id(), s->delete_opstamp());
  return m;
}
}  // namespace

// ---- searcher ----

Searcher::Searcher(Index index, Opstamp opstamp, std::vector<std::shared_ptr<reader::SegmentReader>> segments,
                   std::vector<StoreReader> stores, std::shared_ptr<const SearcherGeneration> generation)
    : schema_(index.schema()),
      index_(std::move(index)),
      opstamp_(opstamp),
      segments_(std::move(segments)),
      stores_(std::move(stores)),
      generation_(std::move(generation)),
      core_(schema_, views_of(segments_)) {
  // The size is compared too because the map hides repeats: two readers of one segment give a map
  // of one entry that could equal the generation's, but 2 readers against 1 entry still fails.
  if (segment_map(segments_) != generation_->segments() || segments_.size() != generation_->segments().size())
    internal_fault("Set of segments referenced by this Searcher and its SearcherGeneration must match");
}

uint64_t Searcher::num_docs() const {
  uint64_t n = 0;
  for (auto& s : segments_) n += s->num_docs();
  return n;
}

LResult<uint64_t> Searcher::total_num_tokens(Field field) const { return core_.total_num_tokens(field); }

// Sums max_doc(), not num_docs(): a segment of 10 documents with 3 deleted adds 10 here and 7 in
// num_docs().
LResult<uint64_t> Searcher::total_num_docs() const {
  uint64_t n = 0;
  for (auto& s : segments_) n += s->max_doc();
  return n;
}

// Adds up the per-segment counts: 3 in one segment and 5 in another give 8. An error in one
// segment fails the whole call, so no partial sum is returned.
LResult<uint64_t> Searcher::doc_freq(const Term& term) const {
  uint64_t n = 0;
  for (auto& s : segments_) {
    LUMBRA_TRY_ASSIGN(auto inv, s->inverted_index(term.field()));
    LUMBRA_TRY_ASSIGN(uint32_t df, inv->doc_freq(termdict::term_key(term.serialized_term())).map_error(io));
    n += df;
  }
  return n;
}

LResult<query::Explanation> Searcher::explain(const query::Query& q, DocAddress addr) const {
  if (addr.segment_ord >= segments_.size())
    return fail(LumbraError::invalid_argument("No segment " + std::to_string(addr.segment_ord)));
  return core_.explain(q, addr);
}

LResult<std::vector<DocAddress>> Searcher::term_docs(const Term& term) const {
  std::vector<DocAddress> out;
  for (uint32_t ord = 0; ord < segments_.size(); ++ord) {
    const auto& s = segments_[ord];
    LUMBRA_TRY_ASSIGN(auto inv, s->inverted_index(term.field()));
    LUMBRA_TRY_ASSIGN(auto p, inv->read_postings(termdict::term_key(term.serialized_term()), RecordOption::Basic).map_error(io));
    // No postings means the segment lacks the term; it adds nothing and is not an error.
    if (!p) continue;
    for (uint32_t d = p->doc(); d != postings::DOC_END; d = p->advance())
      if (!s->is_deleted(d)) out.push_back({ord, d});
    // The loop sees only document ids, so a read error has to be asked for afterwards; otherwise a
    // list cut short would pass for a complete one.
    if (p->error()) return fail(io(*p->error()));
  }
  return out;
}

LResult<StoredDoc> Searcher::doc(DocAddress addr) const {
  if (addr.segment_ord >= stores_.size()) return fail(LumbraError::invalid_argument("No segment " + std::to_string(addr.segment_ord)));
  return stores_[addr.segment_ord].get(addr.doc_id);
}

// ---- reader ----

struct IndexReader::Inner {
  explicit Inner(Index i) : index(std::move(i)) {}
  Index index;
  ReloadPolicy policy = ReloadPolicy::Manual;
  size_t doc_store_cache_num_blocks = kDefaultDocStoreCacheBlocks;
  std::shared_ptr<GenerationInventory> inventory;
  std::shared_ptr<WarmingState> warming;
  // An id is taken before the stores open and warming runs, so a failed attempt uses one up and
  // ids can have gaps.
  std::atomic<uint64_t> generation_counter{0};
  // Set once the first searcher exists; never empty afterwards.
  std::unique_ptr<SwapCell<const Searcher>> cell;
};

LResult<std::shared_ptr<const Searcher>> IndexReader::create_searcher(Inner& inner) {
  const Index& index = inner.index;
  // The cell is still null while try_into() builds the first searcher; every segment is then
  // opened afresh.
  std::shared_ptr<const Searcher> previous = inner.cell ? inner.cell->load() : nullptr;
  IndexMeta meta;
  std::vector<std::shared_ptr<reader::SegmentReader>> segments;
  std::vector<const reader::SegmentReader*> opened;
  {
    // Garbage collection takes this lock too, so the listed files cannot go while we open them.
    auto held = index.directory().acquire_lock(meta_lock());
    if (!held.ok()) return fail(LumbraError::lock_failure(std::move(held).error()));
    // Read under the lock, so that the segment list and the files on disk belong together.
    LUMBRA_TRY_ASSIGN(meta, index.load_metas());
    // The previous readers by segment: a reload of thousands of segments must not search them all
    // for each one.
    std::map<SegmentId, const std::shared_ptr<reader::SegmentReader>*> before;
    // The map points into the vector owned by previous, which must therefore stay alive until the
    // loop below is done.
    if (previous)
      for (const auto& o : previous->segment_readers()) before[o->segment_id()] = &o;
    std::set<SegmentId> seen;
    for (const SegmentMeta& m : meta.segments) {
      if (!seen.insert(m.id()).second)
        return fail(LumbraError::data_corruption(kMetaFile, "Segment " + m.id().uuid_string() + " is listed twice."));
      std::shared_ptr<reader::SegmentReader> r;
      // The same id is not enough for reuse: if the open reader has delete opstamp 12 and the meta
      // file now says 20, it would miss the newer deletes, so the segment is opened again.
      if (auto it = before.find(m.id()); it != before.end() && (*it->second)->delete_opstamp() == m.delete_opstamp())
        r = *it->second;
      if (!r) {
        LUMBRA_TRY_ASSIGN(r, reader::SegmentReader::open(index.directory(), m, index.schema()));
        // The raw pointer stays valid after the move below, since segments then owns the reader.
        opened.push_back(r.get());
      }
      segments.push_back(std::move(r));
    }
  }
  // Out of the lock (collection waits on it): a new segment's dictionaries read only the files it
  // holds open already.
  for (const reader::SegmentReader* r : opened) r->open_inverted_indexes();
  // Nothing points into the old searcher any more, so this hold on it ends before the slower work;
  // the cell keeps its own.
  previous.reset();
  const uint64_t id = inner.generation_counter.fetch_add(1);
  auto generation = inner.inventory->track(SearcherGeneration(id, segment_map(segments)));
  std::vector<StoreReader> stores;
  stores.reserve(segments.size());
  for (const auto& s : segments) {
    LUMBRA_TRY_ASSIGN(StoreReader st, s->get_store_reader(inner.doc_store_cache_num_blocks).map_error(io));
    stores.push_back(std::move(st));
  }
  std::shared_ptr<const Searcher> searcher(
      new Searcher(index, meta.opstamp, std::move(segments), std::move(stores), std::move(generation)));
  // Warming comes before the return, so no caller can publish a searcher whose warming failed.
  LUMBRA_TRY(inner.warming->warm_new_searcher_generation(searcher));
  return searcher;
}

LResult<void> IndexReader::reload(Inner& inner) {
  LUMBRA_TRY_ASSIGN(auto searcher, create_searcher(inner));
  // The previous searcher is released here unless somebody still holds it.
  inner.cell->store(std::move(searcher));
  return {};
}

// The caller shares ownership of the snapshot, so a later reload does not change or close it.
std::shared_ptr<const Searcher> IndexReader::searcher() const { return inner_->cell->load(); }

LResult<void> IndexReader::reload() const { return reload(*inner_); }

ReloadPolicy IndexReader::reload_policy() const { return inner_->policy; }

WarmingState& IndexReader::warming_state() const { return *inner_->warming; }

// The order matters: warming needs the inventory, create_searcher() needs both, and the cell must
// be filled before the watch is registered, because the callback's reload stores into it.
LResult<IndexReader> IndexReaderBuilder::try_into() const {
  auto inner = std::make_shared<IndexReader::Inner>(index_);
  inner->policy = reload_policy_;
  inner->doc_store_cache_num_blocks = doc_store_cache_num_blocks_;
  inner->inventory = std::make_shared<GenerationInventory>();
  inner->warming = WarmingState::create(num_warming_threads_, warmers_, inner->inventory);
  LUMBRA_TRY_ASSIGN(auto first, IndexReader::create_searcher(*inner));
  inner->cell = std::make_unique<SwapCell<const Searcher>>(std::move(first));
  WatchHandle handle;
  if (reload_policy_ == ReloadPolicy::OnCommitWithDelay) {
    // The registration keeps the reader state alive; it ends when the last reader copy goes.
    LUMBRA_TRY_ASSIGN(handle, index_.directory().watch([inner] {
      // No caller is there to receive the error, so it is logged; the cell keeps the searcher it
      // had.
      auto r = IndexReader::reload(*inner);
      if (!r.ok())
        log::error("lumbra::reader", "Error while loading searcher after commit was detected. " + r.error().debug());
    }));
  }
  return IndexReader(std::move(inner), std::move(handle));
}

// ---- index ----

IndexReaderBuilder Index::reader_builder() const { return IndexReaderBuilder(*this); }

// The policy is set explicitly because the builder starts with OnCommitWithDelay.
LResult<std::shared_ptr<IndexReader>> Index::reader() const {
  LUMBRA_TRY_ASSIGN(IndexReader r, reader_builder().reload_policy(ReloadPolicy::Manual).try_into());
  return std::make_shared<IndexReader>(std::move(r));
}

}  // namespace lumbra::index
