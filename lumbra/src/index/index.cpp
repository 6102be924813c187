#include "lumbra/src/index/index.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "lumbra/base/utf8.h"
#include "lumbra/src/common/log.h"
#include "lumbra/src/indexer/merger.h"
#include "lumbra/src/directory/mmap_directory.h"
#include "lumbra/src/termdict/term_dictionary.h"

namespace lumbra::index {

namespace {
constexpr const char* kTarget = "lumbra::indexer::index_writer";
LumbraError io(IoError e) { return LumbraError(std::move(e)); }

LResult<ManagedDirectory> open_managed(const Path& dir) {
  auto mm = MmapDirectory::open(dir);
  if (!mm.ok()) return fail(LumbraError(std::move(mm).error()));
  return ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(mm).value()));
}
}  // namespace

// ---- index ----

LResult<Index> Index::create_in_dir(const Path& dir, Schema schema, IndexSettings settings) {
  LUMBRA_TRY_ASSIGN(ManagedDirectory md, open_managed(dir));
  auto exists = md.exists(kMetaFile);
  if (!exists.ok()) return fail(LumbraError(std::move(exists).error()));
  if (*exists) return fail(LumbraError(LumbraError::IndexAlreadyExists{}));
  IndexMeta meta = IndexMeta::with_schema(schema, settings);
  const std::string text = serialize_index_meta(meta);
  LUMBRA_TRY(md.atomic_write(kMetaFile, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
                 .map_error(io));
  auto inner = std::make_shared<Inner>(Inner{std::move(md), std::move(schema), settings,
                                             tokenizer::TokenizerManager::with_defaults(), SegmentMetaInventory::create()});
  return Index(std::move(inner));
}

LResult<Index> Index::open_in_dir(const Path& dir) {
  LUMBRA_TRY_ASSIGN(ManagedDirectory md, open_managed(dir));
  auto inner = std::make_shared<Inner>(Inner{std::move(md), Schema(), IndexSettings{},
                                             tokenizer::TokenizerManager::with_defaults(), SegmentMetaInventory::create()});
  Index idx(inner);
  LUMBRA_TRY_ASSIGN(IndexMeta meta, idx.load_metas());
  inner->schema = meta.schema;
  inner->settings = meta.index_settings;
  return idx;
}

LResult<Index> Index::open_or_create(const Path& dir, Schema schema, IndexSettings settings) {
  if (std::filesystem::exists(dir / kMetaFile)) {
    LUMBRA_TRY_ASSIGN(Index idx, open_in_dir(dir));
    if (!(idx.schema() == schema)) return fail(LumbraError::schema_error("An index exists but the schema does not match."));
    return idx;
  }
  return create_in_dir(dir, std::move(schema), settings);
}

namespace {
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch == '\n') out += "\\n";
    else if (ch == '\r') out += "\\r";
    else if (ch == '\t') out += "\\t";
    else if (ch < 0x20) {
      char buf[12];
      snprintf(buf, sizeof buf, "\\u{%x}", ch);
      out += buf;
    } else out += static_cast<char>(ch);
  }
  return out + "\"";
}
}  // namespace

