#include "lumbra/src/indexer/segment_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "lumbra/base/fault.h"
#include "lumbra/base/vint.h"
#include "lumbra/src/postings/postings.h"
#include "lumbra/src/common/log.h"
#include "lumbra/src/schema/term.h"
#include "lumbra/src/indexer/write_out_help.h"

namespace lumbra::indexer {

namespace {
constexpr const char* kTarget = "lumbra::indexer::segment_writer";
// Tokens recorded together; their table slots and entries are fetched ahead of use.
constexpr size_t kTokenBatch = 32;
constexpr size_t kSlotToEntry = 8;
constexpr size_t kTailLookahead = 3;
// Room for the keys of a batch; a batch that would not fit is recorded early.
constexpr size_t kBatchKeyBytes = 4096;
// How far ahead finalize fetches recorders and the heads of their lists.
constexpr size_t kEntryAhead = 16;
constexpr size_t kListAhead = 8;
// Most runs a field's terms are cut into for the helpers.
constexpr size_t kMaxRuns = 32;
// See write_out_usage().
constexpr uint64_t kWriteOutBytes = 2'000'000;
constexpr uint64_t kWriteOutTermBytes = 40;

LumbraError open_write_error(const OpenWriteError& e) { return LumbraError(e); }

Result<WritePtr, LumbraError> open_component(const Directory& dir, const SegmentId& id, const char* ext) {
  auto r = dir.open_write(id.uuid_string() + ext);
  if (!r.ok()) return fail(open_write_error(r.error()));
  return std::move(r).value();
}
}  // namespace

// Copies n bytes with a few word moves for the short lengths of most tokens.
[[gnu::always_inline]] static inline void copy_short(uint8_t* d, const uint8_t* s, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n < 4) {
    if (n > 0) d[0] = s[0];
    if (n > 1) d[1] = s[1];
    if (n > 2) d[2] = s[2];
  } else {
    std::memcpy(d, s, n);
  }
}

// ---- recorders ----

using vint::put_u64;

void Recorder::record(uint32_t doc, uint32_t pos, bool fresh, RecordOption kind, arena::MemoryArena& a) {
  switch (kind) {
    case RecordOption::Basic: return record_as<RecordOption::Basic>(doc, pos, fresh, a);
    case RecordOption::WithFreqs: return record_as<RecordOption::WithFreqs>(doc, pos, fresh, a);
    case RecordOption::WithFreqsAndPositions: return record_as<RecordOption::WithFreqsAndPositions>(doc, pos, fresh, a);
  }
}

void Recorder::start_doc(uint32_t doc, RecordOption kind, arena::MemoryArena& a) {
  uint8_t b[16];
  arena::expull_write(buffer, a, b, put_u64(b, doc - last_doc));
  last_doc = doc;
  if (kind != RecordOption::Basic) ++doc_freq;
}

void Recorder::add_position(uint32_t pos, RecordOption kind, arena::MemoryArena& a) {
  if (kind == RecordOption::WithFreqs) {
    ++open_term_freq;
  } else if (kind == RecordOption::WithFreqsAndPositions) {
    uint8_t b[16];
    arena::expull_write(buffer, a, b, put_u64(b, uint64_t{pos} + 1));
  }
}

void Recorder::end_doc(RecordOption kind, arena::MemoryArena& a) {
  if (kind == RecordOption::WithFreqs) {
    uint8_t b[16];
    arena::expull_write(buffer, a, b, put_u64(b, open_term_freq));
    open_term_freq = 0;
  } else if (kind == RecordOption::WithFreqsAndPositions) {
    const uint8_t zero[16] = {0x80};
    arena::expull_write(buffer, a, zero, 1);
  }
}

namespace {
// VInt from our own list bytes (complete by construction); stops at `end` all the same.
inline uint32_t take_vint(const uint8_t*& p, const uint8_t* end) {
  // Most are one byte: doc gaps within a term's list and the positions of short texts.
  if (p < end && (*p & 0x80)) return *p++ & 0x7Fu;
  uint32_t v = 0;
  for (int shift = 0; p < end && shift < 35; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint32_t>(b & 0x7F) << shift;
    if (b & 0x80) break;
  }
  return v;
}
}  // namespace

void Recorder::serialize(RecordOption kind, const arena::MemoryArena& a, postings::FieldPostingsSerializer& out,
                         std::vector<uint8_t>& bytes, std::vector<uint32_t>& deltas) const {
  // One loop per kind: a segment's postings are replayed here one document at a time.
  switch (kind) {
    case RecordOption::Basic: return serialize_as<RecordOption::Basic>(a, out, bytes, deltas);
    case RecordOption::WithFreqs: return serialize_as<RecordOption::WithFreqs>(a, out, bytes, deltas);
    case RecordOption::WithFreqsAndPositions:
      return serialize_as<RecordOption::WithFreqsAndPositions>(a, out, bytes, deltas);
  }
}

