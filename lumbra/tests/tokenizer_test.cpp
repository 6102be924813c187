/*
 * Feeds short texts to tokenizers and analyzers and checks the tokens that come out, against
 * hand-written lists or against a second way to the same answer: a plain window walk, a generic
 * filter chain, or the stemmer library called directly. Tokens are read through process, advance
 * with token, advance_text or advance_texts, and where a test uses several of these they must
 * agree. Some tests restart one analyzer on text after text with token_stream, so anything left
 * over from an earlier text would show as a difference.
 */
#include <gtest/gtest.h>
#include <libstemmer.h>

#include <set>

#include "lumbra/src/tokenizer/tokenizer.h"

using namespace lumbra;
using namespace lumbra::tokenizer;

namespace {
// Builds a new manager and analyzer on each call, so no result depends on an earlier text.
std::vector<Token> run(const std::string& analyzer, const std::string& text) {
  auto a = TokenizerManager::with_defaults().get(analyzer);
  EXPECT_TRUE(a.has_value());
  std::vector<Token> out;
  a->token_stream(text).process([&](const Token& t) { out.push_back(t); });
  return out;
}
std::vector<std::string> texts(const std::vector<Token>& ts) {
  std::vector<std::string> v;
  for (auto& t : ts) v.push_back(t.text);
  return v;
}
}  // namespace

TEST(TokenizerTest, BuiltInAnalyzers) {
  struct Case {
    std::string analyzer, text;
    std::vector<std::string> want;
  };
  // The two sides of the default length limit: a word of 39 bytes passes and one of 40 is dropped,
  // so the second case yields three tokens from four words.
  const std::string w39(39, 'a'), w40(40, 'b');
  // Empty text tells the analyzers apart: raw gives one empty token, default and whitespace give
  // none. The literal before "COLE" is closed and reopened because a hex escape takes in every hex
  // digit that follows, and C is one.
  std::vector<Case> cases = {
      {"default", "Hello, World", {"hello", "world"}},
      {"default", "x " + w39 + " " + w40 + " y", {"x", w39, "y"}},
      {"default", "\xC3\x89" "COLE", {"\xC3\xA9" "cole"}},
      {"default", "abc123 x", {"abc123", "x"}},
      {"default", "", {}},
      {"default", "\xE4\xB8\xAD\xE6\x96\x87, \xE6\xB5\x8B\xE8\xAF\x95", {"\xE4\xB8\xAD\xE6\x96\x87", "\xE6\xB5\x8B\xE8\xAF\x95"}},
      {"en_stem", "running", {"run"}},
      {"raw", "", {""}},
      {"raw", "Ab C", {"Ab C"}},
      {"whitespace", "", {}},
      {"whitespace", "x\vy z", {"x\vy", "z"}},
  };
  for (auto& c : cases) EXPECT_EQ(texts(run(c.analyzer, c.text)), c.want) << c.analyzer << " on " << c.text;
}

TEST(TokenizerTest, OffsetsAndPositionsSurviveFilters) {
  auto ts = run("default", "Hello, World");
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0].offset_from, 0u);
  EXPECT_EQ(ts[0].offset_to, 5u);
  // Offsets are half-open: the comma is byte 5 and the space byte 6, so "World" runs from 7 to 12.
  EXPECT_EQ(ts[1].offset_from, 7u);
  EXPECT_EQ(ts[1].offset_to, 12u);
  EXPECT_EQ(ts[1].position, 1u);
  // A removed long word still uses its position.
  ts = run("default", "a " + std::string(40, 'z') + " b");
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[1].position, 2u);
  ts = run("default", "\xC3\x89" "COLE");
  // Offsets count bytes of the source text: the accented capital takes two and "COLE" four, which
  // makes 6 for five characters.
  EXPECT_EQ(ts[0].offset_to, 6u);
}

