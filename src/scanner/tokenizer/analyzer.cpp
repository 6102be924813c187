#include "scanner/tokenizer/analyzer.h"

#include <algorithm>
#include <chrono>

#include "scanner/parsers/text_guards.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/charset.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::scanner::tokenizer {

namespace text = support::text;

namespace {
bool ascii_space(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c == ' ' || (c >= 9 && c <= 13);
}

bool solid_ascii(char ch) { return static_cast<unsigned char>(ch) < 0x80 && !ascii_space(ch); }

// The punctuation that ends a clause of CJK text, which has no spaces between words.
bool ends_with_cjk_break(std::string_view s, std::size_t p) {
  if (p < 3) return false;
  const std::string_view c = s.substr(p - 3, 3);
  return c == "\u3001" || c == "\u3002" || c == "\uFF0C" || c == "\uFF1B" || c == "\uFF1A" || c == "\uFF01" ||
         c == "\uFF1F";
}

bool has_unspaced_line_break(std::string_view s) {
  for (std::size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1))
    if (text::unspaced_line_break_end(s.substr(0, i), s, i) != std::string_view::npos) return true;
  return false;
}

// A chunk ends where no word goes on across it: at the last space or CJK punctuation before
// `end`, so that a word near the boundary reaches the segmenter whole. A chunk with none in its
// second half ends at `end`, a character boundary (a word that long is no word).
std::size_t word_safe_end(std::string_view s, std::size_t start, std::size_t end) {
  if (end >= s.size() || ascii_space(s[end]) || ascii_space(s[end - 1]) || ends_with_cjk_break(s, end)) return end;
  for (std::size_t p = end - 1, floor = start + (end - start) / 2; p > floor; --p)
    if (ascii_space(s[p - 1]) || ends_with_cjk_break(s, p)) return p;
  return end;
}
}  // namespace

SpanCutter::SpanCutter(std::string_view input) : input_(input) {
  if (input.size() > kGuardThreshold && !parsers::block_garbled_text(input, "<analyzer>")) {
    VX_WARN("perf", "[KROFT_ANALYZER] 拒绝可疑输入 len={}", input.size());
    start_ = input.size();
    return;
  }
  if (!text::has_width_variants(input) && !has_unspaced_line_break(input) && input.find("\xC2\xAD") == std::string_view::npos)
    return;
  folded_any_ = true;
  folded_.reserve(input.size());
  std::uint32_t shrunk = 0;
  for (std::size_t i = 0; i < input.size();) {
    // A run with nothing to fold goes in one append.
    std::size_t run = i;
    while (run < input.size() && input[run] != '\n' && static_cast<unsigned char>(input[run]) != 0xEF &&
           static_cast<unsigned char>(input[run]) != 0xC2)
      ++run;
    folded_.append(input.substr(i, run - i));
    if ((i = run) >= input.size()) break;
    if (input[i] == '\n')
      if (const std::size_t j = text::unspaced_line_break_end(folded_, input, i); j != std::string_view::npos) {
        std::size_t cut = j - i;
        while (folded_.back() == ' ' || folded_.back() == '\t' || folded_.back() == '\r') folded_.pop_back(), ++cut;
        shrunk += static_cast<std::uint32_t>(cut);
        folds_.push_back({static_cast<std::uint32_t>(folded_.size() - 1), shrunk, true});
        i = j;
        continue;
      }
    // A soft hyphen inside a word ("para\u00ADgraph", as a page or a PDF marks where it may break)
    // parts nothing; like a line break taken out, it moves the offsets after it.
    if (text::soft_hyphen_at(input, i) && !folded_.empty()) {
      shrunk += 2;
      folds_.push_back({static_cast<std::uint32_t>(folded_.size() - 1), shrunk, true});
      i += 2;
      continue;
    }
    const auto f = static_cast<unsigned char>(input[i]) == 0xEF ? text::width_fold_at(input, i) : std::nullopt;
    if (!f) {
      folded_.push_back(input[i++]);
      continue;
    }
    const std::size_t at = folded_.size();
    support::charset::append_utf8(folded_, f->c);
    // Only a fold that takes fewer bytes than it stands for moves the offsets after it.
    if (const std::size_t less = (f->end - i) - (folded_.size() - at); less > 0) {
      shrunk += static_cast<std::uint32_t>(less);
      folds_.push_back({static_cast<std::uint32_t>(at), shrunk, false});
    }
    i = f->end;
  }
}

