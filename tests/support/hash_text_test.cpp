#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/hash.h"
#include "support/text.h"

namespace h = tessaro_lib::support::hash;
namespace tx = tessaro_lib::support::text;

static std::string seq(std::size_t n) {
  std::string s;
  for (std::size_t k = 0; k < n; ++k) s += static_cast<char>(k);
  return s;
}

TEST(Hash, SipHashPublishedVectors) {
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  // SipHash-2-4 vectors of the reference paper (key 00..0f, message 00..n-1).
  EXPECT_EQ(h::sip24(k0, k1, seq(0)), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(h::sip24(k0, k1, seq(1)), 0x74f839c593dc67fdull);
  EXPECT_EQ(h::sip24(k0, k1, seq(2)), 0x0d6c8009d9a94f5aull);
  EXPECT_EQ(h::sip24(k0, k1, seq(3)), 0x85676696d7fb7e2dull);
  EXPECT_EQ(h::sip24(k0, k1, seq(15)), 0xa129ca6149be45e5ull);
  // SipHash-1-3, same key, empty message.
  EXPECT_EQ(h::sip13(k0, k1, seq(0)), 0xabac0158050fc4dcull);
  // The zero-key form differs from the keyed one and is stable.
  EXPECT_EQ(h::sip13("abc"), h::siphash(1, 3, 0, 0, "abc"));
  EXPECT_NE(h::sip13("abc"), h::sip13(k0, k1, "abc"));
  EXPECT_EQ(h::hex_u64(0xabcull), "0000000000000abc");
}

TEST(Hash, Murmur2AndFnv) {
  struct C {
    const char* in;
    std::uint32_t seeded, zero;
  };
  const C cases[] = {{"", 0xd883a4e0, 0x0},        {"a", 0x1b292f1d, 0x92685f5e},
                     {"ab", 0x91eaec4a, 0x1aa14063}, {"abc", 0x7b292b52, 0x13577c9b},
                     {"abcd", 0x9a4a761a, 0x26873021}, {"hello world", 0x6c171617, 0x44a81419},
                     {"词项", 0xe5162490, 0x1e78d8bc}};
  for (const C& c : cases) {
    EXPECT_EQ(h::murmur2_32(c.in, 0xC13F64AF), c.seeded) << c.in;
    EXPECT_EQ(h::murmur2_32(c.in, 0), c.zero) << c.in;
  }
  EXPECT_EQ(h::fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(h::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(h::fnv1a64("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(h::fnv1a64_mix(h::kFnvOffset64, 'a'), h::fnv1a64("a"));
}

TEST(Hash, DigestsAndHex) {
  EXPECT_EQ(h::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(h::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(h::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(h::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(h::to_hex(h::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  h::Digest d(h::Digest::Kind::Sha256);
  d.update("a");
  d.update("bc");
  EXPECT_EQ(d.finish_hex(), h::sha256_hex("abc"));
  d.update("abc");  // reusable after finish
  EXPECT_EQ(d.finish_hex(), h::sha256_hex("abc"));
  EXPECT_EQ(h::from_hex("00fFa1"), std::string("\x00\xff\xa1", 3));
  EXPECT_EQ(h::from_hex("abc"), std::nullopt);
  EXPECT_EQ(h::from_hex("zz"), std::nullopt);
}

// Each thread hashes with a context of its own: threads hashing at once get every digest right.
TEST(Hash, DigestsOfThreadsHashingAtOnce) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k)
        if (h::sha256_hex("abc") != abc || h::md5_hex("abc") != "900150983cd24fb0d6963f7d28e17f72") ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Text, Utf8ValidationAndLossyRepair) {
  struct C {
    std::string in, out;
  };
  const C cases[] = {
      {"plain é 中", "plain é 中"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},                    // truncated 3-byte sequence: one replacement
      {"\xE4\xB8x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
  };
  for (const C& c : cases) {
    EXPECT_EQ(tx::utf8_lossy(c.in), c.out);
    EXPECT_EQ(tx::is_valid_utf8(c.in), c.in == c.out);
  }
  std::string s = "ab中c";  // 中 is bytes 2..4
  EXPECT_EQ(tx::floor_char_boundary(s, 3), 2u);
  EXPECT_EQ(tx::floor_char_boundary(s, 5), 5u);
  EXPECT_EQ(tx::floor_char_boundary(s, 99), s.size());
  EXPECT_EQ(tx::truncate_utf8(s, 4), "ab");
  EXPECT_EQ(tx::char_count(s), 4u);
}

TEST(Text, UnicodeWhiteSpaceTrim) {
  struct C {
    const char* in;
    const char* both;
    const char* start;
  };
  const C cases[] = {
      {" \t\u3000a b\u00a0\u2029", "a b", "a b\u00a0\u2029"},
      {"\u200b x", "\u200b x", "\u200b x"},  // zero-width space is not White_Space
      {"\x85" "a\x85", "\x85" "a\x85", "\x85" "a\x85"},  // a lone byte 0x85 is malformed, not U+0085
      {"\u0085a", "a", "a"},
      {" \t ", "", ""},
      {"", "", ""},
  };
  for (const C& c : cases) {
    EXPECT_EQ(tx::trim(c.in), c.both) << c.in;
    EXPECT_EQ(tx::trim_start(c.in), c.start) << c.in;
  }
  std::size_t i = 0;
  EXPECT_EQ(tx::next_char("\xE4\xB8x", i), U'\uFFFD');
  EXPECT_EQ(i, 1u);
}

TEST(Text, LowerCasedAndComposed) {
  const std::pair<std::string, std::string> cases[] = {
      {"Cafe\u0301 MENU.txt", "caf\u00E9 menu.txt"},    // the accent after its letter
      {"CAF\u00C9", "caf\u00E9"},                      // already composed
      {"\u1112\u1161\u11AB", "\uD55C"},                // Hangul jamo to its syllable
      {"A\u030A\u0301", "\u01FB"},                     // two marks compose in turn
      {"\u212B", "\u00E5"},                             // the angstrom sign is its letter
      {"plain/ASCII.TXT", "plain/ascii.txt"},
      {"bad \xFF byte E\u0301", "bad \uFFFD byte \u00E9"},
      {"ＲＥＡＤＭＥ２０２４.txt", "readme2024.txt"},  // full-width letters and digits are the ASCII ones
      {"Ｅｘｃｅｌ表，第３期", "excel表，第3期"},        // full-width punctuation stays
      {"ﾃﾞｰﾀ.csv", "データ.csv"},                    // half-width katakana is the full-width
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(tx::to_lower_composed(in), want) << in;
    std::string out = "X";
    tx::append_lower_composed(out, in);
    EXPECT_EQ(out, "X" + want) << in;
  }
  EXPECT_EQ(tx::composed("Re\u0301sume\u0301"), "R\u00E9sum\u00E9");
  EXPECT_EQ(tx::composed("Caf\u00E9 \u4E2D\u6587"), "Caf\u00E9 \u4E2D\u6587");
  EXPECT_EQ(tx::composed("ASCII"), "ASCII");
  EXPECT_EQ(tx::composed(""), "");
}

// Characters of another width fold: full-width digits and Latin letters to ASCII, half-width
// katakana to full-width, a voiced mark with its kana; every other byte, a cut or damaged
// sequence among them, stays as it stands.
TEST(Text, CharactersOfAnotherWidthFold) {
  const std::pair<std::string, std::string> cases[] = {
      {"２０２４年", "2024年"},
      {"ＡＢＣｘｙｚ０９", "ABCxyz09"},
      {"ｶﾀｶﾅのﾃﾞｰﾀ｡", "カタカナのデータ。"},
      {"ﾊﾟｿｺﾝ ｳﾞｧ", "パソコン ヴァ"},        // the semi-voiced mark, and ｳﾞ (ヴ)
      {"ｱﾞ ﾞ", "ア゛ ゛"},                 // a mark that composes with nothing stays a mark
      {"：；＠［｀｛～　，", "：；＠［｀｛～　，"},  // U+FF1A, FF1B, FF20, FF3B, FF40, FF5B, FF5E, U+3000, FF0C
      {"カタカナ plain ascii", "カタカナ plain ascii"},
      {"cut \xEF\xBD", "cut \xEF\xBD"},
      {"bad \xEF\xBC\x41 tail", "bad \xEF\xBC\x41 tail"},
      {"\xEF\xBC\x90\xEF", "0\xEF"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(tx::width_variants_folded(in), want) << in;
    EXPECT_EQ(tx::has_width_variants(in), in != want) << in;
  }
}

TEST(Text, CaseMapping) {
  EXPECT_EQ(tx::to_lower("ÀBC Straße İ"), "àbc straße i̇");
  EXPECT_EQ(tx::to_upper("straße"), "STRASSE");
  EXPECT_EQ(tx::fold_case("Straße ΣΑΣ"), "strasse σασ");
  EXPECT_EQ(tx::ascii_lower("ÀBC.TXT"), "Àbc.txt");
  // Every byte value around the upper-case range, at every offset of an eight-byte step, and a
  // text that turns out not to be plain ASCII after a step or more: lowered as a whole by ICU,
  // after what `out` held.
  for (std::size_t at = 0; at < 17; ++at)
    for (int b = 0x20; b < 0x80; ++b) {
      std::string in(17, 'Q'), want(17, 'q');
      in[at] = static_cast<char>(b);
      want[at] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      std::string out = "X";
      tx::append_lower(out, in);
      ASSERT_EQ(out, "X" + want) << at << " " << b;
    }
  const std::pair<std::string, std::string> mixed[] = {
      {"ABCDEFGHIJKLMNOP\xC3\x80", "abcdefghijklmnop\xC3\xA0"},
      {"ABCDEFGH\xC3\x80Z", "abcdefgh\xC3\xA0z"},
      {"\xC3\x80" "ABCDEFGHIJ", "\xC3\xA0" "abcdefghij"},
      {"ABCDEFGHI\xFF", "abcdefghi\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : mixed) {
    std::string out = "X";
    tx::append_lower(out, in);
    EXPECT_EQ(out, "X" + want) << in;
  }
}

// Character by character, a text lowers as it lowers whole: a capital sigma by its neighbours
// (final before a space, a sign or the end, not before a letter, past the marks and apostrophes
// case mapping passes over), the longer forms, and the scripts without case copied.
TEST(Text, LowerCasedOneCharacterAtATimeAsWhole) {
  const std::string cases[] = {
      "\u039F\u0394\u039F\u03A3 \u039F\u0394\u039F\u03A3.",  // before a space and a sign
      "\u03A3",                                              // alone: no letter before it
      "\u0391\u03A3\u0391",                                  // a letter after it
      "\u0391\u03A3\u0301",                                  // a mark after it, then the end
      "\u0391\u0301\u03A3 x",                                // a mark between the letter and it
      "\u0391\u03A3'\u0391 \u0391\u03A3'",                   // an apostrophe passed over
      "A\u03A3 9\u03A3 \u03A3A",                             // a Latin letter, a digit before
      "\u0130stanbul \u0406\u0416 \uFF21\uFF22 \u0100\u1E9E",  // longer forms, Cyrillic, full-width
      "\u4E2D\u6587 \u3042\u30A2 \uD55C\uAE00 \U0001F600 \uA640\uA7B0",  // no case; case after U+A000
      "plain ASCII Text 123",
  };
  for (const auto& in : cases) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) tx::append_lower_at(in, i, out);
    EXPECT_EQ(out, tx::to_lower(in)) << in;
  }
  // A byte that starts no character is one replacement character, as next_char reads it.
  std::string out;
  const std::string bad = "A\xE4\xB8Z\xFF";
  for (std::size_t i = 0; i < bad.size();) tx::append_lower_at(bad, i, out);
  EXPECT_EQ(out, "a\uFFFD\uFFFDz\uFFFD");
}