TEST(TokenizerTest, Ngrams) {
  // Returns the gram texts for sizes a to b in characters; with p set, just those that start at
  // the first character.
  auto grams = [](size_t a, size_t b, bool p, const std::string& text) {
    auto t = ngram_tokenizer_new(a, b, p);
    EXPECT_TRUE(t.ok());
    TextAnalyzer an(std::move(*t));
    std::vector<Token> out;
    an.token_stream(text).process([&](const Token& x) { out.push_back(x); });
    return texts(out);
  };
  // Grams come start by start, shorter before longer. The final "o" starts none, since one
  // character is below the minimum of 2.
  EXPECT_EQ(grams(2, 3, false, "hello"), (std::vector<std::string>{"he", "hel", "el", "ell", "ll", "llo", "lo"}));
  EXPECT_EQ(grams(2, 3, true, "hello"), (std::vector<std::string>{"he", "hel"}));
  EXPECT_EQ(grams(1, 4, false, "a"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(grams(2, 4, false, "a").empty());
  // Sizes are in characters, not bytes: this text has six bytes but five characters, so five
  // grams.
  EXPECT_EQ(grams(1, 1, false, "h\xC3\xA9llo").size(), 5u);
  EXPECT_EQ(ngram_tokenizer_new(0, 3, false).error().display().find("min_gram must be greater than 0") != std::string::npos, true);
  EXPECT_NE(ngram_tokenizer_new(4, 3, false).error().display().find("min_gram must not be greater than max_gram"), std::string::npos);
}

// The index reads grams as views (advance_text): on any text they are the grams advance() gives,
// and on valid UTF-8 every window of min..max characters, in order, as a plain walk finds them.
TEST(TokenizerTest, NgramViewsMatchTokens) {
  const std::vector<std::string> valid = {
      "", "a", "ab", "hello", "/home/u/Docs/report-2024.txt", "h\xC3\xA9llo w\xC3\xB6rld", "ab\xC3\xA9",
      "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95", "\xF0\x9F\x98\x80z"};
  // These are compared between the reading methods but not with windows(), which skips
  // continuation bytes when it looks for character starts and so would not count a stray one as a
  // character.
  const std::vector<std::string> malformed = {"bad\xFF\xC3x\xE4\xB8", "\x80\x80" "ab", "ab\xE4"};
  // Reference walk for valid UTF-8. at holds the byte offset of each character start, then the
  // text size, so a window of len characters from character i spans at[i] to at[i + len]. For "ab"
  // plus a two-byte letter, at is 0, 1, 2, 4, and the window i = 1, len = 2 covers bytes 1 to 4.
  auto windows = [](size_t mn, size_t mx, bool prefix, const std::string& text) {
    std::vector<size_t> at;
    for (size_t i = 0; i < text.size(); ++i)
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) at.push_back(i);
    // The closing entry gives the last character an end. For empty text it is the sole entry, so
    // the loop below yields nothing.
    at.push_back(text.size());
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < at.size() && (!prefix || i == 0); ++i)
      for (size_t len = mn; len <= mx && i + len < at.size(); ++len) out.push_back(text.substr(at[i], at[i + len] - at[i]));
    return out;
  };
  struct Shape {
    size_t mn, mx;
    bool prefix;
  };
  for (const Shape sh : {Shape{1, 4, false}, Shape{2, 4, false}, Shape{2, 3, true}, Shape{1, 1, false}, Shape{3, 3, false}}) {
    auto t = ngram_tokenizer_new(sh.mn, sh.mx, sh.prefix);
    ASSERT_TRUE(t.ok());
    // Declarators are initialised left to right, so viewed is copied from an analyzer that is
    // already complete.
    TextAnalyzer copied(std::move(*t)), viewed = copied;
    // Reads one text by tokens, by single views and by batches, expects the three to agree, and
    // returns the views so that the caller can also hold them against windows().
    auto both = [&](const std::string& text) {
      std::vector<std::string> tokens, views;
      auto& a = copied.token_stream(text);
      while (a.advance()) {
        const Token& k = a.token();
        tokens.push_back(k.text);
        EXPECT_EQ(k.position, 0u);
        // The offsets bound the gram's bytes in the text.
        if (k.offset_from <= k.offset_to && k.offset_to <= text.size())
          EXPECT_EQ(text.substr(k.offset_from, k.offset_to - k.offset_from), k.text) << "offsets on " << text;
        else
          ADD_FAILURE() << "offsets " << k.offset_from << ".." << k.offset_to << " outside " << text;
      }
      auto& b = viewed.token_stream(text);
      std::string_view v;
      // Starts at 1 so that the check for 0 in the loop proves advance_text wrote the position.
      uint64_t pos = 1;
      while (b.advance_text(v, pos)) {
        views.emplace_back(v);
        EXPECT_EQ(pos, 0u);
      }
      EXPECT_EQ(views, tokens) << sh.mn << ".." << sh.mx << (sh.prefix ? " prefix" : "") << " on " << text;
      // In batches, whose views all stay valid until the next call; a cap of 3 cuts the windows
      // of one start character apart.
      for (size_t cap : {size_t{1}, size_t{3}, size_t{32}}) {
        std::vector<std::string> batched;
        auto& c = viewed.token_stream(text);
        TokenStream::TextToken got[32];
        // A return of 0 ends the walk. With sizes 1 to 4 on "hello", a cap of 3 ends the first
        // batch after "hel", so "hell" has to open the next one.
        while (const size_t m = c.advance_texts(got, cap)) {
          EXPECT_LE(m, cap);
          for (size_t i = 0; i < m; ++i) {
            // Copied into a string now, because the next advance_texts call may invalidate the
            // view.
            batched.emplace_back(got[i].text);
            EXPECT_EQ(got[i].position, 0u);
          }
        }
        EXPECT_EQ(batched, tokens) << "batches of " << cap << " on " << text;
      }
      return views;
    };
    // The same streams restarted on each text in turn.
    for (const auto& text : valid)
      EXPECT_EQ(both(text), windows(sh.mn, sh.mx, sh.prefix, text))
          << sh.mn << ".." << sh.mx << (sh.prefix ? " prefix" : "") << " on " << text;
    for (const auto& text : malformed) both(text);
  }
  // A malformed byte is a character of its own.
  auto t = ngram_tokenizer_new(2, 2, false);
  ASSERT_TRUE(t.ok());
  TextAnalyzer an(std::move(*t));
  std::vector<std::string> got;
  auto& s = an.token_stream("a\xFF" "b");
  std::string_view v;
  uint64_t pos;
  while (s.advance_text(v, pos)) got.emplace_back(v);
  EXPECT_EQ(got, (std::vector<std::string>{"a\xFF", "\xFF" "b"}));
}

