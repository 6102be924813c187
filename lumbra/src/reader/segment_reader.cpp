/*
 * Opens a segment's component files and hands out per-field readers over them. Opening stops at
 * the first failure, so a caller gets either a fully loaded reader or an error. Term dictionaries
 * and postings are opened per field on first request and then shared through a cache guarded by a
 * mutex, while length and store readers are made anew on each call.
 */
#include "lumbra/src/reader/segment_reader.h"

#include "lumbra/src/common/log.h"

namespace lumbra::reader {

namespace {
constexpr const char* kTarget = "lumbra::index::segment_reader";
// Passed to map_error so that low-level read errors leave this class as LumbraError.
LumbraError io(IoError e) { return LumbraError(std::move(e)); }
}  // namespace

LResult<std::shared_ptr<SegmentReader>> SegmentReader::open(const Directory& dir, const SegmentMeta& meta,
                                                           Schema schema) {
  std::shared_ptr<SegmentReader> r(new SegmentReader(meta, std::move(schema)));
  // Reads one component that must exist: any directory error, a missing file included, ends the
  // open. Positions bypass it because their absence is allowed.
  auto read = [&](SegmentComponent c) -> LResult<FileSlice> {
    auto s = dir.open_read(meta.relative_path(c));
    if (!s.ok()) return fail(LumbraError(std::move(s).error()));
    return std::move(s).value();
  };
  LUMBRA_TRY_ASSIGN(FileSlice terms, read(SegmentComponent::Terms));
  LUMBRA_TRY_ASSIGN(r->terms_, CompositeFile::open(terms).map_error(io));
  LUMBRA_TRY_ASSIGN(r->store_, read(SegmentComponent::Store));
  LUMBRA_TRY_ASSIGN(FileSlice post, read(SegmentComponent::Postings));
  LUMBRA_TRY_ASSIGN(r->postings_, CompositeFile::open(post).map_error(io));
  // A segment without positions has no file for them; one that is there but damaged is refused.
  if (auto pos = dir.open_read(meta.relative_path(SegmentComponent::Positions)); pos.ok()) {
    LUMBRA_TRY_ASSIGN(r->positions_, CompositeFile::open(*pos).map_error(io));
  } else if (!pos.error().is_file_does_not_exist()) {
    return fail(LumbraError(std::move(pos).error()));
  }
  LUMBRA_TRY_ASSIGN(r->fast_, read(SegmentComponent::FastFields));
  LUMBRA_TRY_ASSIGN(FileSlice norms, read(SegmentComponent::FieldNorms));
  LUMBRA_TRY_ASSIGN(r->norms_, fieldnorm::FieldNormReaders::open(norms).map_error(io));
  // The metadata decides whether a delete file is looked for at all; with no deletions recorded,
  // alive_ stays unset.
  if (meta.num_deleted_docs() > 0) {
    LUMBRA_TRY_ASSIGN(FileSlice del, read(SegmentComponent::Delete));
    LUMBRA_TRY_ASSIGN(OwnedBytes bytes, del.read_bytes().map_error(io));
    LUMBRA_TRY_ASSIGN(AliveBitSet alive, AliveBitSet::try_open(std::move(bytes)).map_error(io));
    // The bit set must cover exactly the segment's documents, since a set of another size would
    // belong to different document ids.
    if (alive.bitset().max_value() != meta.max_doc())
      return fail(LumbraError::data_corruption(meta.relative_path(SegmentComponent::Delete),
                                               "the delete file does not match the segment's size"));
    r->alive_ = std::move(alive);
  }
  return r;
}

// The lock is held for the lookup and for the insert, but not while files are opened, so a slow
// open does not hold up requests for cached fields. The empty readers returned for unindexed or
// absent fields are not cached, so the warning below is logged on every such call.
LResult<std::shared_ptr<const postings::InvertedIndexReader>> SegmentReader::inverted_index(Field field) const {
  {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(field); it != cache_.end()) return it->second;
  }
  // Checked before the schema is asked for the entry, which needs a valid field id.
  if (field >= schema_.num_fields()) return fail(LumbraError::invalid_argument("Unknown field id " + std::to_string(field)));
  const FieldEntry& e = schema_.get_field_entry(field);
  auto opt = e.index_record_option();
  if (!opt) {
    log::warn(kTarget, "Field " + quote_text(e.name()) + " does not seem indexed.");
    return std::make_shared<const postings::InvertedIndexReader>(postings::InvertedIndexReader::empty(RecordOption::Basic));
  }
  auto post = postings_.open_read(field);
  if (!post) {
    // A field added after the segment was written.
    return std::make_shared<const postings::InvertedIndexReader>(postings::InvertedIndexReader::empty(*opt));
  }
  // A field without positions gets an empty slice and still opens.
  FileSlice pos = positions_.open_read(field).value_or(FileSlice());
  auto term = terms_.open_read(field);
  // Unlike missing postings, this is an error: the field has postings here, but no dictionary to
  // find them by.
  if (!term) return fail(LumbraError::data_corruption("term dictionary missing for field " + quote_text(e.name())));
  LUMBRA_TRY_ASSIGN(auto dict, termdict::TermDictionary::open(*term).map_error(io));
  LUMBRA_TRY_ASSIGN(auto rd, postings::InvertedIndexReader::open(std::move(dict), *post, pos, *opt).map_error(io));
  auto shared = std::make_shared<const postings::InvertedIndexReader>(std::move(rd));
  std::lock_guard lk(mu_);
  // Two threads may both miss and open the same field. emplace keeps the entry that is already
  // there, so both return the first one stored and the second reader is dropped.
  return cache_.emplace(field, shared).first->second;
}

// Warms the cache for the indexed fields. Errors are dropped here, but a failed field is not
// cached, so the next inverted_index call for it tries again and reports its own error.
void SegmentReader::open_inverted_indexes() const {
  for (Field f = 0; f < schema_.num_fields(); ++f)
    if (schema_.get_field_entry(f).index_record_option()) (void)inverted_index(f);
}

LResult<fieldnorm::FieldNormReader> SegmentReader::fieldnorms_reader(Field field) const {
  // Two outcomes are told apart: a read failure is passed on as it is, while an empty result means
  // the segment holds no norms for the field and becomes a schema error.
  LUMBRA_TRY_ASSIGN(auto r, norms_.get_field(field).map_error(io));
  if (!r)
    return fail(LumbraError::schema_error("Field norm not found for field " +
                                          quote_text(schema_.get_field_name(field)) +
                                          ". Was the field set to record norm during indexing?"));
  return std::move(*r);
}

// Each call opens a separate reader over the same store slice, with the cache size the caller
// picks.
IoResult<StoreReader> SegmentReader::get_store_reader(size_t cache_blocks) const {
  return StoreReader::open(store_, cache_blocks);
}

}  // namespace lumbra::reader
