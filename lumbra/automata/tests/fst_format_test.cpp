// Byte layout of the transducer: framing, node kinds and the builder's sharing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumbra/automata/build.h"
#include "lumbra/automata/fst.h"
#include "lumbra/automata/pack.h"
#include "lumbra/base/binary.h"

using namespace lumbra::automata;
using lumbra::VecWriter;
using lumbra::load_u64_le;
using lumbra::put_u64_le;

namespace {

std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> build(const std::vector<std::pair<std::string, uint64_t>>& kv) {
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> items;
  for (auto& [k, v] : kv) items.emplace_back(B(k), v);
  auto r = build_fst(items);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return *r;
}

Fst open_vec(std::vector<uint8_t> bytes) {
  auto f = Fst::from_vec(std::move(bytes));
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message());
  return std::move(f).value();
}

uint64_t u64_at(const std::vector<uint8_t>& b, size_t off) { return load_u64_le(b.data() + off); }

std::vector<uint8_t> header_and_footer(uint64_t version, uint64_t count, uint64_t root, size_t nodes = 0) {
  std::vector<uint8_t> b;
  put_u64_le(b, version);
  put_u64_le(b, 0);
  b.resize(b.size() + nodes, 0);
  put_u64_le(b, count);
  put_u64_le(b, root);
  return b;
}

}  // namespace

TEST(FstFormat, PackSize) {
  EXPECT_EQ(pack_size(0), 1);
  EXPECT_EQ(pack_size(255), 1);
  EXPECT_EQ(pack_size(256), 2);
  EXPECT_EQ(pack_size(UINT64_MAX), 8);
  EXPECT_EQ(pack_size(1ULL << 56), 8);
  EXPECT_EQ(pack_size((1ULL << 56) - 1), 7);
}

TEST(FstFormat, NoKeyIsThirtyFiveBytes) {
  auto b = build({});
  ASSERT_EQ(b.size(), 35u);
  EXPECT_EQ(u64_at(b, 0), 2u);
  EXPECT_EQ(u64_at(b, 8), 0u);
  EXPECT_EQ(b[16], 0x00);
  EXPECT_EQ(b[17], 0x00);
  EXPECT_EQ(b[18], 0x00);
  EXPECT_EQ(u64_at(b, 19), 0u);
  EXPECT_EQ(u64_at(b, 27), 18u);
  Fst f = open_vec(b);
  EXPECT_EQ(f.len(), 0u);
  EXPECT_FALSE(f.get(B("")).has_value());
  EXPECT_FALSE(f.get(B("a")).has_value());
}

TEST(FstFormat, EmptyKeyOnly) {
  auto b = build({{"", 0}});
  EXPECT_EQ(b, header_and_footer(2, 1, 0));
  Fst f = open_vec(b);
  EXPECT_EQ(f.root_addr(), 0u);
  EXPECT_EQ(f.get(B("")), 0u);
  EXPECT_FALSE(f.get(B("x")).has_value());

  // A non-zero value makes the root a written final multi node.
  Fst g = open_vec(build({{"", 5}}));
  EXPECT_EQ(g.len(), 1u);
  auto root = g.root();
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root->is_final());
  EXPECT_EQ(root->final_output(), 5u);
  EXPECT_EQ(g.get(B("")), 5u);
}

TEST(FstFormat, OpenChecksFraming) {
  struct Case {
    std::vector<uint8_t> bytes;
    FstErrorKind kind;
  };
  std::vector<uint8_t> short31 = header_and_footer(2, 1, 0);
  short31.pop_back();
  std::vector<Case> cases = {
      {short31, FstErrorKind::Format},
      {header_and_footer(0, 1, 0), FstErrorKind::Version},
      {header_and_footer(3, 1, 0), FstErrorKind::Version},
      {header_and_footer(2, 1, 0, 4), FstErrorKind::Format},     // root 0 but longer than 32
      {header_and_footer(2, 1, 9999, 4), FstErrorKind::Format},  // root past the nodes
  };
  for (auto& c : cases) {
    auto f = Fst::from_vec(c.bytes);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().kind(), c.kind);
  }
  auto v = Fst::from_vec(header_and_footer(3, 1, 0));
  EXPECT_EQ(v.error().expected(), 2u);
  EXPECT_EQ(v.error().got(), 3u);
  EXPECT_EQ(v.error().message().rfind("Error opening FST: expected API version 2, got API version 3.\n", 0), 0u);
  EXPECT_EQ(Fst::from_vec(short31).error().message(),
            "Error opening FST: An unknown error occurred. The data is probably not\nan encoded transducer.");
  EXPECT_TRUE(Fst::from_vec(header_and_footer(1, 1, 0)).ok());
}