TEST(TokenizerTest, FacetPaths) {
  TextAnalyzer a(facet_tokenizer());
  std::vector<std::string> out;
  // Appended as a single char: a zero byte inside a plain literal would end the string at "a".
  std::string enc = std::string("a") + '\0' + "b";
  a.token_stream(enc).process([&](const Token& t) { out.push_back(t.text); });
  // The zero byte separates path steps, and a token is given for each prefix from the root down:
  // the empty root, "a", then the whole path.
  EXPECT_EQ(out, (std::vector<std::string>{"", "a", enc}));
  out.clear();
  a.token_stream("").process([&](const Token& t) { out.push_back(t.text); });
  EXPECT_EQ(out, (std::vector<std::string>{""}));
}

TEST(TokenizerTest, RegistryIsSharedAndReplaces) {
  TokenizerManager m = TokenizerManager::with_defaults();
  TokenizerManager copy = m;
  // Registered through the copy but looked up through m below, so this passes only if both share
  // one registry. The untouched comma and capitals in "A,B" show that the old default was
  // replaced.
  copy.register_analyzer("default", TextAnalyzer(whitespace_tokenizer()));
  auto a = m.get("default");
  std::vector<std::string> out;
  a->token_stream("A,B c").process([&](const Token& t) { out.push_back(t.text); });
  EXPECT_EQ(out, (std::vector<std::string>{"A,B", "c"}));
  EXPECT_FALSE(m.get("Default").has_value());
}

