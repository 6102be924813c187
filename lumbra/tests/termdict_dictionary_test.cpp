// Term dictionary sections: layout, open checks, lookups, streams, and a 100,000-key model test.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "lumbra/base/binary.h"
#include "lumbra/src/termdict/term_dictionary.h"

using namespace lumbra;
using namespace lumbra::termdict;
using automata::KeyBound;

namespace {

std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TermInfo info_for(uint64_t i) {
  return TermInfo{static_cast<uint32_t>(i % 97 + 1), {i * 10, i * 10 + 10}, {i * 4, i * 4 + 4}};
}

// A field section as the postings serializer writes it: keys, term infos, then the type.
std::vector<uint8_t> section(const std::vector<std::string>& keys, uint32_t type = DICTIONARY_TYPE_FST) {
  // Keys must arrive in strictly ascending byte order. Each accepted key is followed by its term
  // info, which keeps the key's ordinal and the position of its info the same.
  VecWriter out;
  auto b = TermDictionaryBuilder::create(out);
  EXPECT_TRUE(b.ok());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(b->insert_key(B(keys[i])).ok());
    b->write_term_info(info_for(i));
  }
  EXPECT_TRUE(b->finish().ok());
  // The builder's own output ends with the format version. The dictionary type is added here as
  // the last four bytes.
  put_u32_le(out.bytes(), type);
  return out.bytes();
}

TermDictionary open(const std::vector<uint8_t>& bytes) {
  auto d = TermDictionary::open(FileSlice(OwnedBytes(bytes)));
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message());
  return std::move(d).value();
}

}  // namespace

TEST(TermDictionary, SectionLayout) {
  auto b = section({"a", "b"});
  size_t n = b.size();
  // The section is read from its end: type in the last 4 bytes, version in the 4 before, and the
  // length of the term info store in the 8 before those. The store lies ahead of these 16 bytes,
  // and the transducer fills the rest from offset 0.
  EXPECT_EQ(load_u32_le(&b[n - 4]), 1u);
  EXPECT_EQ(load_u32_le(&b[n - 8]), 1u);
  // The widths below come from the largest values in the block: postings end at 20 (5 bits),
  // positions end at 8 (4 bits) and the document frequency is 2 (2 bits). That makes 20 bits,
  // rounded up to 3 bytes.
  uint64_t s = load_u64_le(&b[n - 16]);
  // One block meta; then 5 + 4 + 2 bits for the second term and 5 + 4 sentinel bits: 3 bytes.
  EXPECT_EQ(s, 16u + 39 + 3);
  EXPECT_EQ(load_u64_le(&b[0]), 2u);  // transducer version
  EXPECT_EQ(load_u64_le(&b[8]), 0u);  // transducer type
  size_t fst_len = n - 16 - s;
  EXPECT_EQ(load_u64_le(&b[fst_len - 16]), 2u);  // key count
}

TEST(TermDictionary, EmptyAndNoKeys) {
  TermDictionary e = TermDictionary::empty();
  EXPECT_EQ(e.num_terms(), 0u);
  // The empty string is a valid key, so an empty dictionary must report it as absent and not as
  // ordinal 0.
  EXPECT_FALSE(e.term_ord(B("")).has_value());
  auto s = e.range(KeyBound::unbounded(), KeyBound::unbounded());
  EXPECT_FALSE(s.next().has_value());
  // A section written with no keys opens the same way.
  TermDictionary d = open(section({}));
  EXPECT_EQ(d.num_terms(), 0u);
  // An absent key is a successful result holding no value; errors are kept for data that cannot be
  // read.
  EXPECT_FALSE(d.get(B("x"))->has_value());
  EXPECT_EQ(TermDictionary::empty().fst().as_bytes().data(), e.fst().as_bytes().data());  // shared bytes
}