LResult<IndexMeta> Index::load_metas() const {
  auto bytes = inner_->directory.atomic_read(kMetaFile);
  if (!bytes.ok()) return fail(LumbraError(std::move(bytes).error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) {
    log::error("lumbra::index::index", "Meta data is not valid utf8.");
    return fail(LumbraError::data_corruption(kMetaFile, "Meta file does not contain valid utf8 file."));
  }
  auto meta = deserialize_index_meta(text, *inner_->inventory);
  if (!meta.ok())
    return fail(LumbraError::data_corruption(
        kMetaFile, "Meta file cannot be deserialized. " + meta.error().debug() + ". Content: " + debug_quoted(text)));
  return std::move(meta).value();
}

LResult<tokenizer::TextAnalyzer> Index::tokenizer_for_field(Field field) const {
  if (field >= schema().num_fields()) return fail(LumbraError::invalid_argument("Unknown field id " + std::to_string(field)));
  const FieldEntry& e = schema().get_field_entry(field);
  const std::optional<TextFieldIndexing>* indexing = nullptr;
  if (auto* t = std::get_if<0>(&e.field_type().options)) indexing = &t->indexing;
  else if (auto* j = std::get_if<8>(&e.field_type().options)) indexing = &j->indexing;
  if (!indexing) return fail(LumbraError::schema_error("\"" + e.name() + "\" is not a text field."));
  if (!*indexing) return fail(LumbraError::invalid_argument("No indexing options set for field " + e.debug()));
  auto a = tokenizers().get((*indexing)->tokenizer);
  if (!a) return fail(LumbraError::invalid_argument("No Tokenizer found for field " + e.debug()));
  return std::move(*a);
}

LResult<std::unique_ptr<IndexWriter>> Index::writer(uint64_t memory_budget_bytes) {
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  threads = std::max<size_t>(1, std::min<uint64_t>(threads, memory_budget_bytes / 15'000'000));
  return writer_with_num_threads(threads, memory_budget_bytes);
}

LResult<std::unique_ptr<IndexWriter>> Index::writer_with_num_threads(size_t num_threads, uint64_t memory_budget_bytes) {
  if (num_threads == 0) return fail(LumbraError::invalid_argument("At least one indexing thread is needed."));
  const uint64_t per_thread = memory_budget_bytes / num_threads;
  if (per_thread < 15'000'000)
    return fail(LumbraError::invalid_argument("The memory arena in bytes per thread needs to be at least 15000000."));
  if (per_thread >= (uint64_t{1} << 32) - 1)
    return fail(LumbraError::invalid_argument("The memory arena in bytes per thread cannot exceed 4294967295"));
  auto lock = inner_->directory.acquire_lock(index_writer_lock());
  if (!lock.ok())
    return fail(LumbraError::lock_failure(std::move(lock).error(),
                                          "Failed to acquire index lock. If you are using a regular directory, this "
                                          "means there is already an `IndexWriter` working on this `Directory`, in "
                                          "this process or in a different process."));
  LUMBRA_TRY_ASSIGN(IndexMeta meta, load_metas());
  return std::unique_ptr<IndexWriter>(
      new IndexWriter(*this, std::move(lock).value(), std::move(meta), num_threads, per_thread));
}

// ---- writer ----

IndexWriter::IndexWriter(Index index, DirectoryLock lock, IndexMeta meta, size_t threads, uint64_t budget)
    : index_(std::move(index)), lock_(std::move(lock)), budget_(budget), stamper_(meta.opstamp + 1),
      committed_(std::move(meta.segments)), payload_(std::move(meta.payload)) {
  for (size_t i = 0; i < threads; ++i) slots_.push_back(std::make_unique<Slot>());
}

IndexWriter::~IndexWriter() = default;

size_t IndexWriter::num_pending_docs() const {
  size_t n = 0;
  for (auto& s : slots_) {
    std::lock_guard sl(s->mu);
    n += s->writer ? s->writer->max_doc() : 0;
  }
  std::lock_guard lk(mu_);
  for (auto& p : pending_) n += p.meta.max_doc();
  return n;
}

LResult<Opstamp> IndexWriter::add_document(const StoredDoc& doc) {
  // A free slot if there is one, else wait on the next in turn.
  Slot* slot = nullptr;
  std::unique_lock<std::mutex> sl;
  for (size_t i = 0; i < slots_.size() && !slot; ++i) {
    Slot& s = *slots_[(next_slot_.load(std::memory_order_relaxed) + i) % slots_.size()];
    std::unique_lock<std::mutex> l(s.mu, std::try_to_lock);
    if (l.owns_lock()) {
      slot = &s;
      sl = std::move(l);
    }
  }
  if (!slot) {
    slot = slots_[next_slot_.fetch_add(1, std::memory_order_relaxed) % slots_.size()].get();
    sl = std::unique_lock<std::mutex>(slot->mu);
  }
  if (!slot->writer) {
    LUMBRA_TRY_ASSIGN(slot->writer, indexer::SegmentWriter::create(index_.directory(), SegmentId::generate_random(),
                                                                   index_.schema(), index_.tokenizers(), index_.settings(), budget_));
    slot->opstamps.clear();
  }
  const Opstamp stamp = stamper_.stamp();
  LUMBRA_TRY(slot->writer->add_document(doc));
  slot->opstamps.push_back(stamp);
  if (slot->writer->mem_usage() >= budget_ - 1'000'000) {
    log::info(kTarget, "Buffer limit reached, flushing segment with maxdoc=" + std::to_string(slot->writer->max_doc()) + ".");
    LUMBRA_TRY(finish_slot(*slot));
  }
  return stamp;
}

LResult<void> IndexWriter::finish_slot(Slot& slot) {
  if (!slot.writer) return {};
  std::unique_ptr<indexer::SegmentWriter> w = std::move(slot.writer);
  const uint32_t max_doc = w->max_doc();
  const SegmentId id = w->id();
  LUMBRA_TRY(std::move(*w).finalize());
  std::vector<Opstamp> stamps = std::move(slot.opstamps);
  slot.opstamps.clear();
  if (max_doc == 0) return {};
  std::lock_guard lk(mu_);
  pending_.push_back(Pending{index_.inner_->inventory->new_segment_meta(id, max_doc), std::move(stamps)});
  return {};
}

Opstamp IndexWriter::delete_term(const Term& term) {
  std::lock_guard lk(mu_);
  const Opstamp stamp = stamper_.stamp();
  deletes_.push_back(DeleteOp{stamp, term});
  return stamp;
}

Opstamp IndexWriter::delete_all_documents() {
  std::vector<std::unique_lock<std::mutex>> held;
  for (auto& s : slots_) held.emplace_back(s->mu);
  std::lock_guard lk(mu_);
  // A fresh stamp: moving the stamper back would let older queued deletes hit newer documents.
  const Opstamp stamp = stamper_.stamp();
  for (auto& s : slots_) {
    s->writer.reset();
    s->opstamps.clear();
  }
  pending_.clear();
  committed_.clear();
  deletes_.clear();
  return stamp;
}

LResult<std::vector<SegmentMeta>> IndexWriter::apply_deletes_locked(Opstamp commit_stamp) {
  std::vector<SegmentMeta> out;
  auto handle = [&](const SegmentMeta& meta, const std::vector<Opstamp>* doc_stamps) -> LResult<void> {
    if (deletes_.empty()) {
      out.push_back(meta);
      return {};
    }
    LUMBRA_TRY_ASSIGN(auto rd, reader::SegmentReader::open(index_.directory(), meta, index_.schema()));
    BitSet alive = BitSet::full_with_max_value(meta.max_doc());
    if (const AliveBitSet* a = rd->alive_bitset())
      for (uint32_t d = 0; d < meta.max_doc(); ++d)
        if (a->is_deleted(d)) alive.remove(d);
    uint32_t newly = 0;
    for (const DeleteOp& op : deletes_) {
      if (op.term.field() >= index_.schema().num_fields()) continue;
      LUMBRA_TRY_ASSIGN(auto inv, rd->inverted_index(op.term.field()));
      auto key = termdict::term_key(op.term.serialized_term());
      LUMBRA_TRY_ASSIGN(auto postings, inv->read_postings(key, RecordOption::Basic).map_error(io));
      if (!postings) continue;
      for (uint32_t d = postings->doc(); d != postings::DOC_END; d = postings->advance()) {
        if (d >= meta.max_doc()) return fail(LumbraError::data_corruption("postings name a document past the segment"));
        if (doc_stamps && (*doc_stamps)[d] >= op.opstamp) continue;
        if (alive.contains(d)) {
          alive.remove(d);
          ++newly;
        }
      }
      if (postings->error()) return fail(io(*postings->error()));
    }
    if (newly == 0) {
      out.push_back(meta);
      return {};
    }
    const uint32_t deleted = meta.max_doc() - static_cast<uint32_t>(alive.len());
    SegmentMeta next = meta.with_delete_meta(deleted, commit_stamp);
    auto w = index_.directory().open_write(next.relative_path(SegmentComponent::Delete));
    if (!w.ok()) return fail(LumbraError(std::move(w).error()));
    LUMBRA_TRY(alive.serialize(**w).map_error(io));
    LUMBRA_TRY((*w)->terminate().map_error(io));
    out.push_back(next);
    return {};
  };
  for (const SegmentMeta& m : committed_) LUMBRA_TRY(handle(m, nullptr));
  for (const Pending& p : pending_) LUMBRA_TRY(handle(p.meta, &p.doc_opstamps));
  return out;
}

LResult<void> IndexWriter::write_meta_locked(Opstamp stamp, const std::optional<std::string>& payload) {
  IndexMeta meta;
  meta.index_settings = index_.settings();
  meta.schema = index_.schema();
  meta.segments = committed_;
  meta.opstamp = stamp;
  meta.payload = payload;
  const std::string text = serialize_index_meta(meta);
  LUMBRA_TRY(index_.directory()
                 .atomic_write(kMetaFile, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
                 .map_error(io));
  LUMBRA_TRY(index_.directory().sync_directory().map_error(io));
  return {};
}

LResult<Opstamp> IndexWriter::commit(std::optional<std::string> payload) {
  std::vector<std::unique_lock<std::mutex>> held;
  for (auto& s : slots_) {
    held.emplace_back(s->mu);
    LUMBRA_TRY(finish_slot(*s));
  }
  std::lock_guard lk(mu_);
  const Opstamp stamp = stamper_.stamp();
  LUMBRA_TRY_ASSIGN(std::vector<SegmentMeta> segs, apply_deletes_locked(stamp));
  // Segments whose documents are all deleted are left out of the commit.
  std::erase_if(segs, [](const SegmentMeta& m) { return m.num_docs() == 0; });
  committed_ = std::move(segs);
  pending_.clear();
  deletes_.clear();
  payload_ = payload;
  LUMBRA_TRY(write_meta_locked(stamp, payload));
  collect_locked();
  // A single segment without deletes is never worth merging alone.
  if (!(committed_.size() == 1 && !committed_[0].has_deletes())) {
    for (const indexer::MergeCandidate& c : policy_->compute_merge_candidates(committed_)) {
      if (c.segment_ids.size() < 2 && !std::any_of(committed_.begin(), committed_.end(), [&](const SegmentMeta& m) {
            return m.id() == c.segment_ids[0] && m.has_deletes();
          }))
        continue;
      auto r = merge_locked(c.segment_ids);
      if (!r.ok()) log::warn("lumbra::indexer::segment_updater", "Merge was cancelled: " + r.error().debug());
    }
  }
  log::info(kTarget, "Committed opstamp " + std::to_string(stamp) + " with " + std::to_string(committed_.size()) + " segments");
  return stamp;
}

// Every file garbage collection must keep: the meta file, the segments that a searcher of this
// index still holds, the committed and pending ones, and those being written.
std::set<Path> IndexWriter::live_files_locked() const {
    std::set<Path> live{kMetaFile};
    for (const SegmentMeta& m : index_.inner_->inventory->all())
      for (auto& p : m.list_files()) live.insert(p);
    for (const SegmentMeta& m : committed_)
      for (auto& p : m.list_files()) live.insert(p);
    for (const Pending& p : pending_)
      for (auto& f : p.meta.list_files()) live.insert(f);
    for (auto& s : slots_)
      if (s->writer) {
        auto tmp = index_.inner_->inventory->new_segment_meta(s->writer->id(), 0);
        for (auto& f : tmp.list_files()) live.insert(f);
      }
    return live;
}

void IndexWriter::collect_locked() {
  auto gc = index_.directory().garbage_collect([this] { return live_files_locked(); });
  if (!gc.ok()) log::warn(kTarget, "Failed to garbage collect files: " + gc.error().display());
}

LResult<Opstamp> IndexWriter::merge_locked(const std::vector<SegmentId>& ids) {
  std::vector<std::shared_ptr<reader::SegmentReader>> readers;
  std::vector<SegmentMeta> rest;
  for (const SegmentMeta& m : committed_) {
    if (std::find(ids.begin(), ids.end(), m.id()) == ids.end()) {
      rest.push_back(m);
      continue;
    }
    if (m.num_docs() == 0) continue;
    LUMBRA_TRY_ASSIGN(auto r, reader::SegmentReader::open(index_.directory(), m, index_.schema()));
    readers.push_back(std::move(r));
  }
  uint64_t total = 0;
  for (auto& r : readers) total += r->num_docs();
  if (total >= (uint64_t{1} << 31))
    return fail(LumbraError::invalid_argument("The segment resulting from this merge would have " + std::to_string(total) +
                                              " docs,which exceeds the limit 2147483648."));
  const SegmentId id = SegmentId::generate_random();
  LUMBRA_TRY_ASSIGN(uint32_t max_doc, indexer::merge_segments(index_.directory(), index_.schema(), index_.settings(), readers, id));
  readers.clear();
  if (max_doc > 0) rest.push_back(index_.inner_->inventory->new_segment_meta(id, max_doc));
  committed_ = std::move(rest);
  const Opstamp merged = stamper_.stamp();
  LUMBRA_TRY(write_meta_locked(merged, payload_));
  collect_locked();
  return merged;
}

LResult<Opstamp> IndexWriter::merge_all() {
  LUMBRA_TRY_ASSIGN(Opstamp stamp, commit());
  std::lock_guard lk(mu_);
  if (committed_.size() < 2 && !(committed_.size() == 1 && committed_[0].has_deletes())) return stamp;
  std::vector<SegmentId> ids;
  for (const SegmentMeta& m : committed_) ids.push_back(m.id());
  return merge_locked(ids);
}

void IndexWriter::set_merge_policy(std::shared_ptr<const indexer::MergePolicy> policy) {
  std::lock_guard lk(mu_);
  policy_ = std::move(policy);
}

LResult<GarbageCollectionResult> IndexWriter::garbage_collect_files() {
  std::vector<std::unique_lock<std::mutex>> held;
  for (auto& s : slots_) held.emplace_back(s->mu);
  std::lock_guard lk(mu_);
  return index_.directory().garbage_collect([this] { return live_files_locked(); });
}

}  // namespace lumbra::index
