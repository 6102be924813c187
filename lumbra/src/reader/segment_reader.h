// Read access to one segment: per-field inverted indexes (opened once, then shared), field
// norms, the document store and the alive set.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "lumbra/base/bitset.h"
#include "lumbra/src/core/index_meta.h"
#include "lumbra/src/directory/composite_file.h"
#include "lumbra/src/directory/directory.h"
#include "lumbra/src/fieldnorm/fieldnorm.h"
#include "lumbra/src/postings/postings.h"
#include "lumbra/src/store/store.h"

namespace lumbra::reader {

class SegmentReader {
 public:
  static LResult<std::shared_ptr<SegmentReader>> open(const Directory& dir, const SegmentMeta& meta, Schema schema);

  const SegmentId& segment_id() const { return meta_.id(); }
  const SegmentMeta& meta() const { return meta_; }
  std::optional<Opstamp> delete_opstamp() const { return meta_.delete_opstamp(); }
  uint32_t max_doc() const { return meta_.max_doc(); }
  uint32_t num_docs() const { return alive_ ? static_cast<uint32_t>(alive_->num_alive_docs()) : max_doc(); }
  uint32_t num_deleted_docs() const { return max_doc() - num_docs(); }
  bool has_deletes() const { return alive_.has_value(); }
  bool is_deleted(uint32_t doc) const { return alive_ && alive_->is_deleted(doc); }
  const AliveBitSet* alive_bitset() const { return alive_ ? &*alive_ : nullptr; }
  const Schema& schema() const { return schema_; }

  // A field that is not indexed gives an empty reader (and a warning), not an error.
  LResult<std::shared_ptr<const postings::InvertedIndexReader>> inverted_index(Field field) const;
  // Opens every indexed field's reader (its term dictionary) now, so that a searcher made over this
  // segment does not pay for it in its first search. A field that fails to open is left for its
  // first use, which reports the error.
  void open_inverted_indexes() const;
  LResult<fieldnorm::FieldNormReader> fieldnorms_reader(Field field) const;
  IoResult<StoreReader> get_store_reader(size_t cache_blocks) const;
  const FileSlice& fast_fields_file() const { return fast_; }
  // The large files' bytes as opened (and checked) here, for a merge to hand their pages back.
  std::vector<FileSlice> data_files() const { return {terms_.data(), postings_.data(), positions_.data(), store_, fast_}; }

 private:
  SegmentReader(SegmentMeta m, Schema s) : meta_(std::move(m)), schema_(std::move(s)) {}
  SegmentMeta meta_;
  Schema schema_;
  CompositeFile terms_ = CompositeFile::empty();
  CompositeFile postings_ = CompositeFile::empty();
  CompositeFile positions_ = CompositeFile::empty();
  FileSlice store_;
  FileSlice fast_;
  fieldnorm::FieldNormReaders norms_;
  std::optional<AliveBitSet> alive_;
  mutable std::mutex mu_;
  mutable std::unordered_map<Field, std::shared_ptr<const postings::InvertedIndexReader>> cache_;
};

}  // namespace lumbra::reader