// The default chain runs as one fused stream; it must give exactly what the filter chain gives.
TEST(TokenizerTest, FusedDefaultChainMatchesFilterChain) {
  // An outer limit over an inner one keeps the generic filters (the inner limit never bites here).
  TextAnalyzer chain(lowercase_filter(length_limit_filter(length_limit_filter(simple_tokenizer(), 1'000'000), 40)));
  // Same filters with a single limit. The limit sits inside the lowercase filter, so a word's
  // length is judged before it is lowered.
  TextAnalyzer fused(lowercase_filter(length_limit_filter(simple_tokenizer(), 40)));
  auto tokens = [](TextAnalyzer& a, const std::string& text) {
    std::vector<Token> out;
    a.token_stream(text).process([&](const Token& t) { out.push_back(t); });
    return out;
  };
  // Word lengths of 15, 16 and 17 straddle a 16-byte window, and 39, 40 and 41 straddle the length
  // limit; the rest mixes scripts, cut sequences and bytes that are not UTF-8.
  std::vector<std::string> cases = {
      "",
      "Hello, WORLD-42 \xC3\x89T\xC3\x89",
      std::string(16, 'A'),
      std::string(15, 'b') + "," + std::string(17, 'C'),
      std::string(39, 'x') + " " + std::string(40, 'y') + " " + std::string(41, 'z') + " end",
      "  leading and trailing  ",
      "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95 mixed\xE4\xB8\xADtext",
      "bad \xFF\xFE bytes\xC3 cut \xE4\xB8",
      "\xC4\xB0stanbul \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91 stra\xC3\x9F" "e",
      "snake_case, dots.and/slashes 3.14 x86_64",
      "0123456789abcdefABCDEF0123456789abcdef!",
  };
  // Random texts from pieces that meet at every offset within a 16-byte window.
  const std::vector<std::string> pieces = {"a", "Z", "9", " ", ",", "_", "\xC3\x89", "\xE4\xB8\xAD", "\xFF", "\xC3",
                                           "\xE2\x80\x83", "\xF0\x9F\x98\x80", "\xC2\xB2", "Qx", "\n"};
  uint32_t seed = 12345;
  // Linear congruential generator with a fixed seed, so each run builds the same texts. Unsigned
  // arithmetic wraps by definition, and the result is taken from the higher bits, as the low ones
  // repeat quickly; it ranges from 0 to 32767.
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int c = 0; c < 400; ++c) {
    std::string t;
    const size_t n = rnd() % 120;
    for (size_t i = 0; i < n; ++i) t += pieces[rnd() % pieces.size()];
    cases.push_back(t);
  }
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const auto want = tokens(chain, text);
    const auto got = tokens(fused, text);
    // Has to stop the test on a mismatch, since the loop below indexes both vectors by the size of
    // want.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "token " << i;
    // The text-only walk gives the same texts and positions.
    auto& st = fused.token_stream(text);
    std::string_view tv;
    uint64_t pos = 0;
    // Declared outside the loop so that its final value can be checked: the assertion inside
    // catches a walk that gives too many tokens, the check after it one that ends early.
    size_t i = 0;
    for (; st.advance_text(tv, pos); ++i) {
      ASSERT_LT(i, want.size());
      EXPECT_EQ(tv, want[i].text) << "token " << i;
      EXPECT_EQ(pos, want[i].position) << "token " << i;
    }
    EXPECT_EQ(i, want.size());
  }
}

