// Writes a segment's inverted index: per field a postings section (".idx"), a positions
// section (".pos") and a term dictionary section (".term").
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lumbra/base/write.h"
#include "lumbra/src/directory/composite_file.h"
#include "lumbra/src/fieldnorm/fieldnorm.h"
#include "lumbra/src/schema/schema.h"
#include "lumbra/src/termdict/term_dictionary.h"
#include "lumbra/src/termdict/term_info.h"

namespace lumbra::postings {

inline constexpr uint32_t COMPRESSION_BLOCK_SIZE = 128;

// One field's serializer; borrows the three composite writers until close().
class FieldPostingsSerializer {
 public:
  static IoResult<std::unique_ptr<FieldPostingsSerializer>> create(Write& terms, Write& postings, Write& positions,
                                                                   RecordOption option, uint64_t total_num_tokens,
                                                                   std::optional<fieldnorm::FieldNormReader> norms);

  // A run of a field's terms encoded apart, by any thread: their postings and positions bytes
  // go to the two writers and their infos, offsets counted from the run's start, to `infos`.
  // No dictionary and no field header; append_run places the result in the field.
  static std::unique_ptr<FieldPostingsSerializer> for_run(Write& postings, Write& positions, RecordOption option,
                                                          uint64_t total_num_tokens,
                                                          std::optional<fieldnorm::FieldNormReader> norms,
                                                          std::vector<TermInfo>& infos);
  // Adds the keys of runs to the dictionary, in order, following this field's terms so far. The
  // dictionary's keys do not wait for the runs' postings: their infos are kept apart until close.
  IoResult<void> insert_keys(std::span<const std::span<const uint8_t>> keys);
  // Adds a run encoded by for_run, whose keys were inserted, as if its terms had been written here
  // one by one.
  IoResult<void> append_run(std::span<const TermInfo> infos, std::span<const uint8_t> postings,
                            std::span<const uint8_t> positions);

  // Keys strictly increasing; doc_freq only feeds the block maxima.
  IoResult<void> new_term(std::span<const uint8_t> key, uint32_t term_doc_freq, bool record_term_freq);
  // As new_term, for the next term whose key insert_keys added: a run written here in place of
  // append_run, its bytes the same.
  void new_inserted_term(uint32_t term_doc_freq, bool record_term_freq);
  // Inline: called once for every document of every term, by the indexing and the merges.
  void write_doc(uint32_t doc, uint32_t term_freq, std::span<const uint32_t> position_deltas) {
    if (has_positions(option_) && term_has_freq_ && position_deltas.size() != term_freq) positions_differ();
    put_doc(doc, term_freq);
    if (has_positions(option_)) put_positions(position_deltas);
  }
  // As write_doc, with the document's positions given later through write_positions, before
  // close_term: documents and positions go to streams of their own, so a merge can copy a run of
  // documents' positions in one go and write the same bytes.
  void write_doc_positions_later(uint32_t doc, uint32_t term_freq) {
    put_doc(doc, term_freq);
    positions_owed_ += term_freq;
  }
  void write_positions(std::span<const uint32_t> deltas) {
    if (deltas.size() > positions_owed_) positions_differ();
    positions_owed_ -= deltas.size();
    put_positions(deltas);
  }
  IoResult<void> close_term();
  IoResult<void> close();

 private:
  FieldPostingsSerializer(Write* terms, Write& postings, Write& positions, std::optional<termdict::TermDictionaryBuilder> b,
                          RecordOption option, std::optional<fieldnorm::FieldNormReader> norms, uint64_t total_num_tokens);
  void open_term(uint32_t term_doc_freq, bool record_term_freq);
  void flush_doc_block();
  void flush_positions_block();
  [[noreturn]] static void positions_differ();
  void put_doc(uint32_t doc, uint32_t term_freq) {
    ++current_.doc_freq;
    docs_[block_len_] = doc;
    freqs_[block_len_] = term_freq;
    if (++block_len_ == COMPRESSION_BLOCK_SIZE) flush_doc_block();
  }
  void put_positions(std::span<const uint32_t> deltas) {
    for (uint32_t d : deltas) {
      pos_block_[pos_len_++] = d;
      if (pos_len_ == COMPRESSION_BLOCK_SIZE) flush_positions_block();
    }
  }
  std::pair<uint8_t, uint8_t> block_wand() const;

  Write* terms_out_;  // none for a run
  Write& postings_out_;
  Write& positions_out_;
  std::optional<termdict::TermDictionaryBuilder> dict_;
  std::vector<TermInfo>* run_infos_ = nullptr;
  RecordOption option_;
  std::optional<fieldnorm::FieldNormReader> norms_;
  float average_fieldnorm_ = 0;

  bool term_open_ = false;
  TermInfo current_{};
  bool term_has_freq_ = false;
  // BM25 length normalisation per fieldnorm id; the field's average fixes it, so it is built once.
  std::optional<std::array<float, 256>> field_norm_table_;
  // Whether the current term's block maxima use it.
  bool term_uses_norms_ = false;
  std::vector<uint8_t> head_buf_;

  std::array<uint32_t, COMPRESSION_BLOCK_SIZE> docs_{};
  std::array<uint32_t, COMPRESSION_BLOCK_SIZE> freqs_{};
  size_t block_len_ = 0;
  uint32_t last_doc_id_encoded_ = 0;
  std::vector<uint8_t> skip_buf_;
  std::vector<uint8_t> postings_buf_;
  std::array<uint8_t, 16 * 32> scratch_{};
  uint64_t postings_written_ = 0;

  std::array<uint32_t, COMPRESSION_BLOCK_SIZE> pos_block_{};
  size_t pos_len_ = 0;
  uint64_t positions_owed_ = 0;  // announced by write_doc_positions_later, not yet written
  uint64_t keys_ahead_ = 0;      // inserted by insert_keys, their runs not yet appended
  std::vector<uint8_t> pos_widths_;
  std::vector<uint8_t> pos_buf_;
  uint64_t positions_written_ = 0;
};

class InvertedIndexSerializer {
 public:
  InvertedIndexSerializer(WritePtr terms, WritePtr postings, WritePtr positions, Schema schema)
      : terms_(std::move(terms)), postings_(std::move(postings)), positions_(std::move(positions)),
        schema_(std::move(schema)) {}
  // The previous field's serializer must be closed first.
  IoResult<std::unique_ptr<FieldPostingsSerializer>> new_field(Field field, uint64_t total_num_tokens,
                                                               std::optional<fieldnorm::FieldNormReader> norms);
  IoResult<void> close() &&;

 private:
  CompositeWrite terms_;
  CompositeWrite postings_;
  CompositeWrite positions_;
  Schema schema_;
};

}  // namespace lumbra::postings
