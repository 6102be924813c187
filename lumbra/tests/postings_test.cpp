#include <gtest/gtest.h>

#include <random>

#include "lumbra/base/vint.h"
#include "lumbra/src/fieldnorm/fieldnorm.h"
#include "lumbra/src/postings/postings.h"
#include "lumbra/src/postings/serializer.h"

using namespace lumbra;
using namespace lumbra::postings;

namespace {
struct Posting {
  uint32_t doc;
  std::vector<uint32_t> positions;
};

struct Built {
  std::vector<uint8_t> terms, post, pos;
  InvertedIndexReader reader() const {
    auto dict = termdict::TermDictionary::open(FileSlice(OwnedBytes(terms)));
    EXPECT_TRUE(dict.ok());
    auto r = InvertedIndexReader::open(std::move(*dict), FileSlice(OwnedBytes(post)), FileSlice(OwnedBytes(pos)), opt);
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  }
  RecordOption opt;
};

std::span<const uint8_t> key(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One term per entry, keys "t00", "t01", ...
Built build(RecordOption opt, const std::vector<std::vector<Posting>>& terms, bool record_freq = true) {
  Built b;
  b.opt = opt;
  VecWriter tw(&b.terms), pw(&b.post), xw(&b.pos);
  auto s = FieldPostingsSerializer::create(tw, pw, xw, opt, 12345, std::nullopt);
  EXPECT_TRUE(s.ok());
  for (size_t t = 0; t < terms.size(); ++t) {
    char k[24];
    snprintf(k, sizeof k, "t%02zu", t);
    EXPECT_TRUE((*s)->new_term(key(k), static_cast<uint32_t>(terms[t].size()), record_freq).ok());
    for (const Posting& p : terms[t]) {
      std::vector<uint32_t> deltas;
      uint32_t prev = 0;
      for (uint32_t x : p.positions) {
        deltas.push_back(x - prev);
        prev = x;
      }
      if (!has_positions(opt)) deltas.clear();
      (*s)->write_doc(p.doc, static_cast<uint32_t>(p.positions.size()), deltas);
    }
    EXPECT_TRUE((*s)->close_term().ok());
  }
  EXPECT_TRUE((*s)->close().ok());
  return b;
}

std::vector<Posting> random_postings(size_t n, std::mt19937& rng) {
  std::vector<Posting> out;
  uint32_t doc = rng() % 3;
  for (size_t i = 0; i < n; ++i) {
    Posting p{doc, {}};
    const size_t tf = 1 + rng() % 5;
    uint32_t pos = rng() % 10;
    for (size_t k = 0; k < tf; ++k) {
      p.positions.push_back(pos);
      pos += rng() % 7;  // equal positions are allowed
    }
    out.push_back(p);
    doc += 1 + rng() % 50;
  }
  return out;
}
}  // namespace

TEST(PostingsTest, RoundTripEveryOptionAndBlockBoundary) {
  std::mt19937 rng(7);
  const std::vector<size_t> sizes = {1, 127, 128, 129, 256, 300, 1000};
  for (RecordOption opt : {RecordOption::Basic, RecordOption::WithFreqs, RecordOption::WithFreqsAndPositions}) {
    std::vector<std::vector<Posting>> terms;
    for (size_t n : sizes) terms.push_back(random_postings(n, rng));
    Built b = build(opt, terms);
    InvertedIndexReader r = b.reader();
    EXPECT_EQ(r.total_num_tokens(), 12345u);
    for (size_t t = 0; t < terms.size(); ++t) {
      char k[24];
      snprintf(k, sizeof k, "t%02zu", t);
      auto sp = r.read_postings(key(k), RecordOption::WithFreqsAndPositions);
      ASSERT_TRUE(sp.ok() && sp->has_value());
      SegmentPostings& p = **sp;
      std::vector<uint32_t> got_pos;
      // The buffer a phrase reads into: kept from one document to the next, its growth left unset.
      UnsetVector<uint32_t> unset;
      for (const Posting& want : terms[t]) {
        ASSERT_EQ(p.doc(), want.doc) << "option " << int(opt) << " size " << sizes[t];
        if (opt == RecordOption::Basic) EXPECT_EQ(p.term_freq(), 1u);
        else EXPECT_EQ(p.term_freq(), want.positions.size());
        got_pos.clear();
        p.positions_with_offset(0, got_pos);
        if (has_positions(opt)) EXPECT_EQ(got_pos, want.positions);
        else EXPECT_TRUE(got_pos.empty());
        // Appended behind what the buffer holds, with the offset added.
        unset.assign({7u});
        p.append_positions(3, unset);
        std::vector<uint32_t> appended{7u};
        if (has_positions(opt))
          for (uint32_t x : want.positions) appended.push_back(x + 3);
        EXPECT_EQ(std::vector<uint32_t>(unset.begin(), unset.end()), appended);
        p.advance();
      }
      EXPECT_EQ(p.doc(), DOC_END);
      EXPECT_EQ(p.advance(), DOC_END);
      EXPECT_FALSE(p.error().has_value());
    }
  }
}

TEST(PostingsTest, SeekFillAndCount) {
  std::mt19937 rng(3);
  auto ps = random_postings(1000, rng);
  Built b = build(RecordOption::WithFreqs, {ps});
  InvertedIndexReader r = b.reader();
  auto open = [&] { return std::move(**r.read_postings(key("t00"), RecordOption::WithFreqs)); };
  // seek lands on the first doc >= target, across blocks.
  SegmentPostings p = open();
  for (size_t i = 0; i < ps.size(); i += 37) {
    const uint32_t target = ps[i].doc > 0 ? ps[i].doc - 1 : 0;
    const uint32_t got = p.seek(target);
    auto want = std::lower_bound(ps.begin(), ps.end(), target, [](const Posting& a, uint32_t d) { return a.doc < d; });
    ASSERT_EQ(got, want->doc);
  }
  auto [found, lb] = p.seek_exact(ps.back().doc);
  EXPECT_TRUE(found);
  EXPECT_EQ(lb, ps.back().doc);
  EXPECT_EQ(p.seek(DOC_END), DOC_END);
  EXPECT_EQ(open().seek_exact(DOC_END), std::make_pair(false, DOC_END));

  SegmentPostings q = open();
  std::array<DocId, 64> buf;
  size_t total = 0, n;
  while ((n = q.fill_buffer(buf)) > 0) {
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], ps[total + i].doc);
    total += n;
  }
  EXPECT_EQ(total, 1000u);

  std::vector<uint32_t> dead;
  for (size_t i = 0; i < ps.size(); i += 3) dead.push_back(ps[i].doc);
  AliveBitSet alive = AliveBitSet::for_test_from_deleted(dead, ps.back().doc + 1);
  SegmentPostings c = open();
  EXPECT_EQ(c.doc_freq_given_deletes(alive), 1000u - dead.size());
  EXPECT_EQ(c.doc(), ps[0].doc);  // the copy moved, not the cursor
  EXPECT_EQ(c.count(alive), 1000u - dead.size());
  EXPECT_EQ(open().count_including_deleted(), 1000u);
}

