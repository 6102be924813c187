#include "lumbra/src/fieldnorm/fieldnorm.h"

#include <algorithm>

namespace lumbra::fieldnorm {

static std::array<uint32_t, 256> build_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i <= 40; ++i) t[i] = i;
  for (uint32_t i = 41; i < 256; ++i) t[i] = t[i - 1] + (1u << ((i - 41) / 8 + 1));
  return t;
}

const std::array<uint32_t, 256> FIELD_NORMS_TABLE = build_table();

uint8_t fieldnorm_to_id(uint32_t count) {
  auto it = std::upper_bound(FIELD_NORMS_TABLE.begin(), FIELD_NORMS_TABLE.end(), count);
  return static_cast<uint8_t>((it - FIELD_NORMS_TABLE.begin()) - 1);
}

FieldNormsWriter FieldNormsWriter::for_schema(const Schema& schema) {
  FieldNormsWriter w;
  w.buffers_.resize(schema.num_fields());
  for (Field f = 0; f < schema.num_fields(); ++f) {
    const FieldEntry& e = schema.get_field_entry(f);
    if (e.is_indexed() && e.has_fieldnorms()) {
      w.buffers_[f].emplace();
      w.buffers_[f]->reserve(1000);
    }
  }
  return w;
}

void FieldNormsWriter::record(uint32_t doc, Field field, uint32_t count) {
  if (field >= buffers_.size() || !buffers_[field]) return;
  auto& b = *buffers_[field];
  if (b.size() < doc) b.resize(doc, 0);
  b.push_back(fieldnorm_to_id(count));
}

void FieldNormsWriter::fill_up_to_max_doc(uint32_t max_doc) {
  for (auto& b : buffers_)
    if (b && b->size() < max_doc) b->resize(max_doc, 0);
}

IoResult<void> FieldNormsWriter::serialize(CompositeWrite&& out) const {
  for (Field f = 0; f < buffers_.size(); ++f) {
    if (!buffers_[f]) continue;
    LUMBRA_TRY(out.write_part(f, *buffers_[f]));
  }
  return std::move(out).close();
}

uint64_t FieldNormsWriter::mem_usage() const {
  uint64_t n = 0;
  for (auto& b : buffers_)
    if (b) n += b->capacity();
  return n;
}

FieldNormReader FieldNormReader::constant(uint32_t num_docs, uint8_t id) {
  FieldNormReader r;
  r.num_docs_ = num_docs;
  r.constant_ = id;
  return r;
}

IoResult<FieldNormReader> FieldNormReader::open(const FileSlice& section) {
  LUMBRA_TRY_ASSIGN(OwnedBytes b, section.read_bytes());
  // A section shorter than a page starts at the same place in a page in every segment's mapped
  // file, so the sections of a search's small segments all fall into the same few sets of the
  // data cache and push each other, and the walk's other data, out. Copied, they spread.
  if (b.len() < kSpreadBelow) return FieldNormReader(OwnedBytes(b.to_vec()));
  return FieldNormReader(std::move(b));
}

IoResult<FieldNormReaders> FieldNormReaders::open(const FileSlice& file) {
  LUMBRA_TRY_ASSIGN(CompositeFile c, CompositeFile::open(file));
  FieldNormReaders r;
  r.file_ = std::move(c);
  return r;
}

IoResult<std::optional<FieldNormReader>> FieldNormReaders::get_field(Field f) const {
  auto s = file_.open_read(f);
  if (!s) return std::optional<FieldNormReader>{};
  LUMBRA_TRY_ASSIGN(FieldNormReader r, FieldNormReader::open(*s));
  return std::optional<FieldNormReader>(std::move(r));
}

}  // namespace lumbra::fieldnorm
