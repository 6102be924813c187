// Damaged transducer bytes: every open, lookup and walk either succeeds or reports an error, and
// never reads outside the buffer (run under ASan to see the latter).
#include <gtest/gtest.h>

#include <random>

#include "lumbra/automata/build.h"
#include "lumbra/automata/stream.h"

using namespace lumbra::automata;

namespace {

std::vector<uint8_t> sample_fst() {
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> items;
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> keys;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> k(1 + rng() % 6);
    for (auto& b : k) b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 256 : 'a' + rng() % 5);
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) items.emplace_back(keys[i], i * 1000003);
  return std::move(build_fst(items)).value();
}

size_t walk_all(const Fst& f, bool backward) {
  auto s = fst_range(f, KeyBound::unbounded(), KeyBound::unbounded(), AlwaysMatch{}, backward);
  size_t n = 0;
  while (n < 100000 && s.next()) ++n;
  return n;
}

}  // namespace

TEST(FstCorruption, MutatedBytesNeverCrash) {
  const std::vector<uint8_t> good = sample_fst();
  ASSERT_EQ(walk_all(std::move(Fst::from_vec(good)).value(), false),
            std::move(Fst::from_vec(good)).value().len());
  std::mt19937 rng(1234);
  int opened = 0, broken_walks = 0;
  for (int round = 0; round < 1500; ++round) {
    std::vector<uint8_t> bad = good;
    switch (round % 3) {
      case 0:  // flip a few bytes
        for (int i = 0; i < 1 + static_cast<int>(rng() % 4); ++i) bad[rng() % bad.size()] ^= 1 + rng() % 255;
        break;
      case 1:  // truncate
        bad.resize(rng() % bad.size());
        break;
      case 2:  // point the root somewhere else
        if (bad.size() >= 32) {
          uint64_t root = rng() % (bad.size() + 64);
          for (int i = 0; i < 8; ++i) bad[bad.size() - 8 + i] = static_cast<uint8_t>(root >> (8 * i));
        }
        break;
    }
    auto f = Fst::from_vec(bad);
    if (!f.ok()) continue;
    ++opened;
    for (size_t i = 0; i + 3 <= bad.size() && i < 300; i += 3) (void)f->get(std::span(bad).subspan(i, 3));
    auto s = fst_range(*f, KeyBound::unbounded(), KeyBound::unbounded());
    for (int n = 0; n < 100000 && s.next(); ++n) {
    }
    if (s.error()) ++broken_walks;
    walk_all(*f, true);
  }
  EXPECT_GT(opened, 100);
  EXPECT_GT(broken_walks, 0);  // some damage is detected, not just tolerated
}

namespace {
// A key's look-up node by node through the public reads: what get_checked must agree with.
FstResult<std::optional<uint64_t>> walk_key(const Fst& f, std::span<const uint8_t> key) {
  LUMBRA_TRY_ASSIGN(Node node, f.root());
  uint64_t out = 0;
  for (uint8_t b : key) {
    auto pos = node.find_input(b);
    if (!pos) return std::optional<uint64_t>();
    const Transition t = node.transition(*pos);
    out += t.output;
    LUMBRA_TRY_ASSIGN(node, f.node(t.addr));
  }
  if (!node.is_final()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(out + node.final_output());
}
}  // namespace

// The look-up steps each node by the input's transition in one call: on good and damaged bytes
// alike it finds what a walk through the nodes' positions (as the ordered walks take them) finds,
// and reports the same damage, for keys present and absent. Every other round reads the bytes as
// the first version's (no transition index), the node reader's other branch.
TEST(FstCorruption, LookupAgreesWithANodeByNodeWalk) {
  const std::vector<uint8_t> good = sample_fst();
  std::mt19937 rng(99);
  int errors = 0, found = 0;
  for (int round = 0; round < 800; ++round) {
    std::vector<uint8_t> bytes = good;
    if (round % 2) bytes[0] = 1;  // the version, little-endian
    if (round > 1)
      for (int i = 0; i < 1 + static_cast<int>(rng() % 3); ++i) bytes[16 + rng() % (bytes.size() - 32)] ^= 1 + rng() % 255;
    auto f = Fst::from_vec(bytes);
    ASSERT_TRUE(f.ok());
    for (int k = 0; k < 60; ++k) {
      std::vector<uint8_t> key(1 + rng() % 6);
      for (auto& b : key) b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 256 : 'a' + rng() % 5);
      const auto want = walk_key(*f, key);
      const auto got = f->get_checked(key);
      ASSERT_EQ(got.ok(), want.ok()) << "round " << round;
      if (!want.ok()) {
        EXPECT_EQ(got.error().message(), want.error().message());
        ++errors;
        continue;
      }
      EXPECT_EQ(*got, *want) << "round " << round;
      found += want->has_value();
    }
  }
  EXPECT_GT(errors, 0);
  EXPECT_GT(found, 0);
}