// A seek from a fresh cursor passes many blocks on skip data alone: it lands where a walk doc by
// doc does, with the same frequency and positions, for every layout.
// A cursor reads a kept copy of a term's last block in place. Its copies and moves read what it
// read, even once it is reopened on another term; reopened on a term it decodes, it reads that
// term's own block, every place past its documents the end marker.
TEST(PostingsTest, KeptLastBlockReadsAsDecodedThroughCopiesAndReopens) {
  std::mt19937 rng(11);
  // Two full blocks and a last one of 44; a last block alone of 20; a last block alone of 100.
  Built b = build(RecordOption::WithFreqs, {random_postings(300, rng), random_postings(20, rng), random_postings(100, rng)});
  InvertedIndexReader r = b.reader();
  std::vector<TermInfo> info;
  for (const char* k : {"t00", "t01", "t02"}) info.push_back(r.get_term_info(key(k)).value().value());
  using Walk = std::vector<std::pair<DocId, uint32_t>>;
  // Every document from the cursor's on, with its frequency.
  auto rest = [](SegmentPostings p) {
    Walk out;
    for (DocId d = p.doc(); d != DOC_END; d = p.advance()) out.emplace_back(d, p.term_freq());
    EXPECT_FALSE(p.error().has_value());
    return out;
  };
  std::vector<Walk> want;
  std::vector<std::shared_ptr<const DecodedTail>> kept;
  for (const TermInfo& i : info) {
    want.push_back(rest(r.read_postings_from_terminfo(i, RecordOption::WithFreqs).value()));
    BlockSegmentPostings last;
    ASSERT_TRUE(r.read_last_block(i, last).ok());
    kept.push_back(last.copy_tail());
    ASSERT_TRUE(kept.back());
  }
  auto open = [&](SegmentPostings& p, size_t t, bool keep) {
    ASSERT_TRUE(r.open_postings(info[t], RecordOption::WithFreqs, p, true).ok());
    if (keep) p.block_postings().use_tail(kept[t]);
    p.read_first();
  };
  // Past the documents of the block the cursor reads: the end marker (a seek reads them).
  auto ends_past = [](const SegmentPostings& p) {
    const auto& block = const_cast<SegmentPostings&>(p).block_postings();
    for (size_t i = block.block_len(); i < BLOCK_LEN; ++i)
      if (block.full_docs()[i] != DOC_END) return false;
    return true;
  };
  SegmentPostings p(SegmentPostings::Unopened{});
  open(p, 0, true);
  // In t00's last block, read from the kept copy.
  const DocId in_last = want[0][260].first;
  ASSERT_EQ(p.seek(in_last), in_last);
  const Walk from_last(want[0].begin() + 260, want[0].end());
  SegmentPostings copied = p;
  SegmentPostings moved_from = p;
  SegmentPostings moved = std::move(moved_from);
  // Reopened on a long last block it decodes, then on a kept short one, then on the long one again.
  open(p, 2, false);
  EXPECT_TRUE(ends_past(p));
  EXPECT_EQ(rest(p), want[2]);
  open(p, 1, true);
  EXPECT_EQ(rest(p), want[1]);
  open(p, 1, false);
  EXPECT_TRUE(ends_past(p));
  EXPECT_EQ(rest(p), want[1]);
  EXPECT_EQ(rest(copied), from_last);
  EXPECT_EQ(rest(moved), from_last);
  // A cursor moved while it reads its own decoded block reads it from its new place.
  open(p, 2, false);
  SegmentPostings own = std::move(p);
  open(p, 0, false);
  EXPECT_EQ(rest(own), want[2]);
  EXPECT_EQ(rest(p), want[0]);
  // Reopened from a kept block onto the same term decoded: its own bytes, the same documents.
  open(p, 0, true);
  ASSERT_EQ(p.seek(in_last), in_last);
  open(p, 0, false);
  EXPECT_EQ(rest(p), want[0]);
  // Lent, the kept block takes no count of its own; copies, moves and copy_tail take one each, so
  // that they read it once the lender has let it go.
  std::shared_ptr<const DecodedTail> lender = kept[0];
  ASSERT_TRUE(r.open_postings(info[0], RecordOption::WithFreqs, p, true).ok());
  p.block_postings().lend_tail(lender);
  p.read_first();
  const long held = lender.use_count();
  ASSERT_EQ(p.seek(in_last), in_last);
  EXPECT_EQ(lender.use_count(), held);
  EXPECT_EQ(p.block_postings().copy_tail().use_count(), held + 1);
  SegmentPostings lent_copy = p;
  SegmentPostings lent_moved = std::move(p);
  EXPECT_EQ(lender.use_count(), held + 2);
  lender.reset();
  kept[0].reset();
  open(p, 2, false);
  EXPECT_EQ(rest(lent_copy), from_last);
  EXPECT_EQ(rest(lent_moved), from_last);
}