std::uint32_t SpanCutter::origin(std::size_t at, bool end) const {
  if (!folded_any_) return static_cast<std::uint32_t>(at);
  // The bytes the folds before `at` saved. The cursor moves on from the last word's place; only
  // an offset behind it is searched for.
  std::size_t& k = end ? to_cursor_ : from_cursor_;
  if (k > 0 && folds_[k - 1].at >= at)
    k = static_cast<std::size_t>(std::lower_bound(folds_.begin(), folds_.end(), at,
                                                  [](const Fold& f, std::size_t a) { return f.at < a; }) -
                                 folds_.begin());
  while (k < folds_.size() && folds_[k].at < at) ++k;
  std::size_t before = k;
  if (end && before > 0 && folds_[before - 1].gap && folds_[before - 1].at + 1 == at) --before;
  return static_cast<std::uint32_t>(at + (before == 0 ? 0 : folds_[before - 1].shrunk));
}

bool SpanCutter::next_chunk(std::vector<TokenSpan>& out) {
  out.clear();
  const std::string_view in = text();
  if (start_ >= in.size()) return false;
  const auto started = std::chrono::steady_clock::now();
  std::size_t end = text::floor_char_boundary(in, std::min(start_ + kChunkSize, in.size()));
  if (end > start_) end = word_safe_end(in, start_, end);
  if (end <= start_) {
    std::size_t j = start_;
    text::next_char(in, j);
    end = j;
  }
  const std::string_view chunk = in.substr(start_, end - start_);
  // One snapshot per chunk: a rebuild between chunks is picked up by the next one.
  for (auto w : cut_all(chunk)) {
    // A word that starts and ends with a visible ASCII character has nothing to trim.
    const std::string_view t = !w.empty() && solid_ascii(w.front()) && solid_ascii(w.back()) ? w : text::trim(w);
    if (t.empty()) continue;
    const auto from = std::uint32_t(t.data() - in.data()), to = std::uint32_t(from + t.size());
    out.push_back({origin(from, false), origin(to, true), 0, from, to});
  }
  start_ = end;
  // A chunk's words lie within it, so ordering each chunk orders the whole text. Full cuts come
  // out in order already; sort only when they do not.
  auto before = [](const TokenSpan& a, const TokenSpan& b) { return a.from != b.from ? a.from < b.from : a.to < b.to; };
  if (!std::is_sorted(out.begin(), out.end(), before)) std::stable_sort(out.begin(), out.end(), before);
  for (auto& s : out) {
    if (any_ && s.from >= furthest_) ++pos_;
    s.position = pos_;
    furthest_ = any_ ? std::max(furthest_, s.to) : s.to;
    any_ = true;
  }
  spent_ += std::chrono::steady_clock::now() - started;
  if (start_ >= in.size() &&
      std::chrono::duration_cast<std::chrono::milliseconds>(spent_).count() > 1000)
    VX_INFO("perf", "[KROFT_ANALYZER] Tokenization Bomb Alert! text_len={} bytes, elapsed={:.3f}s", input_.size(),
            std::chrono::duration<double>(spent_).count());
  return true;
}