template <RecordOption K>
void Recorder::serialize_as(const arena::MemoryArena& a, postings::FieldPostingsSerializer& out,
                            std::vector<uint8_t>& bytes, std::vector<uint32_t>& deltas) const {
  bytes.clear();
  arena::expull_read_to_end(buffer, a, bytes);
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  // Holds one document's positions, and grows to the most one document has: sized to the list,
  // it took four bytes a byte of the most frequent term's list.
  if constexpr (K == RecordOption::WithFreqsAndPositions)
    if (deltas.size() < 256) deltas.resize(256);
  uint32_t doc = 0;
  while (p < end) {
    doc += take_vint(p, end);
    if constexpr (K == RecordOption::Basic) {
      out.write_doc(doc, 0, {});
    } else if constexpr (K == RecordOption::WithFreqs) {
      const uint32_t tf = p == end ? open_term_freq : take_vint(p, end);
      out.write_doc(doc, tf, {});
    } else {
      uint32_t* d = deltas.data();
      size_t k = 0;
      uint32_t prev = 1;
      while (p < end) {
        const uint32_t v = take_vint(p, end);
        if (v == 0) break;
        if (k == deltas.size()) [[unlikely]] {
          deltas.resize(2 * k);
          d = deltas.data();
        }
        d[k++] = v - prev;
        prev = v;
      }
      out.write_doc(doc, static_cast<uint32_t>(k), std::span<const uint32_t>(d, k));
    }
  }
}

bool value_fits(Type t, const OwnedValue& v) {
  switch (t) {
    case Type::Str: return std::holds_alternative<std::string>(v.v) || std::holds_alternative<PreTokenizedString>(v.v);
    case Type::Facet: return std::holds_alternative<Facet>(v.v);
    case Type::Json: return true;
    case Type::U64: return std::holds_alternative<uint64_t>(v.v);
    case Type::I64: return std::holds_alternative<int64_t>(v.v);
    case Type::F64: return std::holds_alternative<double>(v.v);
    case Type::Bool: return std::holds_alternative<bool>(v.v);
    case Type::Date: return std::holds_alternative<DateTime>(v.v);
    case Type::Bytes: return std::holds_alternative<OwnedValue::Bytes>(v.v);
    case Type::IpAddr: return std::holds_alternative<IpAddr>(v.v);
  }
  return false;
}

// ---- analyzers ----

LResult<std::vector<std::optional<tokenizer::TextAnalyzer>>> per_field_analyzers(const Schema& schema,
                                                                                   const tokenizer::TokenizerManager& m) {
  std::vector<std::optional<tokenizer::TextAnalyzer>> out;
  for (const FieldEntry& e : schema.fields()) {
    const std::string* name = nullptr;
    if (auto* t = std::get_if<0>(&e.field_type().options); t && t->indexing) name = &t->indexing->tokenizer;
    if (auto* j = std::get_if<8>(&e.field_type().options); j && j->indexing) name = &j->indexing->tokenizer;
    // Fields without indexing options still get an entry, the "default" analyzer.
    static const std::string kDefault = "default";
    if (!name) name = &kDefault;
    auto a = m.get(*name);
    if (!a) return fail(LumbraError::schema_error("Error getting tokenizer for field: " + e.name()));
    out.emplace_back(std::move(*a));
  }
  return out;
}

// ---- segment writer ----

SegmentWriter::SegmentWriter(const Directory& dir, SegmentId id, Schema schema, size_t table_len)
    : dir_(dir), id_(id), schema_(std::move(schema)), terms_(table_len), norms_(fieldnorm::FieldNormsWriter::for_schema(schema_)) {
  batch_.reserve(kTokenBatch);
  batch_keys_.reset(new uint8_t[kBatchKeyBytes]);
}

SegmentWriter::~SegmentWriter() = default;