TEST(TermDictionary, LookupsAndKeyErrors) {
  VecWriter out;
  auto b = TermDictionaryBuilder::create(out);
  ASSERT_TRUE(b->insert_key(B("")).ok());
  b->write_term_info(info_for(0));
  ASSERT_TRUE(b->insert_key(B("ab")).ok());
  b->write_term_info(info_for(1));
  // A refused key takes no ordinal and must not be followed by a term info. The builder stays
  // usable, and "abc" below still becomes ordinal 2.
  auto dup = b->insert_key(B("ab"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(dup.error().message(), "Error inserting duplicate key: ab.");
  auto smaller = b->insert_key(B("aa"));
  ASSERT_FALSE(smaller.ok());
  EXPECT_EQ(smaller.error().message().rfind("Error inserting out-of-order key: aa.", 0), 0u);
  ASSERT_TRUE(b->insert_key(B("abc")).ok());
  b->write_term_info(info_for(2));
  ASSERT_TRUE(b->finish().ok());
  put_u32_le(out.bytes(), 1);
  TermDictionary d = open(out.bytes());
  EXPECT_EQ(d.num_terms(), 3u);
  EXPECT_EQ(d.term_ord(B("")), 0u);
  EXPECT_EQ(d.term_ord(B("ab")), 1u);
  EXPECT_EQ(d.term_ord(B("abc")), 2u);
  // "a" is just a prefix of stored keys, "abcd" runs past the end of one, "b" leaves the stored
  // paths at once, and "aa" was refused above.
  for (std::string absent : {"a", "abcd", "b", "aa"}) EXPECT_FALSE(d.term_ord(B(absent)).has_value()) << absent;
  EXPECT_EQ(**d.get(B("abc")), info_for(2));
  // A term's key drops its type byte.
  std::vector<uint8_t> term = {'s', 'a', 'b'};
  EXPECT_EQ(d.term_ord(term_key(term)), 1u);
}

TEST(TermDictionary, OpenErrors) {
  auto good = section({"x", "y"});
  // Each helper copies the valid section and overwrites one number, so just one check can fail.
  // Offsets count from the end, except for the transducer version, which sits at the front.
  auto with_type = [&](uint32_t t) {
    auto b = good;
    std::memcpy(&b[b.size() - 4], &t, 4);
    return b;
  };
  auto with_version = [&](uint32_t v) {
    auto b = good;
    std::memcpy(&b[b.size() - 8], &v, 4);
    return b;
  };
  auto with_store_len = [&](uint64_t s) {
    auto b = good;
    std::memcpy(&b[b.size() - 16], &s, 8);
    return b;
  };
  auto fst_version = [&](uint64_t v) {
    auto b = good;
    std::memcpy(&b[0], &v, 8);
    return b;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    IoErrorKind kind;
    std::string text;
  };
  // In the nine-byte case the last four bytes hold the valid type 1, so opening gets past the type
  // and fails on the rest of the footer. The last case has a store length that leaves 20 bytes for
  // the transducer: its version still reads as 2, but the remainder is no valid transducer.
  std::vector<Case> cases = {
      {{1, 0, 0}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {{0, 0, 0, 0, 0, 1, 0, 0, 0}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {with_type(2), IoErrorKind::Other, "Unsupported dictionary type, this build reads Fst, but got SSTable"},
      {with_type(7), IoErrorKind::Other, "Unsupported dictionary type, found 7"},
      {with_version(3), IoErrorKind::Other, "Unsupported fst version, expected 1, found 3"},
      {with_store_len(1 << 20), IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {fst_version(3), IoErrorKind::InvalidData,
       "Fst data is corrupted: Fst(Error opening FST: expected API version 2, got API version 3.\n"},
      {with_store_len(good.size() - 16 - 20), IoErrorKind::InvalidData,
       "Fst data is corrupted: Fst(Error opening FST: An unknown error occurred. The data is probably not\nan "
       "encoded transducer.)"},
  };
  for (auto& c : cases) {
    auto d = TermDictionary::open(FileSlice(OwnedBytes(c.bytes)));
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().kind(), c.kind) << c.text;
    // Just the start of the message is compared, so any text after the expected part is ignored.
    EXPECT_EQ(d.error().message().substr(0, c.text.size()), c.text);
  }
}

// 100,000 random keys: lookups give ordinal and term info, absent keys are absent, range and
// reverse streams equal a sorted map walk, automaton-driven walks give exactly the matching keys.
TEST(TermDictionary, RandomModel) {
  // The fixed seed makes each run use the same keys, so a failure can be repeated.
  std::mt19937_64 rng(2024);
  std::map<std::string, uint64_t> model;
  // The alphabet holds a zero byte and bytes above 0x7F, so zero-terminated handling or signed
  // comparison would show up. For the same reason its length comes from sizeof, minus the closing
  // zero, and not from strlen.
  const char alphabet[] = "aeiost\x00\x7f\xc3\xa9";
  auto random_key = [&](size_t max_len) {
    std::string k;
    // Lengths run from 0 to max_len - 1, so the empty key can occur.
    size_t len = rng() % max_len;
    for (size_t i = 0; i < len; ++i) k.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
    return k;
  };
  while (model.size() < 100000) model.emplace(random_key(10), 0);
  std::vector<std::string> keys;
  // The map iterates in byte order, so the number of keys collected so far is the ordinal the
  // dictionary must give. It has to be taken before the key is added.
  for (auto& [k, v] : model) {
    v = keys.size();
    keys.push_back(k);
  }
  TermDictionary d = open(section(keys));
  ASSERT_EQ(d.num_terms(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(d.term_ord(B(keys[i])), i);
    auto info = d.get(B(keys[i]));
    ASSERT_TRUE(info.ok());
    ASSERT_EQ(**info, info_for(i));
  }
  for (int i = 0; i < 30000; ++i) {
    // Lengths go up to 11 here, while stored keys have at most 9 bytes, so the longer probes are
    // certain misses.
    std::string k = random_key(12);
    auto it = model.find(k);
    auto got = d.term_ord(B(k));
    if (it == model.end()) {
      ASSERT_FALSE(got.has_value());
    } else {
      ASSERT_EQ(got, it->second);
    }
  }
  for (int i = 0; i < 40; ++i) {
    std::string lo = random_key(4), hi = random_key(4);
    if (hi < lo) std::swap(lo, hi);
    bool backward = i % 2;
    // Both ends are inclusive: lower_bound keeps lo itself and upper_bound stops just after hi.
    // Backward streams take the same bounds and only reverse the output.
    std::vector<std::pair<std::string, uint64_t>> want(model.lower_bound(lo), model.upper_bound(hi));
    if (backward) std::reverse(want.begin(), want.end());
    auto s = d.range(KeyBound::included(B(lo)), KeyBound::included(B(hi)), automata::AlwaysMatch{}, backward);
    std::vector<std::pair<std::string, uint64_t>> got;
    while (auto kv = s.next()) got.emplace_back(std::string(kv->first.begin(), kv->first.end()), kv->second);
    ASSERT_EQ(got, want) << lo << ".." << hi;
  }
  // Automaton: keys whose second byte is 'o'.
  struct SecondIsO {
    using State = int;  // 0, 1 bytes read; 2 matched; -1 dead
    int initial_state() const { return 0; }
    int next_state(int s, uint8_t b) const {
      // A match is final, so longer keys stay accepted whatever follows the 'o'. A dead state is
      // final too.
      if (s < 0 || s == 2) return s;
      if (s == 1) return b == 'o' ? 2 : -1;
      return 1;
    }
    bool is_accepting(int s) const { return s == 2; }
    // State -1 can never lead to a match, so the stream may skip the keys below it. A one-byte key
    // ends in state 1, which is alive but not accepted.
    bool is_alive(int s) const { return s >= 0; }
  };
  std::vector<std::pair<std::string, uint64_t>> want, got;
  for (auto& kv : model)
    if (kv.first.size() >= 2 && kv.first[1] == 'o') want.push_back(kv);
  auto s = d.range(KeyBound::unbounded(), KeyBound::unbounded(), SecondIsO{});
  while (auto kv = s.next()) got.emplace_back(std::string(kv->first.begin(), kv->first.end()), kv->second);
  EXPECT_EQ(got, want);
}

TEST(TermDictionary, DamagedSectionsNeverCrash) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back("term" + std::to_string(i * 13));
  // Numeric order is not byte order: "term130" sorts before "term26". Without this sort the
  // builder would refuse keys.
  std::sort(keys.begin(), keys.end());
  auto good = section(keys);
  std::mt19937 rng(5);
  for (int round = 0; round < 600; ++round) {
    auto bad = good;
    if (round % 2) {
      // The xor value lies between 1 and 255, so each step really changes the byte it hits.
      for (int i = 0; i < 3; ++i) bad[rng() % bad.size()] ^= 1 + rng() % 255;
    } else {
      bad.erase(bad.begin() + rng() % bad.size(), bad.end() - std::min<size_t>(bad.size() - 1, 20));
    }
    auto d = TermDictionary::open(FileSlice(OwnedBytes(bad)));
    // Refusing damaged data is a valid outcome. When opening succeeds, the results below are
    // ignored, since the test is about lookups and streams coming back at all.
    if (!d.ok()) continue;
    for (size_t i = 0; i < keys.size(); i += 37) (void)d->get(B(keys[i]));
    auto s = d->range(KeyBound::unbounded(), KeyBound::unbounded());
    // A damaged transducer can produce far more keys than the 2000 written, so the walk is capped
    // to keep each round finite.
    for (int n = 0; n < 50000; ++n) {
      auto kv = s.next();
      if (!kv) break;
      (void)d->term_info_from_ord(kv->second);
    }
  }
}
