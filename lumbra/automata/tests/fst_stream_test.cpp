// Ordered walks over a transducer: bounds, direction, automata, unions, and a random model check.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "lumbra/automata/build.h"
#include "lumbra/automata/stream.h"

using namespace lumbra::automata;

namespace {

using KV = std::vector<std::pair<std::string, uint64_t>>;

std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The pairs must come sorted by key in byte order with no key twice, because build_fst refuses
// out-of-order and duplicate keys. Tests that start from a std::map get this for free: std::string
// compares its characters as unsigned bytes, so "\xff" sorts last in both.
Fst make(const KV& kv) {
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> items;
  for (auto& [k, v] : kv) items.emplace_back(B(k), v);
  auto bytes = build_fst(items);
  EXPECT_TRUE(bytes.ok());
  auto f = Fst::from_vec(std::move(bytes).value());
  EXPECT_TRUE(f.ok());
  return std::move(f).value();
}

template <class S>
KV drain(S& s) {
  KV out;
  while (auto kv = s.next()) out.emplace_back(std::string(kv->first.begin(), kv->first.end()), kv->second);
  // Asking once more after the end checks that an exhausted stream stays exhausted.
  EXPECT_FALSE(s.next().has_value());
  return out;
}

KeyBound inc(std::string_view k) { return KeyBound::included(B(k)); }
KeyBound exc(std::string_view k) { return KeyBound::excluded(B(k)); }
KeyBound unb() { return KeyBound::unbounded(); }

// Accepts keys starting with a prefix; dead as soon as a byte disagrees.
struct PrefixAutomaton {
  std::string prefix;
  using State = int;  // bytes matched so far, -1 dead
  int initial_state() const { return 0; }
  // With prefix "ab" the states run 0, 1 on 'a', 2 on 'b', and then stay at 2 whatever follows. An
  // 'x' in state 1 gives -1, which no later byte can leave.
  int next_state(int s, uint8_t b) const {
    if (s < 0) return -1;
    if (static_cast<size_t>(s) >= prefix.size()) return s;
    // The cast matters where char is signed: a stored '\xff' would otherwise promote to -1 and
    // never equal the byte 255.
    return static_cast<uint8_t>(prefix[s]) == b ? s + 1 : -1;
  }
  // The sign test has to come first, since -1 cast to size_t is the largest value and would pass
  // as a full match.
  bool is_accepting(int s) const { return s >= 0 && static_cast<size_t>(s) >= prefix.size(); }
  bool is_alive(int s) const { return s >= 0; }
};

// Accepts keys within edit distance d of a word (a row of the edit-distance table as state).
struct EditDistanceAutomaton {
  std::string word;
  int d;
  using State = std::vector<int>;
  // This is the row for the empty key: reaching the first i letters of the word takes i
  // insertions, so "abc" starts as {0, 1, 2, 3}.
  State initial_state() const {
    State s(word.size() + 1);
    for (size_t i = 0; i <= word.size(); ++i) s[i] = static_cast<int>(i);
    return s;
  }
  // Each cell takes the cheapest of substituting or matching, dropping the new byte, and inserting
  // a letter of the word. For "abc", reading 'a' turns {0, 1, 2, 3} into {1, 0, 1, 2}: the last
  // cell says that two more letters are needed.
  State next_state(const State& s, uint8_t b) const {
    State n(s.size());
    n[0] = s[0] + 1;
    for (size_t i = 1; i < s.size(); ++i) {
      int sub = s[i - 1] + (static_cast<uint8_t>(word[i - 1]) == b ? 0 : 1);
      n[i] = std::min({sub, s[i] + 1, n[i - 1] + 1});
    }
    return n;
  }
  bool is_accepting(const State& s) const { return s.back() <= d; }
  // The smallest cell of a row never decreases as bytes are added, so once it exceeds d no longer
  // key can be accepted and the branch can be given up.
  bool is_alive(const State& s) const { return *std::min_element(s.begin(), s.end()) <= d; }
};

}  // namespace