LResult<std::unique_ptr<SegmentWriter>> SegmentWriter::create(const Directory& dir, SegmentId id, Schema schema,
                                                              const tokenizer::TokenizerManager& tokenizers,
                                                              const IndexSettings& settings, uint64_t memory_budget,
                                                              const tokenizer::TokenizerManager* fast_field_tokenizers) {
  // The term table starts at the largest 2^k (10 <= k <= 19) whose slots take less than a third of the budget.
  const uint64_t upper = memory_budget / 3;
  size_t table_len = 0;
  for (int k = 19; k >= 10; --k)
    if ((uint64_t{1} << k) * 8 < upper) {
      table_len = size_t{1} << k;
      break;
    }
  if (table_len == 0)
    return fail(LumbraError::invalid_argument("per thread memory budget (=" + std::to_string(memory_budget) +
                                              ") is too small. Raise the memory budget or lower the number of threads."));
  if (auto r = dir.register_files(segment_data_files(id)); !r.ok()) return fail(LumbraError(std::move(r).error()));
  std::unique_ptr<SegmentWriter> w(new SegmentWriter(dir, id, std::move(schema), table_len));
  LUMBRA_TRY_ASSIGN(w->analyzers_, per_field_analyzers(w->schema_, tokenizers));
  for (const FieldEntry& e : w->schema_.fields()) w->kinds_.push_back(e.index_record_option());
  w->total_tokens_.assign(w->schema_.num_fields(), 0);
  LUMBRA_TRY_ASSIGN(w->fast_values_, fastfield::FastValueRecorder::for_schema(
                                         w->schema_, fast_field_tokenizers ? *fast_field_tokenizers
                                                                           : tokenizer::TokenizerManager::with_defaults()));
  for (Field f = 0; f < w->schema_.num_fields(); ++f) {
    const FieldEntry& e = w->schema_.get_field_entry(f);
    if (!e.is_fast()) continue;
    using columns::ColumnType;
    std::optional<ColumnType> t;
    switch (e.field_type().value_type()) {
      case Type::Str: t = ColumnType::Str; break;
      case Type::U64: t = ColumnType::U64; break;
      case Type::I64: t = ColumnType::I64; break;
      case Type::F64: t = ColumnType::F64; break;
      case Type::Bool: t = ColumnType::Bool; break;
      case Type::Date: t = ColumnType::DateTime; break;
      case Type::Facet: t = ColumnType::Str; break;
      case Type::Bytes: t = ColumnType::Bytes; break;
      case Type::IpAddr: t = ColumnType::IpAddr; break;
      case Type::Json: break;
    }
    if (t) w->fast_.record_column_type(e.name(), *t, e.field_type().value_type() == Type::Facet);
  }
  LUMBRA_TRY_ASSIGN(WritePtr store, open_component(dir, id, ".store"));
  w->store_ = std::make_unique<StoreWriter>(std::move(store), settings.docstore_compression,
                                            static_cast<size_t>(settings.docstore_blocksize),
                                            settings.docstore_compress_dedicated_thread);
  return w;
}

uint64_t SegmentWriter::mem_usage() const {
  return term_arena_.mem_usage() + arena_.mem_usage() + terms_.mem_usage() + norms_.mem_usage() + fast_.mem_usage() +
         (store_ ? store_->mem_usage() : 0);
}

uint64_t SegmentWriter::write_out_usage(bool helped) const {
  // Measured on text: the term dictionary builder and the serializers hold about 2 MB of their
  // own, and each term takes its sorted entry and, while written, about 40 bytes more (its term
  // info, its dictionary node).
  uint64_t n = kWriteOutBytes + terms_.len() * (sizeof(SortedTerm) + kWriteOutTermBytes);
  // Helped, up to kRunsAhead of a field's runs wait encoded in memory; encoded, they take about
  // half of their lists.
  if (helped) n += arena_.mem_usage() * WriteOutHelp::kRunsAhead / kMaxRuns / 2;
  return n;
}

template <RecordOption K>
[[gnu::always_inline]] inline void SegmentWriter::record_term_as(std::span<const uint8_t> key, uint32_t hash, uint32_t doc,
                                                                 uint32_t pos) {
  bool created = false;
  // The recorder's bytes stay put while it records: its list grows in the other arena.
  uint8_t* const at = terms_.find_or_insert_at<Recorder>(key, hash, term_arena_, Recorder{}, created).second;
  Recorder rec;
  std::memcpy(&rec, at, sizeof rec);
  rec.record_as<K>(doc, pos, created, arena_);
  std::memcpy(at, &rec, sizeof rec);
}

void SegmentWriter::record_term_hashed(std::span<const uint8_t> key, uint32_t hash, uint32_t doc, uint32_t pos,
                                       RecordOption kind) {
  switch (kind) {
    case RecordOption::Basic: return record_term_as<RecordOption::Basic>(key, hash, doc, pos);
    case RecordOption::WithFreqs: return record_term_as<RecordOption::WithFreqs>(key, hash, doc, pos);
    case RecordOption::WithFreqsAndPositions: return record_term_as<RecordOption::WithFreqsAndPositions>(key, hash, doc, pos);
  }
}