TEST(PostingsTest, FarSeeksLandAsAWalkDoes) {
  std::mt19937 rng(5);
  const auto ps = random_postings(3000, rng);
  for (RecordOption opt : {RecordOption::Basic, RecordOption::WithFreqs, RecordOption::WithFreqsAndPositions}) {
    Built b = build(opt, {ps});
    InvertedIndexReader r = b.reader();
    std::vector<uint32_t> targets = {0, ps[127].doc, ps[127].doc + 1, ps[128].doc, ps[1000].doc - 1, ps[2943].doc,
                                     ps[2944].doc, ps[2999].doc, ps[2999].doc + 1};
    for (size_t i = 5; i < ps.size(); i += 211) targets.push_back(ps[i].doc);
    for (uint32_t target : targets) {
      auto sp = r.read_postings(key("t00"), RecordOption::WithFreqsAndPositions);
      ASSERT_TRUE(sp.ok() && sp->has_value());
      SegmentPostings& p = **sp;
      auto want = std::lower_bound(ps.begin(), ps.end(), target, [](const Posting& a, uint32_t d) { return a.doc < d; });
      const uint32_t got = p.seek(target);
      ASSERT_FALSE(p.error().has_value()) << "option " << int(opt) << " target " << target;
      if (want == ps.end()) {
        EXPECT_EQ(got, DOC_END);
        continue;
      }
      ASSERT_EQ(got, want->doc) << "option " << int(opt) << " target " << target;
      EXPECT_EQ(p.term_freq(), opt == RecordOption::Basic ? 1u : want->positions.size());
      std::vector<uint32_t> pos;
      p.positions_with_offset(0, pos);
      if (has_positions(opt)) {
        EXPECT_EQ(pos, want->positions) << "target " << target;
      }
      // And it goes on from there as the walk does.
      if (want + 1 != ps.end()) {
        EXPECT_EQ(p.advance(), (want + 1)->doc);
      }
    }
  }
}

