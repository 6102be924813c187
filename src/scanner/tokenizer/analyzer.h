// The application's analyzers on the engine's registry: "kroft_analyzer" (full-mode segmenter
// words with overlapping positions, behind an input guard) and the n-gram analyzers.
#pragma once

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
};
// The words of one text, sorted and positioned (empty when the guard refuses the text).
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
  std::string text_;
  std::vector<TokenSpan> spans_;
  std::size_t next_ = 0;
  lumbra::Token token_;
};

// "kroft_analyzer", then "ngram" of 1 to 4 characters.
void register_main_analyzers(lumbra::tokenizer::TokenizerManager& manager);
// "ngram" of 2 to 4 characters.
void register_history_analyzers(lumbra::tokenizer::TokenizerManager& manager);

}  // namespace tessaro_lib::scanner::tokenizer