void SegmentWriter::flush_token_batch(uint32_t doc, RecordOption kind) {
  // One loop per kind, with the lookup and the recording inlined: a text field's tokens are most
  // of what indexing a document costs, and three calls a token were a good part of it.
  switch (kind) {
    case RecordOption::Basic: record_batch<RecordOption::Basic>(doc); break;
    case RecordOption::WithFreqs: record_batch<RecordOption::WithFreqs>(doc); break;
    case RecordOption::WithFreqsAndPositions: record_batch<RecordOption::WithFreqsAndPositions>(doc); break;
  }
  batch_.clear();
  batch_keys_len_ = 0;
}

template <RecordOption K>
void SegmentWriter::record_batch(uint32_t doc) {
  const size_t n = batch_.size();
  const uint8_t* keys = batch_keys_.get();
  const size_t rec = 2 + sizeof(Recorder);
  // Entries of all but the last few tokens were requested while the batch was cut.
  for (size_t i = n > kSlotToEntry ? n - kSlotToEntry : 0; i < n; ++i)
    terms_.prefetch_entry(batch_[i].hash, term_arena_, rec + batch_[i].len);
  for (size_t i = 0; i < n; ++i) {
    if (i + kTailLookahead < n) {
      // The list tail of the term a few tokens on: its entry was fetched by now.
      const PendingTerm& ahead = batch_[i + kTailLookahead];
      if (const uint8_t* v = terms_.peek_value(ahead.hash, ahead.len, term_arena_)) {
        arena::Addr tail;
        std::memcpy(&tail, v + offsetof(Recorder, buffer) + offsetof(arena::ExpUnrolledLinkedList, tail), sizeof tail);
        if (tail != arena::NULL_ADDR) arena_.prefetch_for_write(tail);
      }
    }
    const PendingTerm& t = batch_[i];
    record_term_as<K>(std::span<const uint8_t>(keys + t.offset, t.len), t.hash, doc, t.pos);
  }
}

LResult<uint32_t> SegmentWriter::index_text(Field f, std::string_view text, uint32_t doc, uint32_t& position,
                                            RecordOption kind, tokenizer::TextAnalyzer& analyzer) {
  uint8_t header[4];
  for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(f >> (8 * (3 - i)));
  return index_text(std::span<const uint8_t>(header, 4), text, doc, position, kind, analyzer);
}

LResult<uint32_t> SegmentWriter::index_text(std::span<const uint8_t> prefix, std::string_view text, uint32_t doc,
                                            uint32_t& position, RecordOption kind, tokenizer::TextAnalyzer& analyzer) {
  uint32_t count = 0;
  uint32_t last = 0;
  bool any = false;
  const size_t plen = prefix.size();
  batch_.clear();
  batch_keys_len_ = 0;
  auto& stream = analyzer.token_stream(text);
  tokenizer::TokenStream::TextToken got[kTokenBatch];
  while (const size_t m = stream.advance_texts(got, kTokenBatch)) {
    for (size_t g = 0; g < m; ++g) {
      const std::string_view token = got[g].text;
      const uint32_t pos = position + static_cast<uint32_t>(got[g].position);
      last = pos;
      any = true;
      if (token.size() > MAX_TOKEN_LEN) {
        log::warn(kTarget, "A token exceeding MAX_TOKEN_LEN (" + std::to_string(token.size()) + ">" +
                               std::to_string(MAX_TOKEN_LEN) +
                               ") was dropped. Search for MAX_TOKEN_LEN in the documentation for more information.");
        continue;
      }
      const size_t len = plen + token.size();
      ++count;
      if (batch_keys_len_ + len > kBatchKeyBytes) {
        flush_token_batch(doc, kind);
        if (len > kBatchKeyBytes) {
          std::vector<uint8_t> key(prefix.begin(), prefix.end());
          key.insert(key.end(), token.begin(), token.end());
          record_term(key, doc, pos, kind);
          continue;
        }
      }
      const size_t off = batch_keys_len_;
      uint8_t* k = batch_keys_.get() + off;
      if (plen == 4) std::memcpy(k, prefix.data(), 4);
      else copy_short(k, prefix.data(), plen);
      copy_short(k + plen, reinterpret_cast<const uint8_t*>(token.data()), token.size());
      batch_keys_len_ += len;
      const uint32_t hash = arena::SharedArenaHashMap::hash_key(std::span<const uint8_t>(k, len));
      terms_.prefetch_slot(hash);
      batch_.push_back(PendingTerm{static_cast<uint32_t>(off), static_cast<uint32_t>(len), pos, hash});
      // The slot of a term a few tokens back has arrived by now: start on its entry.
      if (batch_.size() > kSlotToEntry) {
        const PendingTerm& back = batch_[batch_.size() - 1 - kSlotToEntry];
        terms_.prefetch_entry(back.hash, term_arena_, 2 + sizeof(Recorder) + back.len);
      }
      if (batch_.size() == kTokenBatch) flush_token_batch(doc, kind);
    }
  }
  flush_token_batch(doc, kind);
  // Values of one field continue the positions, with a gap between them.
  if (any) position = last + 2;
  return count;
}

