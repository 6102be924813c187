/*
 * Turns a field's terms, with their documents, frequencies and positions, into the bytes of the
 * term, postings and positions outputs. A term is opened, its full blocks are bit-packed into
 * memory buffers as they fill, and closing it packs the remainder as VInts, writes both streams
 * and records the byte ranges they landed in. Keys reach the dictionary either one by one as terms
 * open or in bulk beforehand; in the bulk case a counter tracks how many still await their term
 * info. A serializer without a dictionary collects term infos in a caller's vector, and append_run
 * later shifts such a run's ranges into place in the main output.
 */
#include "lumbra/src/postings/serializer.h"

#include <cmath>
#include <cstring>
#include <string>

#include "lumbra/base/fault.h"
#include "lumbra/base/prefetch.h"
#include "lumbra/base/vint.h"
#include "lumbra/bitpack/bitpacker.h"

namespace lumbra::postings {

using bitpack::BitPacker4x;

namespace {
// Appends the value in the host's own byte order, as it lies in memory.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  out.insert(out.end(), b, b + 8);
}
}  // namespace

FieldPostingsSerializer::FieldPostingsSerializer(Write* terms, Write& postings, Write& positions,
                                                 std::optional<termdict::TermDictionaryBuilder> b, RecordOption option,
                                                 std::optional<fieldnorm::FieldNormReader> norms, uint64_t total_num_tokens)
    : terms_out_(terms), postings_out_(postings), positions_out_(positions), dict_(std::move(b)), option_(option), norms_(std::move(norms)) {
  // Without norms or documents there is no division and no table, and block_wand then answers {0,
  // 0}.
  if (norms_ && norms_->num_docs() > 0)
    average_fieldnorm_ = static_cast<float>(total_num_tokens) / static_cast<float>(norms_->num_docs());
  if (has_positions(option_)) pos_buf_.reserve(128000);
  if (norms_ && norms_->num_docs() != 0) {
    std::array<float, 256> t{};
    // One norm part for each possible length id, so scoring a document in block_wand costs a
    // lookup.
    for (size_t i = 0; i < 256; ++i) t[i] = fieldnorm::bm25_norm_part(average_fieldnorm_, static_cast<uint8_t>(i));
    field_norm_table_ = t;
  }
}

IoResult<std::unique_ptr<FieldPostingsSerializer>> FieldPostingsSerializer::create(
    Write& terms, Write& postings, Write& positions, RecordOption option, uint64_t total_num_tokens,
    std::optional<fieldnorm::FieldNormReader> norms) {
  std::vector<uint8_t> header;
  put_u64(header, total_num_tokens);
  // These eight bytes precede all terms and are not added to postings_written_, so term ranges do
  // not account for them.
  LUMBRA_TRY(postings.write_all(header));
  LUMBRA_TRY_ASSIGN(auto builder, termdict::TermDictionaryBuilder::create(terms));
  return std::unique_ptr<FieldPostingsSerializer>(
      new FieldPostingsSerializer(&terms, postings, positions, std::move(builder), option, std::move(norms), total_num_tokens));
}

std::unique_ptr<FieldPostingsSerializer> FieldPostingsSerializer::for_run(Write& postings, Write& positions,
                                                                          RecordOption option, uint64_t total_num_tokens,
                                                                          std::optional<fieldnorm::FieldNormReader> norms,
                                                                          std::vector<TermInfo>& infos) {
  // No header and no dictionary: close_term pushes each TermInfo to infos instead, so that vector
  // must outlive the last close_term.
  std::unique_ptr<FieldPostingsSerializer> s(
      new FieldPostingsSerializer(nullptr, postings, positions, std::nullopt, option, std::move(norms), total_num_tokens));
  s->run_infos_ = &infos;
  return s;
}

// Each key inserted here adds one to keys_ahead_, which append_run and new_inserted_term later
// draw down. Terms must therefore follow in the order of their keys, because the term infos are
// written without naming a key.
IoResult<void> FieldPostingsSerializer::insert_keys(std::span<const std::span<const uint8_t>> keys) {
  if (term_open_ || !dict_) internal_fault("insert_keys needs a field serializer with no open term");
  // The keys sit in the order of the terms' first use, so each is a miss of its own: fetched a few
  // ahead, the transducer's check of each against the last does not wait on memory.
  constexpr size_t kKeyAhead = 8;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i + kKeyAhead < keys.size()) prefetch(keys[i + kKeyAhead].data());
    LUMBRA_TRY(dict_->insert_key(keys[i]));
    ++keys_ahead_;
  }
  return {};
}

