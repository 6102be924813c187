/*
 * Cuts text into tokens and then drops, lowers or stems them, through chains of objects that act
 * both as Tokenizer and as TokenStream. Calling token_stream on the outermost object passes the
 * text down to the source and restarts it; after that, advance pulls tokens up one at a time, and
 * filters read and rewrite the source's single Token in place. Sources hold only a view, so the
 * text must outlive the stream. The advance_text route may return views into the text, a scratch
 * buffer or the stem cache and leave token().text behind. TokenizerManager keeps finished chains
 * by name and hands out clones.
 */
#include "lumbra/src/tokenizer/tokenizer.h"

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <mutex>
#include <vector>

namespace lumbra::tokenizer {

// The position starts at UINT64_MAX so that the `position += 1` at the head of an advance wraps to
// 0 for the first token. Streams that number their tokens this way must call this before each new
// text.
void reset_token(Token& t) {
  t.offset_from = 0;
  t.offset_to = 0;
  t.position = UINT64_MAX;
  t.text.clear();
  t.position_length = 1;
}

namespace {

// Next code point at i (advancing i); malformed bytes count as one non-alphanumeric char.
UChar32 next_cp(std::string_view s, size_t& i) {
  UChar32 c;
  int32_t idx = static_cast<int32_t>(i);
  // U8_NEXT makes c negative for an ill-formed sequence and still moves idx by at least one byte,
  // so scanning loops cannot stall. The caller must ensure i < s.size(), as at least one byte is
  // read.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(idx);
  return c;
}

// Decides what the simple tokenizer keeps: letters, and numbers in the wide Unicode sense, so that
// U+00B2 (superscript two) counts as well as '2'. The negative value next_cp gives for malformed
// bytes has to be turned away before the range tests, since it would pass `c < 128`.
bool is_alnum(UChar32 c) {
  if (c < 0) return false;
  if (c < 128) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // U+00AA is the first alphabetic character past ASCII and U+00B2 the first numeric one, so the
  // two bounds only spare property lookups and do not change the answer.
  if (c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  if (c >= 0xB2) {
    const int8_t t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
  }
  return false;
}

// The vertical tab is not in this set, nor are Unicode spaces such as U+00A0, so whitespace
// tokenizing leaves them inside tokens.
bool is_ascii_ws(UChar32 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Runs of characters that pass `keep`. ASCII bytes are classified through a table; only other
// bytes are decoded.
template <bool (*Keep)(UChar32)>
class RunTokenizer final : public Tokenizer, public TokenStream {
 public:
  RunTokenizer() : ascii_(ascii_table()) {}
  // The clone gets the current token but neither the text nor the offset, so its advance returns
  // false until its own token_stream is called.
  std::unique_ptr<Tokenizer> clone_chain() const override {
    auto c = std::make_unique<RunTokenizer>();
    c->token_ = token_;
    return c;
  }
  TokenStream& token_stream(std::string_view text) override {
    text_ = text;
    pos_ = 0;
    reset_token(token_);
    return *this;
  }
  // Works in two phases: skip to the first kept character, then extend to the first one that is
  // not kept. The character that ends a run is consumed too, as it can't start the next. For "ab,
  // c" the first call gives [0,2) and leaves pos_ at 3, the second gives [4,5). The position rises
  // on the final, failing call as well.
  bool advance() override {
    token_.text.clear();
    token_.position += 1;
    const auto* s = reinterpret_cast<const uint8_t*>(text_.data());
    const size_t n = text_.size();
    size_t start;
    for (;;) {
      if (pos_ >= n) return false;
      const uint8_t b = s[pos_];
      if (b < 0x80) {
        ++pos_;
        if (ascii_[b]) {
          start = pos_ - 1;
          break;
        }
        continue;
      }
      const size_t before = pos_;
      if (Keep(next_cp(text_, pos_))) {
        start = before;
        break;
      }
    }
    // Stays at n when the text ends inside a run; otherwise the loop sets it to the offset of the
    // character that ended the run, before that character was consumed.
    size_t end = n;
    while (pos_ < n) {
      const uint8_t b = s[pos_];
      if (b < 0x80) {
        ++pos_;
        if (!ascii_[b]) {
          end = pos_ - 1;
          break;
        }
        continue;
      }
      const size_t before = pos_;
      if (!Keep(next_cp(text_, pos_))) {
        end = before;
        break;
      }
    }
    token_.offset_from = start;
    token_.offset_to = end;
    token_.text.assign(text_.data() + start, end - start);
    return true;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  // One table for each Keep, built on first use and shared by all instances of that instantiation.
  // It asks Keep itself, so the ASCII path cannot disagree with the decoded one.
  static const bool* ascii_table() {
    static const std::array<bool, 128> t = [] {
      std::array<bool, 128> a{};
      for (int c = 0; c < 128; ++c) a[static_cast<size_t>(c)] = Keep(c);
      return a;
    }();
    return t.data();
  }
  const bool* ascii_;
  std::string_view text_;
  size_t pos_ = 0;
  Token token_;
};

// Malformed bytes (c < 0) are kept, unlike in is_alnum, so whitespace tokenizing carries them
// through unchanged inside the token.
bool not_ascii_ws_raw(UChar32 c) { return c < 0 || !is_ascii_ws(c); }

// Gives exactly one token per text, and that holds for empty text too, whose token is empty. done_
// starts as true so that a stream that was never given a text yields nothing.
class WholeText final : public Tokenizer, public TokenStream {
 public:
  std::unique_ptr<Tokenizer> clone_chain() const override { return std::make_unique<WholeText>(); }
  TokenStream& token_stream(std::string_view text) override {
    text_ = text;
    done_ = false;
    reset_token(token_);
    return *this;
  }
  bool advance() override {
    if (done_) return false;
    done_ = true;
    token_.offset_from = 0;
    token_.offset_to = text_.size();
    token_.position = 0;
    token_.position_length = 1;
    token_.text.assign(text_);
    return true;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::string_view text_;
  bool done_ = true;
  Token token_;
};

// Yields growing prefixes of a path whose segments are separated by zero bytes, starting with the
// empty root. For the three bytes 'a', 0, 'b' the tokens are "", "a" and the whole text. All of
// them have position 0 and offset_from 0; only the text and offset_to grow.
class FacetTok final : public Tokenizer, public TokenStream {
 public:
  std::unique_ptr<Tokenizer> clone_chain() const override { return std::make_unique<FacetTok>(); }
  TokenStream& token_stream(std::string_view text) override {
    text_ = text;
    state_ = 0;
    reset_token(token_);
    return *this;
  }
  bool advance() override {
    if (state_ == 0) {
      // state_ is 0 before the root token, 1 while longer prefixes remain and 2 at the end. Empty
      // text goes straight to 2, so the root is its only token.
      state_ = text_.empty() ? 2 : 1;
      token_.position = 0;
      token_.text.clear();
      end_ = 0;
      return true;
    }
    if (state_ == 2) return false;
    // end_ is the offset of the separator that closed the last prefix, so the search resumes one
    // past it. After the root no separator has been passed yet, and it starts at 0.
    size_t next = text_.find('\0', end_ == 0 ? 0 : end_ + 1);
    if (next == std::string_view::npos) next = text_.size();
    token_.text.assign(text_.substr(0, next));
    token_.offset_to = next;
    end_ = next;
    // The whole text is the last prefix, so the end is recorded now and the next call returns
    // false.
    if (next >= text_.size()) state_ = 2;
    return true;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::string_view text_;
  int state_ = 2;
  size_t end_ = 0;
  Token token_;
};

// Emits substrings of min_ to max_ characters, ordered by start and then by length; with prefix_
// only those that start at the beginning. With min 2 and max 3, "abcd" gives ab, abc, bc, bcd, cd.
// Sizes count characters while offsets count bytes, so text that isn't pure ASCII goes through the
// boundary window in bounds_. The factory guarantees 1 <= min_ <= max_, and the walk relies on it.
class Ngram final : public Tokenizer, public TokenStream {
 public:
  Ngram(size_t mn, size_t mx, bool prefix) : min_(mn), max_(mx), prefix_(prefix) {}
  std::unique_ptr<Tokenizer> clone_chain() const override { return std::make_unique<Ngram>(min_, max_, prefix_); }
  TokenStream& token_stream(std::string_view text) override {
    text_ = text;
    reset_token(token_);
    start_ = 0;
    len_ = min_;
    // OR-ing all bytes together leaves the top bit set if any byte has it, so a single comparison
    // after the loop decides between the ASCII walk and the boundary window.
    unsigned char high = 0;
    for (char c : text) high |= static_cast<unsigned char>(c);
    ascii_ = high < 0x80;
    if (!ascii_) fill();
    return *this;
  }
  bool advance() override {
    size_t from, to;
    if (!next_gram(from, to)) return false;
    token_.position = 0;
    token_.offset_from = from;
    token_.offset_to = to;
    token_.text.assign(text_.substr(from, to - from));
    return true;
  }
  // A view into the text: the index takes every gram of every name and path, so the copy into
  // token().text is spared.
  bool advance_text(std::string_view& text, uint64_t& position) override {
    size_t from, to;
    if (!next_gram(from, to)) return false;
    text = text_.substr(from, to - from);
    position = 0;
    return true;
  }
  // Every gram is a view into the text, so a batch stays valid as a whole.
  size_t advance_texts(TextToken* out, size_t cap) override {
    size_t k = 0;
    if (ascii_) {
      // next_gram's walk for one byte a character, kept in registers across the batch.
      const size_t n = text_.size();
      size_t start = start_, len = len_;
      // start cannot pass n, because it only moves while at least min_ >= 1 bytes remain, so the
      // unsigned n - start does not wrap. The same holds in next_gram.
      while (k < cap && n - start >= min_) {
        if (len > std::min(max_, n - start)) {
          if (prefix_) break;
          ++start;
          len = min_;
          continue;
        }
        out[k++] = TextToken{std::string_view(text_.data() + start, len), 0};
        ++len;
      }
      // Written back so that the next batch, or a call to next_gram, continues right after the
      // last gram given out.
      start_ = start;
      len_ = len;
      return k;
    }
    size_t from, to;
    while (k < cap && next_gram(from, to)) out[k++] = TextToken{text_.substr(from, to - from), 0};
    return k;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  // Sets the byte range of the next gram and steps len_, or returns false at the end. start_ and
  // len_ name the gram to try next, so a length that doesn't fit means moving to the next start
  // with len_ back at min_. It stops for good once fewer than min_ characters remain, or in prefix
  // mode once the first start is used up.
  bool next_gram(size_t& from, size_t& to) {
    if (ascii_) {
      // One byte a character: the window's boundaries are its offsets.
      const size_t n = text_.size();
      while (true) {
        if (n - start_ < min_) return false;
        if (len_ <= std::min(max_, n - start_)) break;
        if (prefix_) return false;
        ++start_;
        len_ = min_;
      }
      from = start_;
      to = start_ + len_;
      ++len_;
      return true;
    }
    while (true) {
      if (bounds_.size() <= min_) return false;  // fewer than min_gram characters from start_
      // k boundaries enclose k - 1 characters, so a gram of len_ characters needs bounds_[len_] to
      // exist. For "éa" the boundaries are 0, 2, 3: length 1 is [0,2) and length 2 is [0,3).
      if (len_ < bounds_.size() && len_ <= max_) break;
      if (prefix_) return false;
      // next start character: the window's second boundary (more than min_gram >= 1 were read)
      start_ = bounds_[1];
      len_ = min_;
      slide();
    }
    from = bounds_[0];
    to = bounds_[len_];
    ++len_;
    return true;
  }
  // The boundaries of up to max_gram characters from start_.
  void fill() {
    bounds_.clear();
    if (start_ > text_.size()) return;
    bounds_.push_back(start_);
    extend();
  }
  // The window one character on: its boundaries after the first are kept, one more is read.
  void slide() {
    bounds_.erase(bounds_.begin());
    extend();
  }
  // Reads on from the last known boundary until max_ + 1 boundaries are held or the text ends, so
  // bounds_ must not be empty. Near the end of the text the window simply gets shorter, which is
  // how next_gram notices that no further gram fits.
  void extend() {
    size_t p = bounds_.back();
    while (p < text_.size() && bounds_.size() <= max_) {
      next_cp(text_, p);
      bounds_.push_back(p);
    }
  }
  size_t min_, max_;
  bool prefix_;
  bool ascii_ = false;
  std::string_view text_;
  size_t start_ = 0, len_ = 0;
  // Byte offsets of the character boundaries from the current start, at most max_ + 1 of them;
  // used only when ascii_ is false.
  std::vector<size_t> bounds_;
  Token token_;
};

// A filter owns its inner chain and is its own stream over the inner stream.
class FilterBase : public Tokenizer, public TokenStream {
 public:
  explicit FilterBase(std::unique_ptr<Tokenizer> inner) : inner_(std::move(inner)) {}
  // Must run before advance or token, since stream_ is null until then. It points into an object
  // that inner_ owns, so it stays good as long as the filter does.
  TokenStream& token_stream(std::string_view text) override {
    stream_ = &inner_->token_stream(text);
    return *this;
  }
  // There is no token of the filter's own: both accessors reach through to the source's, so an
  // edit made by one filter is what the next one sees.
  const Token& token() const override { return stream_->token(); }
  Token& token_mut() override { return stream_->token_mut(); }

 protected:
  std::unique_ptr<Tokenizer> inner_;
  TokenStream* stream_ = nullptr;
};

// Drops tokens by size in bytes, not characters: with limit 40 a token of 39 bytes passes and one
// of 40 is skipped. Positions come from the inner stream untouched, so a dropped token leaves a
// gap.
class LengthLimit final : public FilterBase {
 public:
  LengthLimit(std::unique_ptr<Tokenizer> inner, size_t limit) : FilterBase(std::move(inner)), limit_(limit) {}
  std::unique_ptr<Tokenizer> clone_chain() const override {
    return std::make_unique<LengthLimit>(inner_->clone_chain(), limit_);
  }
  bool advance() override {
    while (stream_->advance())
      if (stream_->token().text.size() < limit_) return true;
    return false;
  }
  size_t limit() const { return limit_; }
  // True only if the simple tokenizer is the direct inner object. lowercase_filter uses this to
  // decide whether the chain can be replaced by SimpleLowerLimited.
  bool over_simple() const { return dynamic_cast<const RunTokenizer<is_alnum>*>(inner_.get()) != nullptr; }

 private:
  size_t limit_;
};

// Lowers t: ASCII in place; the first other byte hands the token to the full per-code-point
// mapping (which leaves already lowered ASCII as it is). buf is scratch space.
void lowercase_token(std::string& t, std::string& buf) {
  unsigned char high = 0;
  for (char& c : t) {
    const auto u = static_cast<unsigned char>(c);
    high |= u;
    // A byte below 'A' gives a negative difference that becomes a huge unsigned value, so one
    // comparison checks both ends of the range. 'C' gives 2 and is lowered, '@' wraps and is left
    // alone.
    if (static_cast<unsigned>(u - 'A') < 26u) c = static_cast<char>(u + ('a' - 'A'));
  }
  if (high < 0x80) return;
  buf.clear();
  buf.reserve(std::max<size_t>(50, t.size()));
  size_t i = 0;
  while (i < t.size()) {
    const size_t from = i;
    UChar32 c = next_cp(t, i);
    if (c < 0) {
      // Malformed bytes are copied as they stand, so lowering neither loses nor replaces input.
      buf.append(t, from, i - from);
      continue;
    }
    UChar src[2];
    int32_t sl = 0;
    U16_APPEND_UNSAFE(src, sl, c);
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    // The empty locale is ICU's root locale, so results don't vary with the machine's settings.
    // Each code point is mapped without its neighbours, so a capital sigma becomes U+03C3 even at
    // the end of a word. A mapping may lengthen the text: U+0130 turns into two code points, which
    // is why dst has room for more than one and why the token's offsets, not its size, tell the
    // source range.
    int32_t dl = u_strToLower(dst, 8, src, sl, "", &err);
    if (U_FAILURE(err)) {
      buf.append(t, from, i - from);
      continue;
    }
    for (int32_t k = 0; k < dl;) {
      UChar32 lc;
      U16_NEXT(dst, k, dl, lc);
      char out[4];
      int32_t ol = 0;
      U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(out), ol, lc);
      buf.append(out, static_cast<size_t>(ol));
    }
  }
  // Swapping instead of copying hands t's old storage to buf, where the next token can reuse it.
  std::swap(buf, t);
}

class Lowercase final : public FilterBase {
 public:
  using FilterBase::FilterBase;
  std::unique_ptr<Tokenizer> clone_chain() const override { return std::make_unique<Lowercase>(inner_->clone_chain()); }
  bool advance() override {
    if (!stream_->advance()) return false;
    lowercase_token(stream_->token_mut().text, buf_);
    return true;
  }

 private:
  std::string buf_;
};

// Bit i set where byte i of the 16 at p is an ASCII letter or digit / has its high bit set.
struct AsciiMasks {
  uint32_t alnum;
  uint32_t high;
};
inline AsciiMasks ascii_masks16(const uint8_t* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Setting bit 0x20 folds 'A'..'Z' onto 'a'..'z', and no other byte lands in that range. The
  // comparisons are signed, so bytes from 0x80 up count as negative and fail the lower bound.
  const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
  // Digits are tested on v and not on the folded bytes, because folding would turn control bytes
  // 0x10 to 0x19 into '0' to '9'.
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  return {static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(letter, digit))), static_cast<uint32_t>(_mm_movemask_epi8(v))};
#else
  AsciiMasks m{0, 0};
  for (int i = 0; i < 16; ++i) {
    const uint8_t b = p[i];
    const uint8_t l = b | 0x20;
    if ((l >= 'a' && l <= 'z') || (b >= '0' && b <= '9')) m.alnum |= 1u << i;
    if (b >= 0x80) m.high |= 1u << i;
  }
  return m;
#endif
}

// lowercase(length_limit(simple, limit)) in one stream: the same tokens, positions and offsets,
// found 16 bytes at a time and lowered while copied.
class SimpleLowerLimited final : public Tokenizer, public TokenStream {
 public:
  explicit SimpleLowerLimited(size_t limit) : limit_(limit) {}
  std::unique_ptr<Tokenizer> clone_chain() const override { return std::make_unique<SimpleLowerLimited>(limit_); }
  TokenStream& token_stream(std::string_view text) override {
    text_ = text;
    pos_ = 0;
    reset_token(token_);
    return *this;
  }
  // Position counting has to match RunTokenizer followed by LengthLimit: it rises once per run
  // found, dropped or not, and once more on the call that ends the stream.
  bool advance() override {
    for (;;) {
      token_.text.clear();
      token_.position += 1;
      size_t start, end;
      if (!next_run(start, end)) return false;
      if (end - start >= limit_) continue;  // too long: dropped, its position stays used
      token_.offset_from = start;
      token_.offset_to = end;
      const auto* s = reinterpret_cast<const uint8_t*>(text_.data()) + start;
      const size_t len = end - start;
      token_.text.resize(len);
      // lower_ascii has already filled the text, so the slower per-code-point mapping runs only
      // for tokens that hold a non-ASCII byte.
      if (lower_ascii(s, len, token_.text.data())) lowercase_token(token_.text, buf_);
      return true;
    }
  }
  // ASCII tokens are lowered into a scratch buffer, sparing the token string's bookkeeping.
  bool advance_text(std::string_view& text, uint64_t& position) override {
    for (;;) {
      token_.position += 1;
      size_t start, end;
      if (!next_run(start, end)) {
        token_.text.clear();
        return false;
      }
      const size_t len = end - start;
      if (len >= limit_) continue;
      token_.offset_from = start;
      token_.offset_to = end;
      position = token_.position;
      const auto* s = reinterpret_cast<const uint8_t*>(text_.data()) + start;
      // The run's length rounded up to a multiple of 16: 5 becomes 16, 17 becomes 32.
      const size_t wide = (len + 15) & ~size_t{15};
      // The wide copy touches whole 16-byte blocks, so both scratch_ and the rest of the text must
      // hold `wide` bytes. A 5-byte run at offset 10 of a 20-byte text would read up to 26, so it
      // takes the byte loop instead.
      const bool ascii = (wide <= sizeof(scratch_) && start + wide <= text_.size())
                             ? !lower_ascii_wide(s, len, scratch_)
                             : (len <= sizeof(scratch_) && !lower_ascii(s, len, scratch_));
      if (ascii) {
        text = std::string_view(scratch_, len);
        return true;
      }
      // Reached by runs with a non-ASCII byte, and by ASCII runs longer than scratch_, for which
      // lower_ascii returns false and the copy in token_.text is already the result.
      token_.text.resize(len);
      if (lower_ascii(s, len, token_.text.data())) lowercase_token(token_.text, buf_);
      text = token_.text;
      return true;
    }
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  // Copies len bytes lowering ASCII letters; true when a non-ASCII byte was met.
  static bool lower_ascii(const uint8_t* s, size_t len, char* d) {
    unsigned high = 0;
    for (size_t i = 0; i < len; ++i) {
      const uint8_t u = s[i];
      high |= u;
      // Non-ASCII bytes are copied unchanged, so when this returns true d still holds valid input
      // for lowercase_token.
      d[i] = static_cast<char>(static_cast<unsigned>(u - 'A') < 26u ? u + ('a' - 'A') : u);
    }
    return high >= 0x80;
  }
  // The same 16 bytes at a time: s and d must hold len rounded up to 16 bytes.
  static bool lower_ascii_wide(const uint8_t* s, size_t len, char* d) {
#if defined(__SSE2__)
    uint32_t high = 0;
    for (size_t i = 0; i < len; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
      // Adds 0x20 just where the mask marks a capital. Those bytes stay below 0x80, so the sign
      // bits read after the store are still those of the input.
      v = _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
      uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(v));
      // The last block may reach past the run, and bytes there must not mark it as non-ASCII. With
      // len 20 the second block has 4 bytes of the run, so the mask is 0xF.
      if (len - i < 16) m &= (1u << (len - i)) - 1;
      high |= m;
    }
    return high != 0;
#else
    return lower_ascii(s, len, d);
#endif
  }
  // The next run of alphanumeric characters, consuming the character that ends it.
  bool next_run(size_t& start, size_t& end) {
    const auto* s = reinterpret_cast<const uint8_t*>(text_.data());
    const size_t n = text_.size();
    // Skip to the first kept character.
    for (;;) {
      if (pos_ + 16 <= n) {
        const AsciiMasks m = ascii_masks16(s + pos_);
        // Non-ASCII bytes count as candidates since only decoding can tell whether they are kept.
        // If neither mask has a bit, all 16 bytes can be skipped.
        const uint32_t hit = m.alnum | m.high;
        if (hit == 0) {
          pos_ += 16;
          continue;
        }
        // The lowest set bit is the first candidate: with two spaces before a word the mask starts
        // at bit 2 and pos_ moves by 2. The checks below then classify that byte. With fewer than
        // 16 bytes left there is no block load, and the loop goes byte by byte.
        pos_ += static_cast<size_t>(__builtin_ctz(hit));
      } else if (pos_ >= n) {
        return false;
      }
      const uint8_t b = s[pos_];
      if (b < 0x80) {
        ++pos_;
        if (is_alnum(b)) {
          start = pos_ - 1;
          break;
        }
        continue;
      }
      const size_t before = pos_;
      if (is_alnum(next_cp(text_, pos_))) {
        start = before;
        break;
      }
    }
    // Extend over kept characters.
    for (;;) {
      if (pos_ + 16 <= n) {
        const AsciiMasks m = ascii_masks16(s + pos_);
        // Non-ASCII bytes have no alnum bit, so they stop the block scan too and are decoded
        // below. If one turns out to be kept, the loop goes on from the character after it.
        const uint32_t stop = ~m.alnum & 0xFFFFu;
        if (stop == 0) {
          pos_ += 16;
          continue;
        }
        pos_ += static_cast<size_t>(__builtin_ctz(stop));
      } else if (pos_ >= n) {
        end = n;
        return true;
      }
      const uint8_t b = s[pos_];
      if (b < 0x80) {
        ++pos_;
        if (!is_alnum(b)) {
          end = pos_ - 1;
          return true;
        }
        continue;
      }
      const size_t before = pos_;
      if (!is_alnum(next_cp(text_, pos_))) {
        end = before;
        return true;
      }
    }
  }

  size_t limit_;
  std::string_view text_;
  size_t pos_ = 0;
  Token token_;
  std::string buf_;
  // Holds the lowered ASCII token that advance_text returns a view of; the next call overwrites
  // it. Its size is a multiple of 16 to suit the block copy.
  char scratch_[64];
};

// Indexed by the enum's value, so the names must stay in the order in which Language declares its
// members: English is 3 and names[3] is "english".
const char* stemmer_name(Language l) {
  static const char* names[] = {"arabic",  "danish",     "dutch",    "english",  "finnish", "french",
                                "german",  "greek",      "hungarian", "italian", "norwegian", "portuguese",
                                "romanian", "russian",   "spanish",  "swedish",  "tamil",   "turkish"};
  return names[static_cast<int>(l)];
}

// Stems remembered per filter in a direct-mapped table: word frequencies are skewed, so most
// tokens of a text were stemmed a moment ago and the stemmer's run costs more than the lookup.
class StemCache {
 public:
  static constexpr size_t kKeyMax = 30;
  static constexpr size_t kStemMax = 32;
  // The stem of `key` when it is in the table.
  std::optional<std::string_view> find(std::string_view key) const {
    if (key.empty() || key.size() > kKeyMax || slots_.empty()) return std::nullopt;
    const Slot& s = slots_[slot_of(key)];
    // Different words can share a slot, so the full key is compared, length first. An empty slot
    // fails on the length alone, and its uninitialized key bytes are not read.
    if (s.klen != key.size() || std::memcmp(s.key, key.data(), key.size()) != 0) return std::nullopt;
    return std::string_view(s.stem, s.slen);
  }
  void put(std::string_view key, std::string_view stem) {
    // Words or stems that don't fit a slot are left out and get stemmed anew each time. They don't
    // count towards making the table either.
    if (key.empty() || key.size() > kKeyMax || stem.size() > kStemMax) return;
    // Made once a few words were stemmed: most filters never stem a token, and one that stems a
    // query's word or two spent more on the table (a quarter of a megabyte) than on the stemmer.
    if (slots_.empty() && ++unkept_ < kKeptFrom) return;
    if (slots_.empty()) slots_.resize(kSlots);
    // Whatever was in the slot is overwritten, so a view returned earlier by find may change under
    // its holder. Stem::stem therefore promises its result only until the next call.
    Slot& s = slots_[slot_of(key)];
    s.klen = static_cast<uint8_t>(key.size());
    s.slen = static_cast<uint8_t>(stem.size());
    std::memcpy(s.key, key.data(), key.size());
    std::memcpy(s.stem, stem.data(), stem.size());
  }

 private:
  static constexpr size_t kSlots = 4096;
  static constexpr size_t kKeptFrom = 32;  // the stem that makes the table
  struct Slot {
    uint8_t klen = 0xFF;  // no key is this long: the slot is empty
    uint8_t slen = 0;
    char key[kKeyMax];
    char stem[kStemMax];
  };
  // Mixes the key in 8-byte words, with the length in the starting value. The words are read in
  // the machine's byte order; that can alter which slot is chosen but not whether a lookup is
  // right, as find compares the key.
  static size_t slot_of(std::string_view k) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ k.size();
    size_t i = 0;
    for (; i + 8 <= k.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, k.data() + i, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    }
    // The last 0 to 7 bytes go into a zeroed word, so no stray bytes affect the hash and nothing
    // past the key is read.
    uint64_t w = 0;
    std::memcpy(&w, k.data() + i, k.size() - i);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    // The shift leaves the top 12 bits, 0 to 4095, which is exactly kSlots. A larger table would
    // need a smaller shift, or the added slots would stay unused.
    return static_cast<size_t>(h >> 52) & (kSlots - 1);
  }
  std::vector<Slot> slots_;
  size_t unkept_ = 0;  // stems not kept before the table was made
};

// Replaces each token by its Snowball stem, looking in the cache first. If the library has no
// stemmer for the language, stemmer_ is null and tokens pass through unchanged.
class Stem final : public FilterBase {
 public:
  Stem(std::unique_ptr<Tokenizer> inner, Language l)
      : FilterBase(std::move(inner)), lang_(l), stemmer_(sb_stemmer_new(stemmer_name(l), "UTF_8")) {}
  ~Stem() override {
    if (stemmer_) sb_stemmer_delete(stemmer_);
  }
  // A clone creates its own stemmer and starts with an empty cache, because a stemmer keeps its
  // working buffer between calls and can't serve two streams at once.
  std::unique_ptr<Tokenizer> clone_chain() const override { return std::make_unique<Stem>(inner_->clone_chain(), lang_); }
  bool advance() override {
    if (!stream_->advance()) return false;
    if (!stemmer_) return true;
    std::string& t = stream_->token_mut().text;
    const std::string_view s = stem(t);
    // stem returns a view of t itself when the stemmer fails; the text is then already right, and
    // the copy is skipped.
    if (s.data() != t.data()) t.assign(s.data(), s.size());
    return true;
  }
  // Stems the view the inner stream returns and leaves the token alone, so after this call
  // token().text does not hold the stem.
  bool advance_text(std::string_view& text, uint64_t& position) override {
    if (!stream_->advance_text(text, position)) return false;
    if (stemmer_) text = stem(text);
    return true;
  }

 private:
  // The stem of `word`; the view lives until the next call. `word` itself when the stemmer fails.
  std::string_view stem(std::string_view word) {
    if (auto hit = cache_.find(word)) return *hit;
    const sb_symbol* s =
        sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (!s) return word;
    const std::string_view out(reinterpret_cast<const char*>(s), static_cast<size_t>(sb_stemmer_length(stemmer_)));
    // The view returned below is the stemmer's own buffer and not the cached copy, since put may
    // have declined to store it.
    cache_.put(word, out);
    return out;
  }

  Language lang_;
  sb_stemmer* stemmer_;
  StemCache cache_;
};

}  // namespace

std::unique_ptr<Tokenizer> simple_tokenizer() { return std::make_unique<RunTokenizer<is_alnum>>(); }
std::unique_ptr<Tokenizer> whitespace_tokenizer() { return std::make_unique<RunTokenizer<not_ascii_ws_raw>>(); }
std::unique_ptr<Tokenizer> whole_text_tokenizer() { return std::make_unique<WholeText>(); }
std::unique_ptr<Tokenizer> facet_tokenizer() { return std::make_unique<FacetTok>(); }

// The only place the sizes are checked. A zero min_gram would allow empty grams and break the
// walk's assumption that a window with enough characters has a second boundary.
LResult<std::unique_ptr<Tokenizer>> ngram_tokenizer_new(size_t min_gram, size_t max_gram, bool prefix_only) {
  if (min_gram == 0) return fail(LumbraError::invalid_argument("min_gram must be greater than 0"));
  if (min_gram > max_gram) return fail(LumbraError::invalid_argument("min_gram must not be greater than max_gram"));
  return std::unique_ptr<Tokenizer>(std::make_unique<Ngram>(min_gram, max_gram, prefix_only));
}

std::unique_ptr<Tokenizer> length_limit_filter(std::unique_ptr<Tokenizer> inner, size_t limit) {
  return std::make_unique<LengthLimit>(std::move(inner), limit);
}
// Takes over the chain. When it is a length limit directly over the simple tokenizer, only the
// limit is carried into the new object and the old chain is destroyed on return; any other chain
// is wrapped as it is.
std::unique_ptr<Tokenizer> lowercase_filter(std::unique_ptr<Tokenizer> inner) {
  // The default chain gets its one-pass form.
  if (auto* ll = dynamic_cast<LengthLimit*>(inner.get()); ll && ll->over_simple())
    return std::make_unique<SimpleLowerLimited>(ll->limit());
  return std::make_unique<Lowercase>(std::move(inner));
}
std::unique_ptr<Tokenizer> stem_filter(std::unique_ptr<Tokenizer> inner, Language lang) {
  return std::make_unique<Stem>(std::move(inner), lang);
}

TokenizerManager::TokenizerManager() : inner_(std::make_shared<Inner>()) {}

// Builds a new, separate registry on each call, so registrations in one result don't show up in
// another.
TokenizerManager TokenizerManager::with_defaults() {
  TokenizerManager m;
  m.register_analyzer("raw", TextAnalyzer(whole_text_tokenizer()));
  m.register_analyzer("default", TextAnalyzer(lowercase_filter(length_limit_filter(simple_tokenizer(), 40))));
  // Lowering comes before stemming because Snowball stemmers expect lower-case input. The limit
  // sits innermost, so it measures the word as written, and it lets the lowercase filter take its
  // one-pass form here as well.
  m.register_analyzer("en_stem", TextAnalyzer(stem_filter(lowercase_filter(length_limit_filter(simple_tokenizer(), 40)),
                                                          Language::English)));
  m.register_analyzer("whitespace", TextAnalyzer(whitespace_tokenizer()));
  return m;
}

// A name already present gets the new analyzer. Copies handed out earlier by get are independent
// clones and keep working as before.
void TokenizerManager::register_analyzer(const std::string& name, TextAnalyzer analyzer) {
  std::unique_lock lk(inner_->mu);
  inner_->map.insert_or_assign(name, std::move(analyzer));
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  std::shared_lock lk(inner_->mu);
  auto it = inner_->map.find(name);
  if (it == inner_->map.end()) return std::nullopt;
  // Copying clones the whole chain while the shared lock is held, so the entry can't be replaced
  // midway. Callers stream on their own clone, never on the stored object, and so several can
  // fetch the same name at once.
  return it->second;
}

}  // namespace lumbra::tokenizer
