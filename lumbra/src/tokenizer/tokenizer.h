// Analyzers: a tokenizer with filters chained behind it, registered by name. A tokenizer owns
// the token its stream fills, so one object serves one stream at a time; copies are independent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lumbra/src/common/error.h"
#include "lumbra/src/schema/value.h"

namespace lumbra::tokenizer {

void reset_token(Token& t);

class TokenStream {
 public:
  virtual ~TokenStream() = default;
  virtual bool advance() = 0;
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;
  const Token* next() { return advance() ? &token() : nullptr; }
  // The next token's text and position only, for callers that need nothing else: a stream may
  // then leave token().text stale. The view lives until the next call.
  virtual bool advance_text(std::string_view& text, uint64_t& position) {
    if (!advance()) return false;
    text = token().text;
    position = token().position;
    return true;
  }
  // Up to cap next tokens' texts and positions into out; how many, 0 at the end. The views live
  // until the next call. A stream whose views outlive the next token may fill several at once
  // and spare a call a token; the others give one.
  struct TextToken {
    std::string_view text;
    uint64_t position = 0;
  };
  virtual size_t advance_texts(TextToken* out, size_t cap) {
    return cap > 0 && advance_text(out[0].text, out[0].position) ? 1 : 0;
  }
  template <class F>
  void process(F&& sink) {
    while (advance()) sink(token());
  }
};

// A tokenizer or a filter chain; token_stream restarts the object's single stream.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual std::unique_ptr<Tokenizer> clone_chain() const = 0;
  virtual TokenStream& token_stream(std::string_view text) = 0;
};

class SimpleTokenizer;
class WhitespaceTokenizer;
class WholeTextTokenizer;
class FacetTokenizer;

std::unique_ptr<Tokenizer> simple_tokenizer();
std::unique_ptr<Tokenizer> whitespace_tokenizer();
// The whole text as one token ("raw").
std::unique_ptr<Tokenizer> whole_text_tokenizer();
// Every ancestor path of an encoded facet, from the root down.
std::unique_ptr<Tokenizer> facet_tokenizer();
LResult<std::unique_ptr<Tokenizer>> ngram_tokenizer_new(size_t min_gram, size_t max_gram, bool prefix_only);

// Drops tokens of `limit` bytes or more.
std::unique_ptr<Tokenizer> length_limit_filter(std::unique_ptr<Tokenizer> inner, size_t limit);
std::unique_ptr<Tokenizer> lowercase_filter(std::unique_ptr<Tokenizer> inner);

enum class Language {
  Arabic, Danish, Dutch, English, Finnish, French, German, Greek, Hungarian, Italian, Norwegian, Portuguese,
  Romanian, Russian, Spanish, Swedish, Tamil, Turkish
};
std::unique_ptr<Tokenizer> stem_filter(std::unique_ptr<Tokenizer> inner, Language lang);

class TextAnalyzer {
 public:
  explicit TextAnalyzer(std::unique_ptr<Tokenizer> t) : t_(std::move(t)) {}
  TextAnalyzer(const TextAnalyzer& o) : t_(o.t_->clone_chain()) {}
  TextAnalyzer& operator=(const TextAnalyzer& o) {
    if (this != &o) t_ = o.t_->clone_chain();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) = default;
  TextAnalyzer& operator=(TextAnalyzer&&) = default;
  TokenStream& token_stream(std::string_view text) { return t_->token_stream(text); }

 private:
  std::unique_ptr<Tokenizer> t_;
};

// Copies share one map: a registration through one copy is seen by all.
class TokenizerManager {
 public:
  TokenizerManager();  // empty
  static TokenizerManager with_defaults();  // "raw", "default", "en_stem", "whitespace"
  void register_analyzer(const std::string& name, TextAnalyzer analyzer);
  // A copy of the analyzer under exactly that name.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct Inner {
    mutable std::shared_mutex mu;
    std::map<std::string, TextAnalyzer, std::less<>> map;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace lumbra::tokenizer
