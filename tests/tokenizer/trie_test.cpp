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

std::vector<trie::TrieMatch> walk(const trie::TrieBytes& b, std::string_view text) {
  return trie::longest_matches(text, b.span(), b.size() - trie::kRootSize);
}

}  // namespace

TEST(TrieWalk, LongestMatchesDoNotOverlapAndSkipUnknownCharacters) {
  auto b = compile({{"中国", 100}, {"中国人民", 5}, {"人口", 7}, {"ab", 3}, {"b", 9}});
  ASSERT_TRUE(trie::validate_archived_root(b.span()));
  EXPECT_EQ(walk(b, "中国人口"), (std::vector<trie::TrieMatch>{{"中国", 0, 2, 100}, {"人口", 2, 4, 7}}));
  EXPECT_EQ(walk(b, "中国人民x"), (std::vector<trie::TrieMatch>{{"中国人民", 0, 4, 5}}));
  EXPECT_EQ(walk(b, "ab"), (std::vector<trie::TrieMatch>{{"ab", 0, 2, 3}}));
  EXPECT_EQ(walk(b, "xyz"), std::vector<trie::TrieMatch>{});
  EXPECT_EQ(walk(b, ""), std::vector<trie::TrieMatch>{});
  trie::TrieView v(b.span());
  EXPECT_EQ(v.word_count(), 5u);
  EXPECT_EQ(v.total_freq(), 124u);
}

TEST(TrieWalk, EndFlagWithoutWordClearsTheShorterMatch) {
  auto b = compile({{"a", 1}, {"abc", 1}});
  trie::TrieView v(b.span());
  const auto a = v.find_child(v.root_node(), U'a');
  const auto ab = v.find_child(a, U'b');
  ASSERT_LT(ab, v.node_count());
  auto* p = b.data() + vx_test::node_offset(b, ab);
  p[8] = 1;   // a word ends here...
  p[12] = 0;  // ...but none is stored
  ASSERT_TRUE(trie::validate_archived_root(b.span()));
  EXPECT_EQ(walk(b, "abx"), std::vector<trie::TrieMatch>{});
  EXPECT_EQ(walk(b, "abc"), (std::vector<trie::TrieMatch>{{"abc", 0, 3, 1}}));
}

TEST(TrieWalk, ChildIndexOutOfRangeStopsTheWalk) {
  auto b = compile({{"ab", 1}, {"b", 2}});
  trie::TrieView v(b.span());
  const auto a = v.find_child(v.root_node(), U'a');
  // Point a's only child past the node array: child indexes are not validated, the walk stops.
  const auto* n = b.data() + vx_test::node_offset(b, a);
  const std::size_t child_entry = vx_test::node_offset(b, a) + std::size_t(static_cast<std::int32_t>(vx_test::rd32(n)));
  const std::uint32_t bad = 999999;
  std::memcpy(b.data() + child_entry + 4, &bad, 4);
  ASSERT_TRUE(trie::validate_archived_root(b.span()));
  EXPECT_EQ(walk(b, "ab"), (std::vector<trie::TrieMatch>{{"b", 1, 2, 2}}));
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
  auto patched = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    auto b = trie::TrieBytes::copy_of(good.span());
    std::memcpy(b.data() + at, bytes.data(), bytes.size());
    return b;
  };
  const std::uint32_t node_arr_rel = vx_test::rd32(good.data() + root);
  const std::vector<Case> cases = {
      {"shorter than the root", [&] { return trie::TrieBytes::copy_of(good.span().first(71)); }},
      {"length not a multiple of 8", [&] {
         std::vector<std::uint8_t> v(good.data(), good.data() + good.size());
         v.insert(v.begin(), {0, 0, 0, 0});
         return trie::TrieBytes::copy_of(v);
       }},
      {"node array after the root", [&] { return patched(root, {8, 0, 0, 0}); }},
      {"node array pointer before the buffer", [&] { return patched(root, {0, 0, 0, 0x80}); }},
      {"node count past the buffer", [&] { return patched(root + 4, {0xFF, 0xFF, 0xFF, 0x0F}); }},
      {"misaligned node array", [&] {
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
    for (int k = 0; k < 3; ++k) b.data()[rng() % b.size()] ^= std::uint8_t(1u << (rng() % 8));
    if (!trie::validate_archived_root(b.span())) {
      ++rejected;
      continue;
    }
    // Whatever validates must walk safely (the sanitizer builds check the reads).
    (void)trie::longest_matches("中华人民共和国 abcdefghijk x", b.span(), b.size() - 72);
  }
  EXPECT_GT(rejected, 0);
}

TEST(TrieLoad, FileStatesAndResidency) {
  const fs::path dir = fs::temp_directory_path() / ("vx_trie_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const char* name, std::span<const std::uint8_t> bytes) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return dir / name;
  };
  const auto good = compile({{"蓝天", 5}});
  EXPECT_FALSE(trie::load_trie(dir / "missing.bin").valid);
  EXPECT_FALSE(trie::load_trie(write("cut.bin", good.span().first(100))).valid);
  auto load = trie::load_trie(write("good.bin", good.span()));
  ASSERT_TRUE(load.valid);
  ASSERT_TRUE(load.bytes);

  const bool before = tok::is_trie_resident();  // false in a fresh process
  tok::lock_resident_trie(trie::TrieBytes::copy_of(good.span().first(96)));  // dropped
  EXPECT_EQ(tok::is_trie_resident(), before);
  tok::lock_resident_trie(std::move(*load.bytes));
  EXPECT_TRUE(tok::is_trie_resident());
  tok::lock_resident_trie(trie::TrieBytes::copy_of(good.span().first(96)));  // keeps the resident one
  std::vector<trie::TrieMatch> seen;
  EXPECT_TRUE(tok::with_resident_trie([&](auto buf, std::size_t root) { seen = trie::longest_matches("蓝天", buf, root); }));
  EXPECT_EQ(seen.size(), 1u);
  fs::remove_all(dir);
}

TEST(TrieBootstrap, ProjectRootIsAtMostThreeParentsUp) {
  EXPECT_EQ(tok::project_root("/r/a/b/c"), fs::path("/r"));
  EXPECT_EQ(tok::project_root("/a/b"), fs::path("/"));
  EXPECT_EQ(tok::project_root(""), fs::path("."));
}