// Run ranges count from the run's own start, so they are shifted by what is already written: with
// postings_written_ at 1000, [0, 40) becomes [1000, 1040). The shift has to happen before the
// counters advance past the run's bytes.
IoResult<void> FieldPostingsSerializer::append_run(std::span<const TermInfo> infos, std::span<const uint8_t> postings,
                                                   std::span<const uint8_t> positions) {
  if (term_open_ || !dict_) internal_fault("append_run needs a field serializer with no open term");
  if (infos.size() > keys_ahead_) internal_fault("a run appended before its keys were inserted");
  keys_ahead_ -= infos.size();
  for (size_t i = 0; i < infos.size(); ++i) {
    TermInfo t = infos[i];
    t.postings_range.start += postings_written_;
    t.postings_range.end += postings_written_;
    t.positions_range.start += positions_written_;
    t.positions_range.end += positions_written_;
    dict_->write_term_info(t);
  }
  LUMBRA_TRY(postings_out_.write_all(postings));
  postings_written_ += postings.size();
  if (!positions.empty()) {
    LUMBRA_TRY(positions_out_.write_all(positions));
    positions_written_ += positions.size();
  }
  return {};
}

IoResult<void> FieldPostingsSerializer::new_term(std::span<const uint8_t> key, uint32_t term_doc_freq,
                                                 bool record_term_freq) {
  if (term_open_) internal_fault("new_term called while a term is open");
  if (dict_) LUMBRA_TRY(dict_->insert_key(key));
  open_term(term_doc_freq, record_term_freq);
  return {};
}

// As new_term, for a key insert_keys already gave the dictionary: it uses up one of the keys
// waiting instead of inserting again.
void FieldPostingsSerializer::new_inserted_term(uint32_t term_doc_freq, bool record_term_freq) {
  if (term_open_ || !dict_ || keys_ahead_ == 0) internal_fault("new_inserted_term needs an inserted key and no open term");
  --keys_ahead_;
  open_term(term_doc_freq, record_term_freq);
}

// Both ranges start empty at the current write positions; close_term moves their ends. Frequencies
// need the field's option and the caller's flag to agree, and norms are used only on top of
// frequencies.
void FieldPostingsSerializer::open_term(uint32_t term_doc_freq, bool record_term_freq) {
  term_open_ = true;
  block_len_ = 0;
  last_doc_id_encoded_ = 0;
  current_ = TermInfo{};
  current_.postings_range = {postings_written_, postings_written_};
  current_.positions_range = {positions_written_, positions_written_};
  term_has_freq_ = record_term_freq && option_ != RecordOption::Basic;
  term_uses_norms_ = term_has_freq_ && field_norm_table_ && term_doc_freq > 0;
}

void FieldPostingsSerializer::positions_differ() {
  internal_fault("term frequency differs from the positions given");
}

void FieldPostingsSerializer::flush_positions_block() {
  // The width goes to a list of its own because close_term writes all widths ahead of the packed
  // blocks. If the largest value is 9, the width is 4 and 128 values take 64 bytes.
  const uint8_t w = BitPacker4x::num_bits(pos_block_.data());
  pos_widths_.push_back(w);
  size_t n = BitPacker4x::compress(pos_block_.data(), scratch_.data(), w);
  pos_buf_.insert(pos_buf_.end(), scratch_.begin(), scratch_.begin() + n);
  pos_len_ = 0;
}