void SegmentWriter::record_fast(Field f, uint32_t doc, const OwnedValue& v) {
  fast_values_->record(schema_, f, doc, v, fast_);
}

LResult<void> SegmentWriter::add_document(const StoredDoc& doc) {
  if (max_doc_ >= postings::DOC_END) return fail(LumbraError::invalid_argument("The segment is full"));
  // Checked before anything is recorded, so a refused document leaves no trace in the segment.
  for (const auto& [f, value] : doc) {
    if (f >= schema_.num_fields()) return fail(LumbraError::invalid_argument("Unknown field id " + std::to_string(f)));
    const Type t = schema_.get_field_entry(f).field_type().value_type();
    std::vector<const OwnedValue*> leaves{&value};
    if (auto* arr = std::get_if<OwnedValue::Array>(&value.v)) {
      leaves.clear();
      for (auto& x : *arr) leaves.push_back(&x);
    }
    for (const OwnedValue* v : leaves) {
      if (std::holds_alternative<OwnedValue::Null>(v->v)) continue;
      if (t == Type::Json) LUMBRA_TRY(check_json_value(*v));
      if (!value_fits(t, *v))
        return fail(LumbraError::schema_error(std::string("Expected a ") + std::string(type_name(t)) + " for field " +
                                              schema_.get_field_name(f)));
    }
  }
  const uint32_t d = max_doc_;
  json_.begin_document();
  std::vector<uint32_t> counts(schema_.num_fields(), 0);
  std::vector<uint32_t> positions(schema_.num_fields(), 0);
  std::vector<bool> seen(schema_.num_fields(), false);
  for (const auto& [f, value] : doc) {
    if (f >= schema_.num_fields()) return fail(LumbraError::invalid_argument("Unknown field id " + std::to_string(f)));
    const FieldEntry& e = schema_.get_field_entry(f);
    if (e.is_fast()) record_fast(f, d, value);
    if (!kinds_[f]) continue;
    seen[f] = true;
    const RecordOption kind = *kinds_[f];
    if (e.field_type().value_type() == Type::Json) {
      counts[f] += index_json(f, d, value, kind);
      continue;
    }
    std::vector<const OwnedValue*> leaves;
    if (auto* arr = std::get_if<OwnedValue::Array>(&value.v)) {
      for (auto& x : *arr) leaves.push_back(&x);
    } else {
      leaves.push_back(&value);
    }
    for (const OwnedValue* v : leaves) {
      if (auto* s = std::get_if<std::string>(&v->v)) {
        if (e.field_type().value_type() != Type::Str && e.field_type().value_type() != Type::Json)
          return fail(LumbraError::schema_error(std::string("Expected a ") + std::string(type_name(e.field_type().value_type())) +
                                                " for field " + e.name()));
        if (!analyzers_[f]) continue;
        LUMBRA_TRY_ASSIGN(uint32_t n, index_text(f, *s, d, positions[f], kind, *analyzers_[f]));
        counts[f] += n;
      } else if (auto* p = std::get_if<PreTokenizedString>(&v->v)) {
        uint32_t last = positions[f];
        for (const Token& t : p->tokens) {
          if (t.text.size() > MAX_TOKEN_LEN) continue;
          term_buf_.set_field(f);
          term_buf_.truncate_value_bytes(0);
          term_buf_.append_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.text.data()), t.text.size()));
          last = positions[f] + static_cast<uint32_t>(t.position);
          record_term(term_buf_.serialized(), d, last, kind);
          ++counts[f];
        }
        if (!p->tokens.empty()) positions[f] = last + 2;
      } else if (auto* fc = std::get_if<Facet>(&v->v)) {
        tokenizer::TextAnalyzer fa(tokenizer::facet_tokenizer());
        auto& st = fa.token_stream(fc->encoded());
        while (st.advance()) {
          term_buf_.set_field(f);
          term_buf_.truncate_value_bytes(0);
          const std::string& t = st.token().text;
          term_buf_.append_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
          record_term(term_buf_.serialized(), d, 0, RecordOption::Basic);
        }
        ++counts[f];
      } else {
        term_buf_.set_field(f);
        bool ok = true;
        std::visit(
            [&](const auto& x) {
              using T = std::decay_t<decltype(x)>;
              if constexpr (std::is_same_v<T, uint64_t>) term_buf_.set_u64(x);
              else if constexpr (std::is_same_v<T, int64_t>) term_buf_.set_i64(x);
              else if constexpr (std::is_same_v<T, double>) term_buf_.set_f64(x);
              else if constexpr (std::is_same_v<T, bool>) term_buf_.set_bool(x);
              else if constexpr (std::is_same_v<T, DateTime>) term_buf_.set_date(x);
              else if constexpr (std::is_same_v<T, OwnedValue::Bytes>) term_buf_.set_bytes(x);
              else if constexpr (std::is_same_v<T, IpAddr>) term_buf_.set_ip_addr(x);
              else ok = false;
            },
            v->v);
        if (!ok || !value_fits(e.field_type().value_type(), *v))
          return fail(LumbraError::schema_error(std::string("Expected a ") + std::string(type_name(e.field_type().value_type())) +
                                                " for field " + e.name()));
        record_term(term_buf_.serialized(), d, 0, kind);
        ++counts[f];
      }
    }
  }
  for (Field f = 0; f < schema_.num_fields(); ++f) {
    if (!seen[f]) continue;
    norms_.record(d, f, counts[f]);
    total_tokens_[f] += counts[f];
  }
  auto r = store_->store_document(schema_, doc);
  if (!r.ok()) return fail(LumbraError(std::move(r).error()));
  ++max_doc_;
  return {};
}