std::vector<TokenSpan> application_spans(std::string_view input) {
  std::vector<TokenSpan> out, chunk;
  SpanCutter cutter(input);
  while (cutter.next_chunk(chunk)) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

std::vector<lumbra::Token> application_tokens(std::string_view input) {
  std::vector<lumbra::Token> out;
  std::vector<TokenSpan> chunk;
  SpanCutter cutter(input);
  while (cutter.next_chunk(chunk))
    for (const auto& s : chunk) {
      lumbra::Token t;
      t.offset_from = s.from;
      t.offset_to = s.to;
      t.position = s.position;
      t.text.assign(cutter.word(s));
      out.push_back(std::move(t));
    }
  return out;
}

std::unique_ptr<lumbra::tokenizer::Tokenizer> ApplicationTokenizer::clone_chain() const {
  return std::make_unique<ApplicationTokenizer>();
}

lumbra::tokenizer::TokenStream& ApplicationTokenizer::token_stream(std::string_view text) {
  // A large text's copy is let go once a much smaller one follows.
  if (text_.capacity() > (std::size_t(1) << 20) && text.size() < text_.capacity() / 4) std::string().swap(text_);
  text_.assign(text);
  cutter_ = SpanCutter(text_);
  spans_.clear();
  next_ = 0;
  lumbra::tokenizer::reset_token(token_);
  return *this;
}

namespace {
// `word` lower-cased into `out`: ASCII words in one pass, others character by character.
void lower_word(std::string_view word, std::string& out) {
  out.resize(word.size());
  char* d = out.data();
  unsigned high = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    high |= c;
    d[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (high < 0x80) return;
  out.clear();
  for (std::size_t i = 0; i < word.size();) text::append_lower_char(text::next_char(word, i), out);
}
}  // namespace

bool ApplicationTokenizer::refill() {
  next_ = 0;
  while (cutter_.next_chunk(spans_))
    if (!spans_.empty()) return true;
  return false;
}

bool ApplicationTokenizer::advance() {
  if (next_ >= spans_.size() && !refill()) return false;
  const auto& s = spans_[next_++];
  token_.offset_from = s.from;
  token_.offset_to = s.to;
  token_.position = s.position;
  token_.position_length = 1;
  lower_word(cutter_.word(s), token_.text);
  return true;
}

// The indexer's path: a word already in lower case is handed out as it stands in the text.
bool ApplicationTokenizer::advance_text(std::string_view& out, std::uint64_t& position) {
  if (next_ >= spans_.size() && !refill()) return false;
  const auto& s = spans_[next_++];
  const std::string_view word = cutter_.word(s);
  position = s.position;
  bool as_is = true;
  for (const char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) {
      as_is = false;
      break;
    }
  }
  if (as_is) {
    out = word;
    return true;
  }
  lower_word(word, token_.text);
  out = token_.text;
  return true;
}

namespace {
// The grams of the text lower-cased and composed as a search does its query, so that "Notes.MD" is
// found by "notes" and a name written decomposed by the accented word typed; the grams of a name
// are views into the one lower-cased copy.
class LowerCasedGrams final : public lumbra::tokenizer::Tokenizer {
 public:
  explicit LowerCasedGrams(std::unique_ptr<lumbra::tokenizer::Tokenizer> grams) : grams_(std::move(grams)) {}
  std::unique_ptr<lumbra::tokenizer::Tokenizer> clone_chain() const override {
    return std::make_unique<LowerCasedGrams>(grams_->clone_chain());
  }
  lumbra::tokenizer::TokenStream& token_stream(std::string_view text) override {
    lower_.clear();
    text::append_lower_composed(lower_, text);
    return grams_->token_stream(lower_);
  }

 private:
  std::unique_ptr<lumbra::tokenizer::Tokenizer> grams_;
  std::string lower_;
};

void register_ngram(lumbra::tokenizer::TokenizerManager& m, std::size_t min_gram, bool lower_cased) {
  auto t = lumbra::tokenizer::ngram_tokenizer_new(min_gram, 4, false);
  if (!t.ok()) return;
  if (lower_cased) m.register_analyzer("ngram", lumbra::tokenizer::TextAnalyzer(std::make_unique<LowerCasedGrams>(std::move(*t))));
  else m.register_analyzer("ngram", lumbra::tokenizer::TextAnalyzer(std::move(*t)));
}
}  // namespace

void register_main_analyzers(lumbra::tokenizer::TokenizerManager& manager) {
  manager.register_analyzer("kroft_analyzer", lumbra::tokenizer::TextAnalyzer(std::make_unique<ApplicationTokenizer>()));
  register_ngram(manager, 1, true);
}

void register_history_analyzers(lumbra::tokenizer::TokenizerManager& manager) { register_ngram(manager, 2, false); }

}  // namespace tessaro_lib::scanner::tokenizer