// Skip data whose third of four entries gives a frequency width over 32: a seek that passes the
// entry and one that stops at it both fail, as moving block by block does; the entries before it
// still read.
TEST(PostingsTest, ASeekOverADamagedSkipEntryFails) {
  // Four full blocks and a tail of 3, with frequencies: last document, width byte, frequency
  // width, the best pair.
  std::vector<uint8_t> skip;
  const uint32_t lasts[] = {200, 400, 600, 800};
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 4; ++b) skip.push_back(static_cast<uint8_t>(lasts[i] >> (8 * b)));
    skip.push_back(7);
    skip.push_back(i == 2 ? 40 : 2);
    skip.push_back(1);
    skip.push_back(1);
  }
  for (uint32_t target : {300u, 500u, 700u, 900u}) {
    SkipDataReader r(OwnedBytes(skip), 4 * BLOCK_LEN + 3, RecordOption::WithFreqs);
    ASSERT_TRUE(r.init().ok());
    const bool reaches_damage = target > lasts[1];
    auto sought = r.seek(target);
    EXPECT_EQ(sought.ok(), !reaches_damage) << "target " << target;
    if (!reaches_damage) {
      EXPECT_EQ(r.last_doc_in_block(), 400u);
      EXPECT_EQ(r.byte_offset(), 16u * (7 + 2));
    }
  }
}

TEST(PostingsTest, ExactBytesOfSmallTerms) {
  // 128 consecutive docs from 0 with all frequencies 1: widths 0, so no block bytes at all.
  std::vector<Posting> run;
  for (uint32_t d = 0; d < 128; ++d) run.push_back({d, {0}});
  Built b = build(RecordOption::WithFreqs, {run, {{0, {0}}, {300, {1, 2}}}});
  // header u64, then VInt skip len 8, skip entry (last doc 127, 0x40, 0, wand 0 0), then the tail term.
  std::vector<uint8_t> want = {0x39, 0x30, 0, 0, 0, 0, 0, 0, 0x88, 127, 0, 0, 0, 0x40, 0, 0, 0,
                               0x80, 0x2C, 0x82, 0x81, 0x82};
  EXPECT_EQ(b.post, want);
  EXPECT_TRUE(b.pos.empty());
  // Without frequencies in a frequency field the term reads as Basic.
  std::vector<Posting> many;
  for (uint32_t d = 0; d < 300; ++d) many.push_back({d * 2, {0, 1}});
  Built nf = build(RecordOption::WithFreqs, {many}, false);
  auto p = std::move(**nf.reader().read_postings(key("t00"), RecordOption::WithFreqs));
  EXPECT_EQ(p.block_postings().freq_mode(), FreqMode::NoFreq);
  EXPECT_EQ(p.term_freq(), 1u);
  EXPECT_EQ(p.count_including_deleted(), 300u);
}

