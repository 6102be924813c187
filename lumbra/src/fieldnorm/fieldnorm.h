// Field norms: one byte per document and field, the id of the field's token count through a
// fixed table of 256 ascending counts.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "lumbra/base/file_slice.h"
#include "lumbra/base/io_error.h"
#include "lumbra/src/directory/composite_file.h"
#include "lumbra/src/schema/schema.h"

namespace lumbra::fieldnorm {

extern const std::array<uint32_t, 256> FIELD_NORMS_TABLE;

uint8_t fieldnorm_to_id(uint32_t count);
inline uint32_t id_to_fieldnorm(uint8_t id) { return FIELD_NORMS_TABLE[id]; }

// BM25's parameters and its length part k1 (1 - b + b L / avg) for a length id. The writer picks each
// full block's best pair by it and the searches score and bound by it: worked out by one function,
// a block's stored pair is the searches' best to the bit, and its bound is not a rounding step below.
inline constexpr float BM25_K1 = 1.2f;
inline constexpr float BM25_B = 0.75f;
inline float bm25_norm_part(float average, uint8_t id) {
  const float len = static_cast<float>(id_to_fieldnorm(id));
  return ((len * BM25_B) / average + (1.0f - BM25_B)) * BM25_K1;
}

class FieldNormsWriter {
 public:
  static FieldNormsWriter for_schema(const Schema& schema);
  // Ignored for a field without norms.
  void record(uint32_t doc, Field field, uint32_t count);
  void fill_up_to_max_doc(uint32_t max_doc);
  // Writes each buffer as section (field, 0) and closes the composite file.
  IoResult<void> serialize(CompositeWrite&& out) const;
  uint64_t mem_usage() const;
  // The ids recorded so far for a field, if it has norms.
  const std::vector<uint8_t>* buffer(Field f) const {
    return f < buffers_.size() && buffers_[f] ? &*buffers_[f] : nullptr;
  }

 private:
  std::vector<std::optional<std::vector<uint8_t>>> buffers_;
};

// Either the bytes of one field's section or one id standing for every document.
class FieldNormReader {
 public:
  static FieldNormReader constant(uint32_t num_docs, uint8_t id);
  // Sections shorter than kSpreadBelow bytes are read from a copy of their own.
  static constexpr size_t kSpreadBelow = 4096;
  static IoResult<FieldNormReader> open(const FileSlice& section);
  explicit FieldNormReader(OwnedBytes bytes) : bytes_(std::move(bytes)), num_docs_(static_cast<uint32_t>(bytes_.len())) {}

  uint32_t num_docs() const { return num_docs_; }
  // Out-of-range docs read as id 0 rather than past the bytes.
  uint8_t fieldnorm_id(uint32_t doc) const {
    if (constant_ >= 0) return static_cast<uint8_t>(constant_);
    return id_at(bytes_.data(), bytes_.len(), doc);
  }
  // table[fieldnorm_id(doc)] of n documents into out, the reader's kind looked at once.
  template <class T>
  void look_up(const std::array<T, 256>& table, const uint32_t* docs, size_t n, T* out) const {
    if (constant_ >= 0) {
      std::fill_n(out, n, table[static_cast<uint8_t>(constant_)]);
      return;
    }
    const uint8_t* b = bytes_.data();
    const size_t len = bytes_.len();
    for (size_t i = 0; i < n; ++i) out[i] = table[id_at(b, len, docs[i])];
  }
  uint32_t fieldnorm(uint32_t doc) const { return id_to_fieldnorm(fieldnorm_id(doc)); }
  std::optional<uint8_t> constant_id() const {
    return constant_ >= 0 ? std::optional<uint8_t>(static_cast<uint8_t>(constant_)) : std::nullopt;
  }
  // Whether the two readers give every document the same id: the same bytes, or the same constant.
  bool reads_same(const FieldNormReader& o) const {
    return constant_ == o.constant_ && bytes_.data() == o.bytes_.data() && bytes_.len() == o.bytes_.len();
  }
  // A copy that reads the same bytes without holding them (no reference count): read it only
  // while this reader lives.
  FieldNormReader borrowed() const {
    FieldNormReader r = constant_ >= 0 ? *this : FieldNormReader(OwnedBytes::borrowed(bytes_.data(), bytes_.len()));
    return r;
  }

 private:
  FieldNormReader() = default;
  static uint8_t id_at(const uint8_t* b, size_t len, uint32_t doc) { return doc < len ? b[doc] : 0; }
  OwnedBytes bytes_;
  uint32_t num_docs_ = 0;
  // The id standing for every document, or -1. Not an optional byte: a reader is copied on every
  // scorer's way, and a word read over the byte and its flag, stored one by one, stalls.
  int32_t constant_ = -1;
};

class FieldNormReaders {
 public:
  static IoResult<FieldNormReaders> open(const FileSlice& file);
  // Nothing when the file has no section for the field.
  IoResult<std::optional<FieldNormReader>> get_field(Field f) const;

 private:
  CompositeFile file_ = CompositeFile::empty();
};

}  // namespace lumbra::fieldnorm