std::optional<uint32_t> SegmentWriter::first_doc_holding(const Term& term) const {
  const Field f = term.field();
  // JSON keys carry the path's id in this segment, not its text.
  if (f >= schema_.num_fields() || !kinds_[f] || schema_.get_field_entry(f).field_type().value_type() == Type::Json)
    return 0;
  lookup_key_.set_field(f);
  lookup_key_.set_bytes(term.serialized_value_bytes());
  const std::optional<arena::Addr> at = terms_.find(lookup_key_.serialized(), term_arena_);
  if (!at) return std::nullopt;
  // Every list starts with its first document (a delta from 0), five bytes at most.
  const Recorder rec = term_arena_.read<Recorder>(*at);
  uint8_t head[8];
  const size_t n = arena::expull_read_head(rec.buffer, arena_, head, sizeof head);
  const uint8_t* p = head;
  if (n == 0) return 0;
  return take_vint(p, head + n);
}

IoResult<void> SegmentWriter::write_terms(std::span<const SortedTerm> terms, RecordOption kind,
                                          postings::FieldPostingsSerializer& out, std::vector<uint8_t>& bytes,
                                          std::vector<uint32_t>& deltas, bool keys_inserted) const {
  for (size_t i = 0; i < terms.size(); ++i) {
    // Recorders and list heads of the terms a little ahead, so their reads do not stall.
    if (i + kEntryAhead < terms.size()) {
      const arena::Addr a = terms[i + kEntryAhead].addr;
      term_arena_.prefetch(a);
      term_arena_.prefetch(a + static_cast<uint32_t>(sizeof(Recorder)) - 1);
    }
    if (i + kListAhead < terms.size()) {
      const Recorder ahead = term_arena_.read<Recorder>(terms[i + kListAhead].addr);
      if (ahead.buffer.head != arena::NULL_ADDR) arena_.prefetch(ahead.buffer.head);
    }
    const std::span<const uint8_t> key(terms[i].key, terms[i].len);
    const Recorder rec = term_arena_.read<Recorder>(terms[i].addr);
    const uint32_t doc_freq = kind == RecordOption::Basic ? 0 : rec.doc_freq;
    if (keys_inserted) out.new_inserted_term(doc_freq, kind != RecordOption::Basic);
    else LUMBRA_TRY(out.new_term(key.subspan(4), doc_freq, kind != RecordOption::Basic));
    rec.serialize(kind, arena_, out, bytes, deltas);
    LUMBRA_TRY(out.close_term());
  }
  return {};
}

std::vector<size_t> SegmentWriter::run_cuts(std::span<const SortedTerm> terms) {
  // Runs of a few thousand terms: enough to share out, few enough that each one's set-up does
  // not show. Cut by the lists' lengths, so the frequent terms do not all land in one run.
  constexpr size_t kMinRunTerms = 1024;
  const size_t runs = std::min(kMaxRuns, terms.size() / kMinRunTerms);
  std::vector<size_t> cuts{0};
  if (runs < 2) return cuts;
  uint64_t total = 0;
  for (const SortedTerm& t : terms) total += t.weight;
  uint64_t sum = 0;
  for (size_t i = 0; i < terms.size(); ++i) {
    sum += terms[i].weight;
    if (sum * runs >= total * cuts.size() && cuts.size() < runs && i + 1 < terms.size() && i + 1 > cuts.back())
      cuts.push_back(i + 1);
  }
  cuts.push_back(terms.size());
  return cuts;
}