// The stemming filter remembers recent stems; every token must still be exactly the stemmer's
// answer for the lowered word, whether a word was seen before, pushed out by another or never kept.
TEST(TokenizerTest, StemsMatchTheStemmerAcrossTextsAndRepeats) {
  const std::vector<std::string> roots = {"run", "connect", "happy", "general", "nation", "argu", "sky", "die",
                                          "lie", "news", "gentle", "cafe", "na\xC3\xAFve", "stra\xC3\x9F"};
  const std::vector<std::string> tails = {"", "s", "es", "ing", "ed", "ly", "ness", "ies", "ation", "ational",
                                          "izer", "fulness", "e", "y", "al"};
  uint32_t seed = 99;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  // More distinct words than the table has slots, some too long to keep.
  std::vector<std::string> vocab;
  for (int i = 0; i < 9000; ++i) {
    std::string w;
    // The bound is drawn again on each pass, giving one to three roots: the first pass always
    // runs, the second two times in three, the third one time in three.
    for (int k = 0; k < 1 + static_cast<int>(rnd() % 3); ++k) w += roots[rnd() % roots.size()];
    w += tails[rnd() % tails.size()];
    // Capitalised and plain forms lower to the same word, so both must get the same stem. The
    // first byte is ASCII in each root.
    if (rnd() % 4 == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    // Pads about one word in fifty to between 30 and 37 bytes: a 12-byte word gets 18 plus 0 to 7
    // more. That stays below 40, where the analyzer would drop the word. The inner min keeps the
    // unsigned subtraction from wrapping.
    if (rnd() % 50 == 0) w += std::string(30 - std::min<size_t>(w.size(), 30) + rnd() % 8, 'x');
    vocab.push_back(w);
  }
  sb_stemmer* ref = sb_stemmer_new("english", "UTF_8");
  ASSERT_NE(ref, nullptr);
  // Supplies the lowered, unstemmed words from which the expected stems are computed. The two
  // stemming analyzers are separate objects, one for each way of reading.
  auto a_plain = TokenizerManager::with_defaults().get("default");
  auto a_stem = TokenizerManager::with_defaults().get("en_stem");
  auto a_view = TokenizerManager::with_defaults().get("en_stem");
  ASSERT_TRUE(a_plain && a_stem && a_view);
  std::set<std::string> seen;
  // The analyzers live across all six texts, so stems remembered from one text are met again in
  // the next.
  for (int text_no = 0; text_no < 6; ++text_no) {
    std::string text;
    // Skewed: a few words often, the rest now and then.
    for (int i = 0; i < 20000; ++i) text += vocab[rnd() % 2 ? rnd() % 40 : rnd() % vocab.size()] + (i % 7 ? " " : ", ");
    std::vector<std::string> want;
    a_plain->token_stream(text).process([&](const Token& t) {
      // The returned buffer belongs to the stemmer and is reused by its next call, so the stem is
      // copied out at once, with its length asked for separately.
      const sb_symbol* s = sb_stemmer_stem(ref, reinterpret_cast<const sb_symbol*>(t.text.data()), static_cast<int>(t.text.size()));
      want.emplace_back(reinterpret_cast<const char*>(s), static_cast<size_t>(sb_stemmer_length(ref)));
      seen.insert(t.text);
    });
    std::vector<std::string> got, got_view;
    std::vector<uint64_t> pos, pos_view;
    a_stem->token_stream(text).process([&](const Token& t) {
      got.push_back(t.text);
      pos.push_back(t.position);
    });
    TokenStream& ts = a_view->token_stream(text);
    std::string_view v;
    uint64_t p = 0;
    while (ts.advance_text(v, p)) {
      got_view.emplace_back(v);
      pos_view.push_back(p);
    }
    ASSERT_EQ(got, want) << "text " << text_no;
    ASSERT_EQ(got_view, want) << "text " << text_no;
    EXPECT_EQ(pos_view, pos);
  }
  EXPECT_GT(seen.size(), 4096u);  // more words than the table has slots
  sb_stemmer_delete(ref);
}