// Picks the document with the highest tf / (tf + norm part), whose pair then stands for the block.
// A frequency of 3 with a part of 1.5 gives 0.67 and loses to a frequency of 1 with a part of 0.3,
// which gives 0.77.
std::pair<uint8_t, uint8_t> FieldPostingsSerializer::block_wand() const {
  if (!term_uses_norms_ || !norms_) return {0, 0};
  const auto& norm = *field_norm_table_;
  // Every document's part first, in a loop the compiler vectorizes; the pick then compares the
  // same values the searches would, the best one kept rather than worked out again each step.
  std::array<uint8_t, COMPRESSION_BLOCK_SIZE> ids;
  std::array<float, COMPRESSION_BLOCK_SIZE> parts;
  for (size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) ids[i] = norms_->fieldnorm_id(docs_[i]);
  for (size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) parts[i] = norm[ids[i]];
  for (size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) {
    const float tf = static_cast<float>(freqs_[i]);
    parts[i] = tf / (tf + parts[i]);
  }
  size_t at = 0;
  float best = parts[0];
  // On equal scores the later document wins, since only a strictly greater best is kept.
  for (size_t i = 1; i < COMPRESSION_BLOCK_SIZE; ++i)
    if (!(best > parts[i])) {
      best = parts[i];
      at = i;
    }
  // The frequency has one byte: 300 is stored as 255, which readers take as 255 or more.
  return {ids[at], static_cast<uint8_t>(std::min<uint32_t>(freqs_[at], 255))};
}

void FieldPostingsSerializer::flush_doc_block() {
  const uint8_t wd = BitPacker4x::num_bits_strictly_sorted(last_doc_id_encoded_, docs_.data());
  // Ids below DOC_END have gaps that fit 31 bits, so a width of 32 can only come from ids out of
  // order.
  if (wd >= 32) internal_fault("doc ids of a term are not strictly increasing");
  size_t n = BitPacker4x::compress_strictly_sorted(last_doc_id_encoded_, docs_.data(), scratch_.data(), wd);
  // Updated only after packing, which needs the previous block's last id as its base; the next
  // block or the VInt remainder continues from here.
  last_doc_id_encoded_ = docs_[COMPRESSION_BLOCK_SIZE - 1];
  put_u32(skip_buf_, last_doc_id_encoded_);
  // The flag sits above the bits a width below 32 can use: width 5 is stored as 0x45.
  skip_buf_.push_back(static_cast<uint8_t>(wd | 0x40));
  postings_buf_.insert(postings_buf_.end(), scratch_.begin(), scratch_.begin() + n);
  if (term_has_freq_) {
    std::array<uint32_t, COMPRESSION_BLOCK_SIZE> minus_one;
    uint32_t sum = 0;
    for (size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) {
      // Frequencies start at 1, so one less is packed: a block where each term occurs once per
      // document needs width 0. A frequency of 0 would wrap round and force 32 bits.
      minus_one[i] = freqs_[i] - 1;
      sum += freqs_[i];
    }
    const uint8_t wf = BitPacker4x::num_bits(minus_one.data());
    n = BitPacker4x::compress(minus_one.data(), scratch_.data(), wf);
    postings_buf_.insert(postings_buf_.end(), scratch_.begin(), scratch_.begin() + n);
    skip_buf_.push_back(wf);
    // The sum tells a reader how many positions the block covers, so it can pass over them without
    // decoding frequencies. A skip entry is thus 5 bytes without frequencies, 8 with them, and 12
    // in a field with positions.
    if (option_ == RecordOption::WithFreqsAndPositions) put_u32(skip_buf_, sum);
    // Written even when it is {0, 0}, which keeps the entry's size the same with or without norms.
    auto [id, tf] = block_wand();
    skip_buf_.push_back(id);
    skip_buf_.push_back(tf);
  }
  block_len_ = 0;
}