TEST(FstFormat, SingleNextCommonAndUncommonInput) {
  // "tt": the inner node (t -> final) is written first, then the root, single-next towards it.
  auto b = build({{"tt", 0}});
  // Node 1 at 16..17: single transition t to the empty final node: delta 0 -> single? No: its
  // target (0) is not the last address (1), so it is a single node: [delta 0x00][size 0x10][0x81].
  ASSERT_EQ(b.size(), 16u + 4u + 16u);
  EXPECT_EQ(b[16], 0x00);
  EXPECT_EQ(b[17], 0x10);
  EXPECT_EQ(b[18], 0x81);
  EXPECT_EQ(b[19], 0xC1);  // root: single-next with common index 1 ('t')
  EXPECT_EQ(u64_at(b, 28), 19u);

  auto z = build({{"ZZ", 0}});
  ASSERT_EQ(z.size(), 16u + 6u + 16u);
  EXPECT_EQ(z[18], 'Z');
  EXPECT_EQ(z[19], 0x80);
  EXPECT_EQ(z[20], 'Z');
  EXPECT_EQ(z[21], 0xC0);
  EXPECT_EQ(open_vec(z).get(B("ZZ")), 0u);
  EXPECT_EQ(open_vec(b).get(B("tt")), 0u);
}

TEST(FstFormat, FinalNodeWithOneTransitionIsMulti) {
  Fst f = open_vec(build({{"a", 0}, {"ab", 1}}));
  auto root = f.root();
  ASSERT_TRUE(root.ok());
  auto t = root->transition(0);
  auto a = f.node(t.addr);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->kind(), NodeKind::Many);
  EXPECT_EQ(a->state_byte(), 0x41);
  EXPECT_EQ(f.get(B("a")), 0u);
  EXPECT_EQ(f.get(B("ab")), 1u);
}

TEST(FstFormat, TransitionCountsAndIndex) {
  for (int n : {32, 33, 63, 64, 255, 256}) {
    std::vector<std::pair<std::vector<uint8_t>, uint64_t>> items;
    for (int i = 0; i < n; ++i) items.push_back({{static_cast<uint8_t>(i)}, static_cast<uint64_t>(i * 7)});
    auto bytes = build_fst(items);
    ASSERT_TRUE(bytes.ok());
    // Keys of one byte all lead to the empty final node: the root is the only written node.
    size_t osize = pack_size(static_cast<uint64_t>((n - 1) * 7));
    size_t expected = 16 + n * (1 + 1 + osize) + (n > 32 ? 256 : 0) + 1 + (n > 63 ? 1 : 0) + 1 + 16;
    EXPECT_EQ(bytes->size(), expected) << n;
    uint64_t root_addr = u64_at(*bytes, bytes->size() - 8);
    uint8_t state = (*bytes)[root_addr];
    if (n <= 63) {
      EXPECT_EQ(state, n) << n;
    } else {
      EXPECT_EQ(state, 0) << n;
      EXPECT_EQ((*bytes)[root_addr - 1], n == 256 ? 1 : n) << n;
    }
    Fst f = open_vec(*bytes);
    for (int i = 0; i < n; ++i) EXPECT_EQ(f.get(std::vector<uint8_t>{static_cast<uint8_t>(i)}), i * 7u) << n;
    if (n < 256) {
      EXPECT_FALSE(f.get(std::vector<uint8_t>{static_cast<uint8_t>(n)}).has_value());
    }
  }
}

TEST(FstFormat, VersionOneReadsWithoutIndex) {
  // Version 1 nodes never carry the 256-byte index: hand-write a 40-transition root without it.
  BuilderNode root;
  for (int i = 0; i < 40; ++i) root.trans.push_back({static_cast<uint8_t>('A' + i), static_cast<uint64_t>(i), 0});
  std::vector<uint8_t> node;
  write_node(node, root, 16, NONE_ADDRESS);
  // The count fits in the state byte, so the index lies right below the size byte.
  size_t size_byte = node.size() - 2;
  node.erase(node.begin() + (size_byte - 256), node.begin() + size_byte);
  std::vector<uint8_t> b;
  put_u64_le(b, 1);
  put_u64_le(b, 0);
  b.insert(b.end(), node.begin(), node.end());
  put_u64_le(b, 40);
  put_u64_le(b, 16 + node.size() - 1);
  Fst f = open_vec(b);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(f.get(std::vector<uint8_t>{static_cast<uint8_t>('A' + i)}), uint64_t(i));
  EXPECT_FALSE(f.get(B("@")).has_value());
}