namespace {
// A transducer of hand-made node bytes after the 16-byte header, its root at `root`.
std::vector<uint8_t> with_nodes(std::vector<uint8_t> nodes, uint64_t root, uint64_t version = 2, uint8_t header_last = 0) {
  std::vector<uint8_t> b(16, 0);
  b[0] = static_cast<uint8_t>(version);
  b[15] = header_last;
  b.insert(b.end(), nodes.begin(), nodes.end());
  for (uint64_t v : {uint64_t{1}, root})
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
}  // namespace

// Each check a node's reading makes, met by a key's look-up and by an ordered walk alike, with the
// error that names it; and a key running on past an empty final node is absent, not matched.
TEST(FstCorruption, DamagedNodesReportWhatIsWrong) {
  const uint8_t one_t = 0x80 | common_index('t');  // a single transition on 't', its sizes below
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a single transition of no target size", with_nodes({0x00, one_t}, 17), "bad size byte in the node at 17"},
      {"a target size above eight", with_nodes({0x00, 0x91, 2}, 18), "bad size byte in the node at 18"},
      {"transitions without a target size", with_nodes({0x00, 0x01, 2}, 18), "bad size byte in the node at 18"},
      {"a transition index past the start", with_nodes({0x11, 40}, 17), "node runs past the start in the node at 17"},
      {"transitions past the start", with_nodes({0x11, 40}, 17, 1), "node runs past the start in the node at 17"},
      {"a target past the start", with_nodes({0xFF, 0x10, one_t}, 18),
       "address out of range in the node at 18446744073709551615"},
      {"an output size above eight", with_nodes({0x00, 0x19, one_t}, 18), "bad size byte in the node at 18"},
      {"transitions of an output size above eight", with_nodes({0x00, 0x19, 2}, 18), "bad size byte in the node at 18"},
      // The node's size byte is the header's last: its fields would start before the buffer.
      {"a single transition past the start", with_nodes({one_t}, 16, 2, 0x88),
       "node runs past the start in the node at 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = Fst::from_vec(c.bytes);
    ASSERT_TRUE(f.ok());
    const std::string want = std::string("Fst data is corrupted: ") + c.error;
    const std::vector<uint8_t> t{'t'};
    auto got = f->get_checked(t);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), want);
    auto s = fst_range(*f, KeyBound::unbounded(), KeyBound::unbounded());
    while (s.next()) {
    }
    ASSERT_TRUE(s.error());
    EXPECT_EQ(s.error()->message(), want);
  }

  const std::vector<std::pair<std::vector<uint8_t>, uint64_t>> items = {{{'a'}, 7}, {{'a', 'b'}, 9}};
  const auto good = Fst::from_vec(std::move(build_fst(items)).value()).value();
  for (const std::vector<uint8_t>& key : {std::vector<uint8_t>{'a', 'b', 0}, std::vector<uint8_t>{'a', 'b', 'c'}}) {
    auto r = good.get_checked(key);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_EQ(good.get(std::vector<uint8_t>{'a', 'b'}), std::optional<uint64_t>(9));
}