IoResult<void> FieldPostingsSerializer::close_term() {
  if (!term_open_) return {};
  if (positions_owed_ != 0) positions_differ();
  if (block_len_ > 0) {
    // A 32-bit value takes at most 5 VInt bytes, and each document has at most a gap and a
    // frequency.
    uint8_t tmp[2 * COMPRESSION_BLOCK_SIZE * 5];
    size_t n = 0;
    uint32_t prev = last_doc_id_encoded_;
    for (size_t i = 0; i < block_len_; ++i) {
      // Plain gaps here, not reduced by one: after a block ending at 1000, documents 1003 and 1010
      // give 3 and 7.
      n += vint::put_u64(tmp + n, docs_[i] - prev);
      prev = docs_[i];
    }
    // All frequencies follow all gaps, and are stored as they are, unlike the packed ones.
    if (term_has_freq_)
      for (size_t i = 0; i < block_len_; ++i) n += vint::put_u64(tmp + n, freqs_[i]);
    postings_buf_.insert(postings_buf_.end(), tmp, tmp + n);
    block_len_ = 0;
  }
  // Each term goes out in one write per file: most terms are a few bytes and a write is
  // several virtual calls deep.
  head_buf_.clear();
  // A shorter list has no skip data and no length prefix; doc_freq alone tells a reader which
  // layout it faces.
  if (current_.doc_freq >= COMPRESSION_BLOCK_SIZE) {
    vint::append_u64(head_buf_, skip_buf_.size());
    head_buf_.insert(head_buf_.end(), skip_buf_.begin(), skip_buf_.end());
  }
  head_buf_.insert(head_buf_.end(), postings_buf_.begin(), postings_buf_.end());
  LUMBRA_TRY(postings_out_.write_all(head_buf_));
  postings_written_ += head_buf_.size();
  skip_buf_.clear();
  postings_buf_.clear();
  term_uses_norms_ = false;
  current_.postings_range.end = postings_written_;
  // This depends on the field's option, not the term's: a term without positions still writes its
  // block count of zero. The stream is the number of full blocks, their widths, the packed blocks,
  // then the VInt remainder.
  if (has_positions(option_)) {
    if (pos_len_ > 0) {
      uint8_t tmp[COMPRESSION_BLOCK_SIZE * 5];
      size_t n = 0;
      for (size_t i = 0; i < pos_len_; ++i) n += vint::put_u64(tmp + n, pos_block_[i]);
      pos_buf_.insert(pos_buf_.end(), tmp, tmp + n);
      pos_len_ = 0;
    }
    head_buf_.clear();
    vint::append_u64(head_buf_, pos_widths_.size());
    head_buf_.insert(head_buf_.end(), pos_widths_.begin(), pos_widths_.end());
    head_buf_.insert(head_buf_.end(), pos_buf_.begin(), pos_buf_.end());
    LUMBRA_TRY(positions_out_.write_all(head_buf_));
    positions_written_ += head_buf_.size();
    pos_widths_.clear();
    pos_buf_.clear();
    current_.positions_range.end = positions_written_;
  }
  // Recorded last, as both ranges have their final ends only now.
  if (dict_) dict_->write_term_info(current_);
  else run_infos_->push_back(current_);
  term_open_ = false;
  return {};
}

IoResult<void> FieldPostingsSerializer::close() {
  LUMBRA_TRY(close_term());
  LUMBRA_TRY(positions_out_.flush());
  LUMBRA_TRY(postings_out_.flush());
  // A run ends here: it has neither a dictionary to finish nor a terms output to write to.
  if (!dict_) return {};
  if (keys_ahead_ != 0) internal_fault("a field closed with keys inserted for runs never appended");
  LUMBRA_TRY(dict_->finish());
  std::vector<uint8_t> kind;
  // The dictionary's type goes after its finished bytes, as the last four of the field's terms.
  put_u32(kind, termdict::DICTIONARY_TYPE_FST);
  return terms_out_->write_all(kind);
}

IoResult<std::unique_ptr<FieldPostingsSerializer>> InvertedIndexSerializer::new_field(
    Field field, uint64_t total_num_tokens, std::optional<fieldnorm::FieldNormReader> norms) {
  const FieldEntry& e = schema_.get_field_entry(field);
  // A field entry without a record option is written with documents only.
  const RecordOption opt = e.index_record_option().value_or(RecordOption::Basic);
  Write& t = terms_.for_field(field);
  Write& p = postings_.for_field(field);
  Write& pos = positions_.for_field(field);
  return FieldPostingsSerializer::create(t, p, pos, opt, total_num_tokens, std::move(norms));
}

// Callable only on an expiring serializer, since it moves its three outputs away; the first error
// ends it.
IoResult<void> InvertedIndexSerializer::close() && {
  LUMBRA_TRY(std::move(terms_).close());
  LUMBRA_TRY(std::move(postings_).close());
  LUMBRA_TRY(std::move(positions_).close());
  return {};
}

}  // namespace lumbra::postings