LResult<void> SegmentWriter::write_runs(WriteOutHelp& help, std::span<const SortedTerm> terms,
                                        const std::vector<size_t>& cuts, RecordOption kind, Field f,
                                        postings::FieldPostingsSerializer& out) const {
  struct Run {
    std::vector<uint8_t> postings, positions;
    std::vector<TermInfo> infos;
  };
  std::vector<Run> runs(cuts.size() - 1);
  // One copy of the field's norms for all runs: each run borrows it, and every run has ended
  // before `help.run` returns.
  std::optional<fieldnorm::FieldNormReader> field_norms;
  if (const auto* b = norms_.buffer(f)) field_norms = fieldnorm::FieldNormReader(OwnedBytes(*b));
  // Into a run of its own, kept only once whole: an encode that threw part way is run again, and
  // must not find its first try's bytes and term infos ahead of it.
  auto encode = [&](size_t k) {
    Run r;
    VecWriter postings(&r.postings), positions(&r.positions);
    std::optional<fieldnorm::FieldNormReader> norms;
    if (field_norms) norms = field_norms->borrowed();
    auto fs = postings::FieldPostingsSerializer::for_run(postings, positions, *kinds_[f], total_tokens_[f],
                                                          std::move(norms), r.infos);
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> deltas;
    const std::span<const SortedTerm> part = terms.subspan(cuts[k], cuts[k + 1] - cuts[k]);
    // In-memory writers do not fail.
    if (!write_terms(part, kind, *fs, bytes, deltas).ok() || !fs->close().ok())
      internal_fault("encoding a run of terms in memory failed");
    runs[k] = std::move(r);
  };
  auto io = [](IoError e) { return LumbraError(std::move(e)); };
  // The dictionary takes the keys run by run, on this thread, whatever the runs' postings have
  // reached: building it is the part no helper can take, and it need not wait for them.
  std::vector<std::span<const uint8_t>> keys;
  size_t keyed = 0;
  auto insert_keys_through = [&](size_t k) -> LResult<void> {
    for (; keyed <= k && keyed < runs.size(); ++keyed) {
      keys.clear();
      for (size_t i = cuts[keyed]; i < cuts[keyed + 1]; ++i) keys.emplace_back(terms[i].key + 4, terms[i].len - 4);
      LUMBRA_TRY(out.insert_keys(keys).map_error(io));
    }
    return {};
  };
  auto add = [&](size_t k) -> LResult<void> {
    LUMBRA_TRY(insert_keys_through(k));
    Run& r = runs[k];
    LUMBRA_TRY(out.append_run(r.infos, r.postings, r.positions).map_error(io));
    r = Run{};
    return {};
  };
  auto side = [&]() -> LResult<bool> {
    LUMBRA_TRY(insert_keys_through(keyed));
    return keyed < runs.size();
  };
  // The run this thread takes when it is the next to add goes straight to the files: through a
  // buffer of its own, every byte of it was copied once more, into memory that was then freed.
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> deltas;
  auto direct = [&](size_t k) -> LResult<void> {
    LUMBRA_TRY(insert_keys_through(k));
    const std::span<const SortedTerm> part = terms.subspan(cuts[k], cuts[k + 1] - cuts[k]);
    return write_terms(part, kind, out, bytes, deltas, true).map_error(io);
  };
  return help.run(runs.size(), encode, add, side, direct);
}