TEST(FstStream, BoundsAndDirection) {
  Fst f = make({{"a", 0}, {"ab", 1}, {"b", 2}});
  struct Case {
    // lo and hi keep their meaning when backward is set: lo is still the smaller key, and just the
    // order of the results turns round. Bounds such as "aa" and "c" are not keys, so the walk has
    // to start or stop between stored keys.
    KeyBound lo, hi;
    bool backward;
    KV want;
  };
  std::vector<Case> cases = {
      {inc("ab"), unb(), false, {{"ab", 1}, {"b", 2}}},
      {exc("ab"), unb(), false, {{"b", 2}}},
      {exc("a"), unb(), false, {{"ab", 1}, {"b", 2}}},
      {unb(), exc("b"), false, {{"a", 0}, {"ab", 1}}},
      {unb(), inc("aa"), false, {{"a", 0}}},
      {inc("aa"), unb(), false, {{"ab", 1}, {"b", 2}}},
      {unb(), unb(), true, {{"b", 2}, {"ab", 1}, {"a", 0}}},
      {unb(), inc("ab"), true, {{"ab", 1}, {"a", 0}}},
      {inc("ab"), unb(), true, {{"b", 2}, {"ab", 1}}},
      {unb(), exc("ab"), true, {{"a", 0}}},
      {exc("a"), exc("b"), true, {{"ab", 1}}},
      {inc("c"), unb(), false, {}},
      {unb(), exc("a"), false, {}},
      {inc("b"), inc("b"), false, {{"b", 2}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    auto s = fst_range(f, c.lo, c.hi, AlwaysMatch{}, c.backward);
    EXPECT_EQ(drain(s), c.want) << "case " << i;
  }
}

TEST(FstStream, EmptyKey) {
  Fst f = make({{"", 7}, {"a", 8}, {"b", 9}});
  auto s1 = fst_range(f, inc(""), unb());
  EXPECT_EQ(drain(s1), (KV{{"", 7}, {"a", 8}, {"b", 9}}));
  auto s2 = fst_range(f, exc(""), unb());
  EXPECT_EQ(drain(s2), (KV{{"a", 8}, {"b", 9}}));
  // No key sorts before the empty one, so excluding it as the upper bound leaves nothing.
  auto s3 = fst_range(f, unb(), exc(""));
  EXPECT_EQ(drain(s3), KV{});
  auto s4 = fst_range(f, unb(), unb(), AlwaysMatch{}, true);
  EXPECT_EQ(drain(s4), (KV{{"b", 9}, {"a", 8}, {"", 7}}));
  // A start state that does not accept never yields the empty key.
  auto s5 = fst_range(f, unb(), unb(), EditDistanceAutomaton{"abc", 1});
  EXPECT_EQ(drain(s5), KV{});
  // "a" and "b" are each two edits from "abc", so a limit of 2 admits them, while the empty key is
  // three edits away and stays out.
  auto s6 = fst_range(f, unb(), unb(), EditDistanceAutomaton{"abc", 2});
  EXPECT_EQ(drain(s6), (KV{{"a", 8}, {"b", 9}}));

  // Here the root has no transitions at all, so both directions must report it without taking a
  // single step.
  Fst only = make({{"", 0}});
  auto s7 = fst_range(only, unb(), unb());
  EXPECT_EQ(drain(s7), (KV{{"", 0}}));
  auto s8 = fst_range(only, unb(), unb(), AlwaysMatch{}, true);
  EXPECT_EQ(drain(s8), (KV{{"", 0}}));
}

TEST(FstStream, FinalOutputsSameBothWays) {
  // "abc" then "abd": outputs move down to final nodes and deep transitions.
  Fst f = make({{"ab", 50}, {"abc", 10}, {"abd", 3}, {"b", 100}});
  // The walk must add outputs along the path: with 3 on the shared 'a' transition, "ab" needs 47
  // more as its final output, "abc" needs 7 more and "abd" nothing. Both directions have to arrive
  // at the same sums.
  auto fwd = fst_range(f, unb(), unb());
  auto bwd = fst_range(f, unb(), unb(), AlwaysMatch{}, true);
  KV a = drain(fwd), b = drain(bwd);
  std::reverse(b.begin(), b.end());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, (KV{{"ab", 50}, {"abc", 10}, {"abd", 3}, {"b", 100}}));
}

TEST(FstStream, Union) {
  Fst f1 = make({{"a", 1}, {"c", 3}});
  Fst f2 = make({{"a", 5}, {"b", 2}});
  // The position in this vector becomes the first number of each pair the union reports, so f1 is
  // 0 and f2 is 1.
  std::vector<FstStream<AlwaysMatch>> streams;
  streams.push_back(fst_range(f1, unb(), unb()));
  streams.push_back(fst_range(f2, unb(), unb()));
  StreamUnion u(std::move(streams));
  std::vector<std::pair<std::string, std::vector<std::pair<size_t, uint64_t>>>> got;
  while (auto kv = u.next()) {
    got.emplace_back(std::string(kv->first.begin(), kv->first.end()),
                     std::vector<std::pair<size_t, uint64_t>>(kv->second.begin(), kv->second.end()));
  }
  using P = std::vector<std::pair<size_t, uint64_t>>;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "a");
  EXPECT_EQ(got[0].second, (P{{0, 1}, {1, 5}}));
  EXPECT_EQ(got[1].first, "b");
  EXPECT_EQ(got[1].second, (P{{1, 2}}));
  EXPECT_EQ(got[2].first, "c");
  EXPECT_EQ(got[2].second, (P{{0, 3}}));
}

