// The application's analyzers on the engine's registry: "kroft_analyzer" (full-mode segmenter
// words with overlapping positions, behind an input guard) and the n-gram analyzers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumbra/src/tokenizer/tokenizer.h"

namespace tessaro_lib::scanner::tokenizer {

inline constexpr std::size_t kGuardThreshold = 10240;
inline constexpr std::size_t kChunkSize = 4096;

struct TokenSpan {
  std::uint32_t from = 0, to = 0;  // bytes of the analyzed text
  std::uint64_t position = 0;
  std::uint32_t word_from = 0, word_to = 0;  // the word as cut, in the cutter's text()
};
// The words of one text, chunk by chunk, sorted and positioned across chunks, so that a large
// text never holds more than one chunk's words (nothing when the guard refuses the text).
// Characters of another width are cut in the form the search reads them in (text::width_fold_at:
// "２０２４年" as "2024年", "ﾃﾞｰﾀ" as "データ"), and a line break inside Chinese or Japanese text is
// no break of a word ("华东地\n区" is cut as "华东地区"); the spans' offsets are still those of the
// text handed in.
class SpanCutter {
 public:
  SpanCutter() = default;
  explicit SpanCutter(std::string_view text);
  // The next chunk's words into `out` (replacing its contents, possibly none); false at the end.
  bool next_chunk(std::vector<TokenSpan>& out);
  // The text the words are cut from: the one handed in, or its copy with those characters folded.
  std::string_view text() const { return folded_any_ ? std::string_view(folded_) : input_; }
  std::string_view word(const TokenSpan& s) const { return text().substr(s.word_from, s.word_to - s.word_from); }

 private:
  // The offset in the text handed in of an offset of text(); `end` for the end of a word, which
  // ends before a line break taken out where it ends.
  std::uint32_t origin(std::size_t at, bool end) const;

  std::string_view input_;
  bool folded_any_ = false;
  std::string folded_;
  // Each fold that shrank the text: where in folded_ its character stands (ascending), and the
  // bytes all folds up to it saved. A line break taken out (`gap`) stands at the last byte before
  // it, so that the offsets from the character after it on are moved.
  struct Fold {
    std::uint32_t at, shrunk;
    bool gap;
  };
  std::vector<Fold> folds_;
  // Where the last word's start and end stood among the folds: the words come in order.
  mutable std::size_t from_cursor_ = 0, to_cursor_ = 0;
  std::size_t start_ = 0;
  std::uint64_t pos_ = 0;
  std::uint32_t furthest_ = 0;
  bool any_ = false;
  std::chrono::steady_clock::duration spent_{};
};
// The words of one whole text (empty when the guard refuses the text).
std::vector<TokenSpan> application_spans(std::string_view text);
// The same as tokens, texts still as cut (not lower-cased).
std::vector<lumbra::Token> application_tokens(std::string_view text);

class ApplicationTokenizer final : public lumbra::tokenizer::Tokenizer, public lumbra::tokenizer::TokenStream {
 public:
  std::unique_ptr<lumbra::tokenizer::Tokenizer> clone_chain() const override;
  lumbra::tokenizer::TokenStream& token_stream(std::string_view text) override;
  bool advance() override;
  bool advance_text(std::string_view& text, std::uint64_t& position) override;
  const lumbra::Token& token() const override { return token_; }
  lumbra::Token& token_mut() override { return token_; }

 private:
  bool refill();

  std::string text_;
  SpanCutter cutter_;
  std::vector<TokenSpan> spans_;  // the current chunk's
  std::size_t next_ = 0;
  lumbra::Token token_;
};

// "kroft_analyzer", then "ngram" of 1 to 4 characters of the lower-cased text (names and paths).
void register_main_analyzers(lumbra::tokenizer::TokenizerManager& manager);
// "ngram" of 2 to 4 characters.
void register_history_analyzers(lumbra::tokenizer::TokenizerManager& manager);

}  // namespace tessaro_lib::scanner::tokenizer