LResult<std::vector<FieldTermRange>> SegmentWriter::finalize(WriteOutHelp* help) && {
  norms_.fill_up_to_max_doc(max_doc_);
  {
    LUMBRA_TRY_ASSIGN(WritePtr out, open_component(dir_, id_, ".fieldnorm"));
    LUMBRA_TRY(norms_.serialize(CompositeWrite(std::move(out))).map_error([](IoError e) { return LumbraError(std::move(e)); }));
  }
  std::vector<SortedTerm> entries;
  entries.reserve(terms_.len());
  auto add_entry = [&](std::span<const uint8_t> k, arena::Addr value) {
    uint32_t field = 0;
    for (size_t j = 0; j < 4 && j < k.size(); ++j) field |= uint32_t{k[j]} << (8 * (3 - j));
    uint64_t head = 0;
    for (size_t j = 4; j < 12; ++j) head = (head << 8) | (j < k.size() ? k[j] : 0);
    // The list's last block size stands for its length: blocks double as the list grows. Only the
    // cuts into runs use it: a segment written out by its thread alone reads no recorder here.
    const uint32_t weight =
        help ? 1 + arena::expull_block_capacity(term_arena_.read<Recorder>(value).buffer.block_num) : 0;
    entries.push_back(SortedTerm{head, field, static_cast<uint32_t>(k.size()), k.data(), value, weight});
  };
  // The term arena holds nothing but the entries (u16 key length, key, recorder), packed page by
  // page: walking it reads memory in order instead of one random entry per table slot.
  for (uint32_t p = 0; p < term_arena_.num_pages(); ++p) {
    const arena::Addr base = p << arena::NUM_BITS_PAGE_ADDR;
    const uint8_t* page = term_arena_.slice(base);
    const uint32_t used = term_arena_.page_used(p);
    for (uint32_t o = 0; o + 2 <= used;) {
      uint16_t klen;
      std::memcpy(&klen, page + o, 2);
      if (o + 2 + klen + sizeof(Recorder) > used) break;
      add_entry(std::span<const uint8_t>(page + o + 2, klen), base + o + 2 + klen);
      o += 2 + klen + static_cast<uint32_t>(sizeof(Recorder));
    }
  }
  if (entries.size() != terms_.len()) {
    // Not the layout expected: take the entries from the table instead.
    entries.clear();
    auto it = terms_.iter(term_arena_);
    while (auto e = it.next()) add_entry(e->first, e->second);
  }
  std::sort(entries.begin(), entries.end(), [](const SortedTerm& a, const SortedTerm& b) {
    if (a.field != b.field) return a.field < b.field;
    if (a.head != b.head) return a.head < b.head;
    const size_t n = std::min(a.len, b.len);
    const int c = n > 4 ? std::memcmp(a.key + 4, b.key + 4, n - 4) : 0;
    return c != 0 ? c < 0 : a.len < b.len;
  });
  LUMBRA_TRY_ASSIGN(WritePtr terms, open_component(dir_, id_, ".term"));
  LUMBRA_TRY_ASSIGN(WritePtr post, open_component(dir_, id_, ".idx"));
  LUMBRA_TRY_ASSIGN(WritePtr pos, open_component(dir_, id_, ".pos"));
  postings::InvertedIndexSerializer ser(std::move(terms), std::move(post), std::move(pos), schema_);
  auto io = [](IoError e) { return LumbraError(std::move(e)); };
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> deltas;
  std::vector<FieldTermRange> ranges;
  size_t i = 0;
  for (Field f = 0; f < schema_.num_fields(); ++f) {
    if (!kinds_[f]) continue;
    if (schema_.get_field_entry(f).field_type().value_type() != Type::Json) {
      FieldTermRange r;
      r.field = f;
      if (i < entries.size() && entries[i].field == f) {
        size_t last = i;
        while (last + 1 < entries.size() && entries[last + 1].field == f) ++last;
        r.empty = false;
        r.min.assign(entries[i].key + 4, entries[i].key + entries[i].len);
        r.max.assign(entries[last].key + 4, entries[last].key + entries[last].len);
      }
      ranges.push_back(std::move(r));
    }
    std::optional<fieldnorm::FieldNormReader> norms;
    if (auto* b = norms_.buffer(f)) norms = fieldnorm::FieldNormReader(OwnedBytes(*b));
    LUMBRA_TRY_ASSIGN(auto fs, ser.new_field(f, total_tokens_[f], std::move(norms)).map_error(io));
    const RecordOption kind = *kinds_[f];
    const bool facet = schema_.get_field_entry(f).field_type().value_type() == Type::Facet;
    if (schema_.get_field_entry(f).field_type().value_type() == Type::Json) {
      std::vector<JsonArenaEntry> run;
      for (; i < entries.size() && entries[i].field == f; ++i)
        run.push_back({std::span<const uint8_t>(entries[i].key, entries[i].len), entries[i].addr});
      LUMBRA_TRY(serialize_json(f, run, *fs, bytes, deltas));
      LUMBRA_TRY(fs->close().map_error(io));
      continue;
    }
    size_t end = i;
    while (end < entries.size() && entries[end].field == f) ++end;
    const std::span<const SortedTerm> field_terms(entries.data() + i, end - i);
    const RecordOption rk = facet ? RecordOption::Basic : kind;
    const std::vector<size_t> cuts = help ? run_cuts(field_terms) : std::vector<size_t>{};
    if (cuts.size() > 2) {
      LUMBRA_TRY(write_runs(*help, field_terms, cuts, rk, f, *fs));
    } else {
      LUMBRA_TRY(write_terms(field_terms, rk, *fs, bytes, deltas).map_error(io));
    }
    i = end;
    LUMBRA_TRY(fs->close().map_error(io));
  }
  LUMBRA_TRY(std::move(ser).close().map_error(io));
  {
    LUMBRA_TRY_ASSIGN(WritePtr fast, open_component(dir_, id_, ".fast"));
    LUMBRA_TRY(fast_.serialize(max_doc_, *fast).map_error(io));
    LUMBRA_TRY(fast->terminate().map_error(io));
  }
  LUMBRA_TRY(std::move(*store_).close().map_error(io));
  store_.reset();
  return ranges;
}

}  // namespace lumbra::indexer