// 100,000 random keys against a sorted map: lookups, absent keys, range walks both ways and
// automaton-filtered walks.
TEST(FstStream, RandomModel) {
  std::mt19937_64 rng(42);
  std::map<std::string, uint64_t> model;
  // The bytes 0x01 and 0xff lie near the two ends of the byte range, so a signed comparison
  // anywhere would upset the order. Taking one off sizeof leaves out the terminating zero, giving
  // ten letters.
  const char alphabet[] = "abcdeftz\x01\xff";
  // The loop counts stored keys, not attempts, because emplace ignores a key that is already there
  // and keeps its first value.
  while (model.size() < 100000) {
    size_t len = rng() % 9;
    std::string k;
    for (size_t i = 0; i < len; ++i) k.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
    model.emplace(k, rng() % 3 == 0 ? rng() : rng() % 1000);
  }
  KV all(model.begin(), model.end());
  Fst f = make(all);
  ASSERT_EQ(f.len(), model.size());
  for (auto& [k, v] : all) ASSERT_EQ(f.get(B(k)), v) << k;
  for (int i = 0; i < 20000; ++i) {
    std::string k;
    // Model keys stop at eight bytes, so the nine-byte keys drawn here are sure to be absent;
    // shorter ones may be either.
    size_t len = rng() % 10;
    for (size_t j = 0; j < len; ++j) k.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
    auto it = model.find(k);
    auto got = f.get(B(k));
    if (it == model.end()) {
      ASSERT_FALSE(got.has_value()) << k;
    } else {
      ASSERT_EQ(got, it->second);
    }
  }
  auto full = fst_range(f, unb(), unb());
  ASSERT_EQ(drain(full), all);

  auto random_key = [&]() {
    std::string k;
    size_t len = rng() % 5;
    for (size_t j = 0; j < len; ++j) k.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
    return k;
  };
  for (int i = 0; i < 60; ++i) {
    std::string lo = random_key(), hi = random_key();
    // Equal bounds remain possible after the swap; unless both are included, the expected result
    // is then empty.
    if (hi < lo) std::swap(lo, hi);
    bool lo_inc = rng() % 2, hi_inc = rng() % 2, backward = rng() % 2;
    KV want;
    for (auto& kv : all) {
      // An included lower bound skips just the smaller keys, while an excluded one skips the equal
      // key too. The upper bound mirrors this.
      if (lo_inc ? kv.first < lo : kv.first <= lo) continue;
      if (hi_inc ? kv.first > hi : kv.first >= hi) continue;
      want.push_back(kv);
    }
    if (backward) std::reverse(want.begin(), want.end());
    auto s = fst_range(f, lo_inc ? inc(lo) : exc(lo), hi_inc ? inc(hi) : exc(hi), AlwaysMatch{}, backward);
    ASSERT_EQ(drain(s), want) << lo << ".." << hi << " " << lo_inc << hi_inc << backward;
  }
  // The empty prefix accepts from the start state and must return the whole model, and "t\xff"
  // covers a byte above 127.
  for (std::string prefix : {"", "a", "ab", "t\xff", "zzz"}) {
    KV want;
    for (auto& kv : all)
      if (kv.first.rfind(prefix, 0) == 0) want.push_back(kv);
    auto s = fst_range(f, unb(), unb(), PrefixAutomaton{prefix});
    ASSERT_EQ(drain(s), want) << prefix;
  }
  for (std::string word : {"abc", "tz", "feed"}) {
    EditDistanceAutomaton aut{word, 1};
    KV want;
    for (auto& kv : all) {
      // The expected list runs the automaton over every key and never consults is_alive, so a walk
      // that gives up a live branch shows up as a missing key.
      auto st = aut.initial_state();
      for (unsigned char c : kv.first) st = aut.next_state(st, c);
      if (aut.is_accepting(st)) want.push_back(kv);
    }
    auto s = fst_range(f, unb(), unb(), aut);
    ASSERT_EQ(drain(s), want) << word;
    auto r = fst_range(f, unb(), unb(), aut, true);
    std::reverse(want.begin(), want.end());
    ASSERT_EQ(drain(r), want) << word;
  }
}