// A full block stores the pair (length id, frequency) of its best-scoring document, wherever it
// stands in the block; the frequency is capped at 255.
TEST(PostingsTest, FullBlockStoresItsBestPair) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, std::pair<uint8_t, uint32_t>>> docs;  // doc -> (length id, frequency)
    uint8_t want_id;
    uint8_t want_tf;
  };
  const std::vector<Case> cases = {
      {"all alike: the last", {}, 40, 1},
      {"the first", {{0, {40, 9}}}, 40, 9},
      {"in the middle, shorter", {{37, {2, 1}}}, 2, 1},
      {"more often beats shorter", {{20, {2, 1}}, {90, {40, 6}}}, 40, 6},
      {"shorter at the same frequency", {{5, {30, 3}}, {6, {3, 3}}, {7, {30, 3}}}, 3, 3},
      {"the last, capped", {{127, {60, 300}}}, 60, 255},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> ids(128, 40);
    std::vector<uint32_t> tfs(128, 1);
    for (const auto& [doc, pair] : c.docs) {
      ids[doc] = pair.first;
      tfs[doc] = pair.second;
    }
    std::vector<uint8_t> terms, post, pos;
    VecWriter tw(&terms), pw(&post), xw(&pos);
    auto s = FieldPostingsSerializer::create(tw, pw, xw, RecordOption::WithFreqs, 128 * 20,
                                             fieldnorm::FieldNormReader(OwnedBytes(ids)));
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->new_term(key("t"), 128, true).ok());
    for (uint32_t d = 0; d < 128; ++d) (*s)->write_doc(d, tfs[d], {});
    ASSERT_TRUE((*s)->close_term().ok());
    ASSERT_TRUE((*s)->close().ok());
    // The header (u64), the skip length, then the entry: last doc (u32), the two widths, the pair.
    ASSERT_GE(post.size(), 17u) << c.what;
    EXPECT_EQ(post[15], c.want_id) << c.what;
    EXPECT_EQ(post[16], c.want_tf) << c.what;
  }
}

TEST(PostingsTest, TermsMustIncrease) {
  std::vector<uint8_t> t, p, x;
  VecWriter tw(&t), pw(&p), xw(&x);
  auto s = std::move(FieldPostingsSerializer::create(tw, pw, xw, RecordOption::Basic, 0, std::nullopt).value());
  ASSERT_TRUE(s->new_term(key("b"), 0, false).ok());
  ASSERT_TRUE(s->close_term().ok());
  EXPECT_FALSE(s->new_term(key("a"), 0, false).ok());
}

TEST(PostingsTest, MalformedBytesGiveErrorsNotCrashes) {
  std::mt19937 rng(11);
  Built b = build(RecordOption::WithFreqsAndPositions, {random_postings(400, rng)});
  InvertedIndexReader r = b.reader();
  TermInfo info = *r.get_term_info(key("t00")).value();
  // Ranges outside the section.
  TermInfo bad = info;
  bad.postings_range.end = b.post.size() + 100;
  EXPECT_FALSE(r.read_postings_from_terminfo(bad, RecordOption::WithFreqsAndPositions).ok());
  bad = info;
  bad.positions_range.end = b.pos.size() + 1;
  EXPECT_FALSE(r.read_postings_from_terminfo(bad, RecordOption::WithFreqsAndPositions).ok());
  // A doc_freq that claims more blocks than the bytes hold.
  bad = info;
  bad.doc_freq = 100000;
  auto o = r.read_postings_from_terminfo(bad, RecordOption::WithFreqs);
  if (o.ok()) {
    o->count_including_deleted();
    EXPECT_TRUE(o->error().has_value());
  }
  // Every truncation of the term's bytes and every single-byte flip: errors or wrong docs, never a crash.
  for (uint64_t cut = 0; cut < info.postings_range.len(); cut += 7) {
    auto c = BlockSegmentPostings::open(info.doc_freq,
                                        FileSlice(OwnedBytes(std::vector<uint8_t>(b.post.begin() + 8 + info.postings_range.start,
                                                                                  b.post.begin() + 8 + info.postings_range.start + cut))),
                                        RecordOption::WithFreqsAndPositions, RecordOption::WithFreqs);
    if (!c.ok()) continue;
    for (int i = 0; i < 10 && c->advance().ok(); ++i) {
    }
  }
  for (size_t i = 8; i < b.post.size(); i += 3) {
    auto copy = b.post;
    copy[i] ^= 0xA5;
    auto dict = termdict::TermDictionary::open(FileSlice(OwnedBytes(b.terms)));
    auto rr = InvertedIndexReader::open(std::move(*dict), FileSlice(OwnedBytes(copy)), FileSlice(OwnedBytes(b.pos)),
                                        RecordOption::WithFreqsAndPositions);
    auto sp = rr->read_postings_from_terminfo(info, RecordOption::WithFreqsAndPositions);
    if (!sp.ok()) continue;
    std::vector<uint32_t> pos;
    for (int k = 0; k < 500 && sp->doc() != DOC_END; ++k) {
      pos.clear();
      sp->positions_with_offset(0, pos);
      sp->advance();
    }
  }
  EXPECT_FALSE(PositionStreamReader::open(OwnedBytes()).ok());
}