TEST(FstFormat, SingleWithZeroOutputNotLastWritten) {
  // Keys ax, bx: the node holding x is written once and shared; the root is multi.
  Fst f = open_vec(build({{"ax", 0}, {"bx", 1}}));
  auto root = f.root();
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(root->len(), 2u);
  auto ta = root->transition(0), tb = root->transition(1);
  EXPECT_EQ(ta.input, 'a');
  EXPECT_EQ(tb.input, 'b');
  EXPECT_EQ(ta.output, 0u);
  EXPECT_EQ(tb.output, 1u);
  EXPECT_EQ(ta.addr, tb.addr);
  // The shared x node is a single node (its target 0 is not the last written) with osize 0.
  auto x = f.node(ta.addr);
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x->kind(), NodeKind::One);
  EXPECT_EQ(f.as_bytes()[ta.addr - 1], 0x10);
}

TEST(FstFormat, MultiOutputsShareOneWidth) {
  // a, b, c with outputs 0, 0, 300: all three outputs are written in two bytes.
  auto b = build({{"a", 0}, {"b", 0}, {"c", 300}});
  // root: 3 outputs * 2 + 3 deltas * 1 + 3 inputs + size byte + state byte
  EXPECT_EQ(b.size(), 16u + 6 + 3 + 3 + 1 + 1 + 16);
  EXPECT_EQ(b[16 + 12], 0x12);  // tsize 1, osize 2
  Fst f = open_vec(b);
  EXPECT_EQ(f.get(B("c")), 300u);
  EXPECT_EQ(f.get(B("b")), 0u);
}

TEST(FstBuild, OrdinalsOnRootTransitions) {
  Fst f = open_vec(build({{"a", 0}, {"b", 1}, {"c", 2}}));
  auto root = f.root();
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(root->len(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto t = root->transition(i);
    EXPECT_EQ(t.input, 'a' + i);
    EXPECT_EQ(t.output, i);
    EXPECT_EQ(t.addr, 0u);
  }
}

TEST(FstBuild, OutputsMoveDown) {
  Fst f = open_vec(build({{"abc", 10}, {"abd", 3}}));
  EXPECT_EQ(f.get(B("abc")), 10u);
  EXPECT_EQ(f.get(B("abd")), 3u);
  auto root = f.root();
  auto ta = root->transition(0);
  EXPECT_EQ(ta.output, 3u);
  auto nb = f.node(ta.addr);
  auto tb = nb->transition(0);
  EXPECT_EQ(tb.output, 0u);
  auto nc = f.node(tb.addr);
  ASSERT_EQ(nc->len(), 2u);
  EXPECT_EQ(nc->transition(0).output, 7u);
  EXPECT_EQ(nc->transition(1).output, 0u);
}

TEST(FstBuild, KeyErrors) {
  VecWriter sink;
  auto b = FstBuilder::create(sink);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->insert(B("b"), 0).ok());
  auto e = b->insert(B("a"), 1);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), FstErrorKind::OutOfOrder);
  EXPECT_EQ(e.error().message(),
            "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\ninserted in lexicographic order.");
  auto d = b->insert(B("b"), 1);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "Error inserting duplicate key: b.");
  auto empty = b->insert(B(""), 1);
  EXPECT_EQ(empty.error().kind(), FstErrorKind::OutOfOrder);
  ASSERT_TRUE(b->insert(B("c"), 1).ok());
  ASSERT_TRUE(b->finish().ok());
  Fst f = open_vec(sink.bytes());
  EXPECT_EQ(f.len(), 2u);
  EXPECT_EQ(f.get(B("b")), 0u);
  EXPECT_EQ(f.get(B("c")), 1u);
  EXPECT_FALSE(f.get(B("a")).has_value());

  VecWriter s2;
  auto b2 = FstBuilder::create(s2);
  ASSERT_TRUE(b2->insert(std::vector<uint8_t>{0xFF}, 0).ok());
  EXPECT_EQ(b2->insert(std::vector<uint8_t>{0xFF}, 0).error().message(), "Error inserting duplicate key: [255].");
}

TEST(FstBuild, PrefixesAreDistinctKeys) {
  Fst f = open_vec(build({{"a", 4}, {"abc", 2}, {"abd", 9}}));
  EXPECT_EQ(f.get(B("a")), 4u);
  EXPECT_FALSE(f.get(B("ab")).has_value());
  EXPECT_FALSE(f.get(B("abcd")).has_value());
  EXPECT_FALSE(f.get(B("")).has_value());
  EXPECT_EQ(f.get(B("abd")), 9u);
}