// The union of random transducers equals a merge of their sorted maps, each key once.
TEST(FstStream, UnionRandomModel) {
  std::mt19937_64 rng(8);
  std::map<std::string, std::vector<std::pair<size_t, uint64_t>>> want;
  std::vector<Fst> fsts;
  for (size_t s = 0; s < 4; ++s) {
    std::map<std::string, uint64_t> m;
    while (m.size() < 3000) {
      std::string k;
      for (size_t i = 0, n = rng() % 8; i < n; ++i) k.push_back("abcz"[rng() % 4]);  // room for 21845 keys
      m.emplace(k, rng() % 100);
    }
    for (auto& [k, v] : m) want[k].emplace_back(s, v);
    // The transducers are all in place before the first stream is opened, so this vector no longer
    // grows while streams are in use.
    fsts.push_back(make(KV(m.begin(), m.end())));
  }
  for (auto& [k, list] : want) {
    std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.second < b.second; });
  }
  std::vector<FstStream<AlwaysMatch>> streams;
  for (auto& f : fsts) streams.push_back(fst_range(f, unb(), unb()));
  StreamUnion u(std::move(streams));
  auto it = want.begin();
  while (auto kv = u.next()) {
    // A key beyond the expected ones stops the test here, before the iterator is dereferenced at
    // its end.
    ASSERT_NE(it, want.end());
    ASSERT_EQ(std::string(kv->first.begin(), kv->first.end()), it->first);
    std::vector<std::pair<size_t, uint64_t>> got(kv->second.begin(), kv->second.end());
    // Equal outputs may come in either stream order; compare as multisets of pairs by output.
    auto sorted_got = got, sorted_want = it->second;
    // Sorting whole pairs orders them by stream index first, which removes the reported order from
    // this comparison. The check on got below covers the order by output.
    std::sort(sorted_got.begin(), sorted_got.end());
    std::sort(sorted_want.begin(), sorted_want.end());
    ASSERT_EQ(sorted_got, sorted_want) << it->first;
    ASSERT_TRUE(std::is_sorted(got.begin(), got.end(), [](auto& a, auto& b) { return a.second < b.second; }));
    ++it;
  }
  // If the union ended early, keys would be left over here.
  EXPECT_EQ(it, want.end());
}
