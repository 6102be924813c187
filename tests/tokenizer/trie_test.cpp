/*
 * Compiles small word lists into byte buffers, then validates, walks and damages them. The root
 * record occupies the last 72 bytes, and the tests reach nodes and child entries from it through
 * relative offsets, so a change of that layout breaks the patching code here. A buffer has to pass
 * validate_archived_root before it is walked, but validation leaves child indexes unchecked, and
 * the walk itself must stop on a bad one. The last tests load tries from files and swap the
 * resident trie, which is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "fixture.h"
#include "scanner/tokenizer/tokenizer.h"
#include "scanner/trie_cache.h"

namespace fs = std::filesystem;
namespace trie = tessaro_lib::scanner::trie_cache;
namespace tok = tessaro_lib::scanner::tokenizer;
using vx_test::compile;

namespace {

// The walk with the root's children read for the text alone, checked against the walk with all of
// them read once before, as the resident trie keeps them.
std::vector<trie::TrieMatch> walk(const trie::TrieBytes& b, std::string_view text) {
  auto own = trie::longest_matches(text, b.span(), b.size() - trie::kRootSize);
  // Built from this buffer on each call, so bytes that a test has patched are seen by both walks.
  const trie::RootChildren kept{trie::TrieView(b.span())};
  EXPECT_EQ(trie::longest_matches(text, b.span(), b.size() - trie::kRootSize, &kept), own) << text;
  return own;
}

}  // namespace

TEST(TrieWalk, LongestMatchesDoNotOverlapAndSkipUnknownCharacters) {
  auto b = compile({{"中国", 100}, {"中国人民", 5}, {"人口", 7}, {"ab", 3}, {"b", 9}});
  ASSERT_TRUE(trie::validate_archived_root(b.span()));
  // Start and end count characters, not bytes, and the end is exclusive. The walk goes on to 中国人
  // in the hope of 中国人民, fails at 口, falls back to 中国 and resumes at 2, where it finds 人口.
  EXPECT_EQ(walk(b, "中国人口"), (std::vector<trie::TrieMatch>{{"中国", 0, 2, 100}, {"人口", 2, 4, 7}}));
  EXPECT_EQ(walk(b, "中国人民x"), (std::vector<trie::TrieMatch>{{"中国人民", 0, 4, 5}}));
  // Length decides, not frequency: "b" has 9 against 3 but lies inside the longer match and is not
  // reported.
  EXPECT_EQ(walk(b, "ab"), (std::vector<trie::TrieMatch>{{"ab", 0, 2, 3}}));
  EXPECT_EQ(walk(b, "xyz"), std::vector<trie::TrieMatch>{});
  EXPECT_EQ(walk(b, ""), std::vector<trie::TrieMatch>{});
  trie::TrieView v(b.span());
  EXPECT_EQ(v.word_count(), 5u);
  // The sum of the five frequencies: 100 + 5 + 7 + 3 + 9.
  EXPECT_EQ(v.total_freq(), 124u);
}

TEST(TrieWalk, EndFlagWithoutWordClearsTheShorterMatch) {
  auto b = compile({{"a", 1}, {"abc", 1}});
  trie::TrieView v(b.span());
  const auto a = v.find_child(v.root_node(), U'a');
  const auto ab = v.find_child(a, U'b');
  // find_child reports a missing child by an index that is not below node_count; without this
  // check the patch below could write outside the buffer.
  ASSERT_LT(ab, v.node_count());
  auto* p = b.data() + vx_test::node_offset(b, ab);
  p[8] = 1;   // a word ends here...
  p[12] = 0;  // ...but none is stored
  ASSERT_TRUE(trie::validate_archived_root(b.span()));
  // "a" matches first, then the wordless end at "ab" drops it, and "x" leads nowhere. The walk
  // does not return to "a", and "b" starts no word.
  EXPECT_EQ(walk(b, "abx"), std::vector<trie::TrieMatch>{});
  // The damaged node is only passed through: the valid end at "c" sets the match again.
  EXPECT_EQ(walk(b, "abc"), (std::vector<trie::TrieMatch>{{"abc", 0, 3, 1}}));
}

TEST(TrieWalk, ChildIndexOutOfRangeStopsTheWalk) {
  auto b = compile({{"ab", 1}, {"b", 2}});
  trie::TrieView v(b.span());
  const auto a = v.find_child(v.root_node(), U'a');
  // Point a's only child past the node array: child indexes are not validated, the walk stops.
  const auto* n = b.data() + vx_test::node_offset(b, a);
  // A node begins with the signed distance from itself to its child entries. A negative distance
  // wraps when converted to size_t, and the addition wraps back to the right offset.
  const std::size_t child_entry = vx_test::node_offset(b, a) + std::size_t(static_cast<std::int32_t>(vx_test::rd32(n)));
  const std::uint32_t bad = 999999;
  // A child entry holds the character in its first four bytes and the node index in the next four.
  std::memcpy(b.data() + child_entry + 4, &bad, 4);
  ASSERT_TRUE(trie::validate_archived_root(b.span()));
  // "a" alone is no word, so the broken step leaves nothing at 0; the walk starts again at 1 and
  // finds "b".
  EXPECT_EQ(walk(b, "ab"), (std::vector<trie::TrieMatch>{{"b", 1, 2, 2}}));
}

// The greedy walk taking every step, the root's included, through find_child.
std::vector<trie::TrieMatch> walk_child_by_child(const trie::TrieBytes& b, const std::u32string& chars) {
  // The plain reference for the comparisons below. It keeps to the rules of the real walk: the
  // longest end wins, an end without a word clears the match, and an index out of range ends the
  // attempt.
  const trie::TrieView v(b.span());
  std::vector<trie::TrieMatch> out;
  // The loop header has no increment: the body moves s either to the end of the match, which is at
  // least s + 1, or by one character.
  for (std::size_t s = 0; s < chars.size();) {
    std::uint32_t node = v.root_node();
    std::optional<trie::TrieMatch> best;
    for (std::size_t k = s; k < chars.size(); ++k) {
      node = v.find_child(node, chars[k]);
      if (node >= v.node_count()) break;
      if (v.is_end(node)) {
        if (auto w = v.word(node)) best = trie::TrieMatch{std::string(*w), s, k + 1, v.freq(node)};
        else best.reset();
      }
    }
    if (best) s = best->end, out.push_back(*best);
    else ++s;
  }
  return out;
}

// Encodes at most three bytes, enough for characters up to U+FFFF; a higher one would come out
// wrong. U+4E2D, for example, becomes E4 B8 AD.
std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Many first characters, some equal modulo 64 ('a', '!', U+4E21, U+4E61) and some absent from the
// dictionary, repeated in one text: the walk from the root finds what a child-by-child walk finds.
TEST(TrieWalk, ManyFirstCharactersMatchAsAChildByChildWalk) {
  const std::u32string alphabet = U"a!b\u4e21\u4e61\u4e2dxyz\u56fd\u4eba9Q";
  std::vector<trie::DictEntry> words;
  // The seed is fixed and the generator's sequence is defined by the standard, so a failure comes
  // back on each run.
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    std::u32string w;
    // Draws from the first ten characters only, so "9" and "Q" begin no word, and U+4EBA begins
    // one only through the loop further down. A word can be drawn twice; that does no harm, since
    // both walks read the same compiled buffer.
    for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) w += alphabet[rng() % (alphabet.size() - 3)];
    words.push_back({utf8(w), static_cast<std::uint32_t>(1 + rng() % 50)});
  }
  // Adds 2000 first characters, U+4E00 to U+55CF, each followed by U+5B57, which makes the root's
  // child list long.
  for (char32_t c = 0x4E00; c < 0x4E00 + 2000; ++c) words.push_back({utf8(std::u32string(1, c) + U"\u5b57"), 1});
  const auto b = compile(words);
  ASSERT_TRUE(trie::validate_archived_root(b.span()));
  for (int t = 0; t < 400; ++t) {
    std::u32string text;
    for (int n = static_cast<int>(rng() % 24); n > 0; --n) text += alphabet[rng() % alphabet.size()];
    // U+4E01 is not in the alphabet, so this ending makes every fifth text use a word from the
    // long range.
    if (t % 5 == 0) text += U"\u4e01\u5b57";
    SCOPED_TRACE(utf8(text));
    EXPECT_EQ(walk(b, utf8(text)), walk_child_by_child(b, text));
  }
}

// A root child pointing past the node array ends the walk there, as deeper ones do.
TEST(TrieWalk, RootChildIndexOutOfRangeSkipsItsCharacter) {
  auto b = compile({{"ab", 1}, {"b", 2}});
  trie::TrieView v(b.span());
  const auto* root = b.data() + vx_test::node_offset(b, v.root_node());
  const std::size_t entries = vx_test::node_offset(b, v.root_node()) + std::size_t(static_cast<std::int32_t>(vx_test::rd32(root)));
  const std::uint32_t bad = 999999;
  // Searches for the entry by its character, so the test does not rely on the order in which
  // children are stored.
  for (std::uint32_t k = 0; k < v.child_count(v.root_node()); ++k)
    if (v.child(v.root_node(), k).first == U'a') std::memcpy(b.data() + entries + k * trie::kChildSize + 4, &bad, 4);
  ASSERT_TRUE(trie::validate_archived_root(b.span()));
  // Both "a" positions are skipped one character at a time, and the intact entry for "b" still
  // matches after each.
  EXPECT_EQ(walk(b, "abab"), (std::vector<trie::TrieMatch>{{"b", 1, 2, 2}, {"b", 3, 4, 2}}));
}

// Two root children of one character: the first in stored order is the one taken, as find_child
// takes it.
TEST(TrieWalk, RepeatedRootCharacterTakesItsFirstChild) {
  auto b = compile({{"ab", 1}, {"b", 2}, {"bc", 3}});
  trie::TrieView v(b.span());
  const auto* root = b.data() + vx_test::node_offset(b, v.root_node());
  const std::size_t entries = vx_test::node_offset(b, v.root_node()) + std::size_t(static_cast<std::int32_t>(vx_test::rd32(root)));
  // Renames the entry for "a" to "b", written as a four-byte little-endian character. One "b"
  // entry now leads to the node that continues to "ab", the other to the node of "b" and "bc", and
  // no entry is left for "a".
  for (std::uint32_t k = 0; k < v.child_count(v.root_node()); ++k)
    if (v.child(v.root_node(), k).first == U'a') std::memcpy(b.data() + entries + k * trie::kChildSize, "b\0\0\0", 4);
  ASSERT_TRUE(trie::validate_archived_root(b.span()));
  // The expected result comes from the reference walk, so it holds whichever of the two entries is
  // stored first.
  for (const char32_t* text : {U"bb", U"bcab", U"abc"})
    EXPECT_EQ(walk(b, utf8(text)), walk_child_by_child(b, text)) << utf8(text);
}

TEST(TrieValidation, DamagedBuffersFail) {
  const auto good = compile({{"中国", 3}, {"中华人民共和国", 9}, {"x", 1}});
  ASSERT_TRUE(trie::validate_archived_root(good.span()));
  trie::TrieView v(good.span());
  const auto zhong = v.find_child(v.root_node(), U'中');
  const std::size_t root = good.size() - 72;
  struct Case {
    const char* name;
    std::function<trie::TrieBytes()> make;
  };
  // Each patch goes into a fresh copy, so a case carries its own damage alone and good stays
  // intact for the next.
  auto patched = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    auto b = trie::TrieBytes::copy_of(good.span());
    std::memcpy(b.data() + at, bytes.data(), bytes.size());
    return b;
  };
  const std::uint32_t node_arr_rel = vx_test::rd32(good.data() + root);
  // Offsets from root address the root record: the node array distance at 0, the node count at 4,
  // an option tag at 16. The count 0x0FFFFFFF at 32 bytes a node comes to almost 8 GiB, so a size
  // computed in 32 bits would overflow. Flags and tags may be 0 or 1 only, which is why 2 must
  // fail.
  const std::vector<Case> cases = {
      {"shorter than the root", [&] { return trie::TrieBytes::copy_of(good.span().first(71)); }},
      {"length not a multiple of 8", [&] {
         std::vector<std::uint8_t> v(good.data(), good.data() + good.size());
         // Four bytes in front leave the root as the last 72 bytes and the relative distance to
         // the node array unchanged, while the length stops being a multiple of 8.
         v.insert(v.begin(), {0, 0, 0, 0});
         return trie::TrieBytes::copy_of(v);
       }},
      {"node array after the root", [&] { return patched(root, {8, 0, 0, 0}); }},
      {"node array pointer before the buffer", [&] { return patched(root, {0, 0, 0, 0x80}); }},
      {"node count past the buffer", [&] { return patched(root + 4, {0xFF, 0xFF, 0xFF, 0x0F}); }},
      {"misaligned node array", [&] {
         // One byte further puts the start of the array off its alignment; the sum is then split
         // into little-endian bytes for the patch.
         const std::uint32_t r = node_arr_rel + 1;
         return patched(root, {std::uint8_t(r), std::uint8_t(r >> 8), std::uint8_t(r >> 16), std::uint8_t(r >> 24)});
       }},
      {"end flag 2", [&] { return patched(vx_test::node_offset(good, zhong) + 8, {2}); }},
      {"word tag 2", [&] { return patched(vx_test::node_offset(good, zhong) + 12, {2}); }},
      {"frequency tag 2", [&] { return patched(vx_test::node_offset(good, zhong) + 24, {2}); }},
      {"root option tag 2", [&] { return patched(root + 16, {2}); }},
      {"out-of-line string of 8 bytes", [&] { return patched(root + 56, {0x88, 0, 0, 0, 0, 0, 0, 0}); }},
      {"invalid UTF-8 inline", [&] { return patched(root + 64, {0xC3, 0x28, 0xFF}); }},
      {"surrogate child character", [&] {
         const std::size_t at = vx_test::node_offset(good, v.root_node());
         const std::size_t entry = at + std::size_t(static_cast<std::int32_t>(vx_test::rd32(good.data() + at)));
         // Little-endian U+D800, the first surrogate, which is not a valid character value.
         return patched(entry, {0x00, 0xD8, 0, 0});
       }},
  };
  for (const auto& c : cases) {
    auto b = c.make();
    EXPECT_FALSE(trie::validate_archived_root(b.span())) << c.name;
  }
}

TEST(TrieValidation, BitFlipsNeverReadOutsideTheBuffer) {
  const auto good = compile({{"中国", 3}, {"中华人民共和国", 9}, {"abcdefghijk", 1}, {"x", 1}});
  std::mt19937 rng(7);
  int rejected = 0;
  for (int i = 0; i < 3000; ++i) {
    auto b = trie::TrieBytes::copy_of(good.span());
    // Flips three random bits; two of them can hit the same bit and cancel out, so a copy may
    // carry less damage than that.
    for (int k = 0; k < 3; ++k) b.data()[rng() % b.size()] ^= std::uint8_t(1u << (rng() % 8));
    // Only a buffer that passes may be walked, so rejected ones are counted and skipped.
    if (!trie::validate_archived_root(b.span())) {
      ++rejected;
      continue;
    }
    // Whatever validates must walk safely (the sanitizer builds check the reads).
    (void)trie::longest_matches("中华人民共和国 abcdefghijk x", b.span(), b.size() - 72);
  }
  // Guards against a validator that accepts everything, which would let the loop pass without
  // rejecting a single copy.
  EXPECT_GT(rejected, 0);
}

TEST(TrieLoad, FileStatesAndResidency) {
  // The process id keeps test processes that run at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("vx_trie_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const char* name, std::span<const std::uint8_t> bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is handed to load_trie.
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return dir / name;
  };
  const auto good = compile({{"蓝天", 5}});
  EXPECT_FALSE(trie::load_trie(dir / "missing.bin").valid);
  EXPECT_FALSE(trie::load_trie(write("cut.bin", good.span().first(100))).valid);
  auto load = trie::load_trie(write("good.bin", good.span()));
  ASSERT_TRUE(load.valid);
  ASSERT_TRUE(load.bytes);

  // Other tests in the same process may already have locked a trie, so the state is remembered and
  // not assumed to be false.
  const bool before = tok::is_trie_resident();  // false in a fresh process
  // 96 bytes is a multiple of 8 and more than the 72 of a root, so the length alone does not give
  // the damage away.
  tok::lock_resident_trie(trie::TrieBytes::copy_of(good.span().first(96)));  // dropped
  EXPECT_EQ(tok::is_trie_resident(), before);
  tok::lock_resident_trie(std::move(*load.bytes));
  EXPECT_TRUE(tok::is_trie_resident());
  tok::lock_resident_trie(trie::TrieBytes::copy_of(good.span().first(96)));  // keeps the resident one
  EXPECT_EQ(tok::resident_longest_matches("蓝天").size(), 1u);
  // Another resident trie brings its own root children.
  tok::lock_resident_trie(compile({{"白云", 3}}));
  // Had the root children of the former trie been kept, the lookup of 白 would fail; 蓝天 is now
  // skipped as unknown, and 白云 is found at characters 2 to 4.
  EXPECT_EQ(tok::resident_longest_matches("蓝天白云"), (std::vector<trie::TrieMatch>{{"白云", 2, 4, 3}}));
  fs::remove_all(dir);
}

TEST(TrieBootstrap, ProjectRootIsAtMostThreeParentsUp) {
  // Three steps up: /r/a/b, /r/a, /r. The next case reaches "/" after two steps and stays there,
  // and an empty path gives ".".
  EXPECT_EQ(tok::project_root("/r/a/b/c"), fs::path("/r"));
  EXPECT_EQ(tok::project_root("/a/b"), fs::path("/"));
  EXPECT_EQ(tok::project_root(""), fs::path("."));
}
