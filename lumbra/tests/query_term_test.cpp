#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/query/bm25.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/term_query.h"
#include "lumbra/tests/query_fixture.h"

namespace lumbra {
namespace {

using namespace lumbra::query;
using collector::DocAddress;
using collector::TopDocs;
using testing::MemSegment;
using testing::body;

TEST(Bm25, IdfNormCacheBoostAndBound) {
  EXPECT_FLOAT_EQ(idf(0, 10), std::log(22.0f));
  EXPECT_GT(idf(10, 10), 0.0f);
  Bm25Weight w = Bm25Weight::for_one_term(3, 10, 10.0f);
  EXPECT_EQ(w.norm_cache()[10], 1.2f);
  EXPECT_EQ(w.score(10, 1), 1.0f / 2.2f * w.weight());
  EXPECT_EQ(w.boost_by(1.0f).weight(), w.weight());
  EXPECT_EQ(w.boost_by(2.0f).weight(), w.weight() * 2.0f);
  EXPECT_EQ(w.boost_by(2.0f).shared_cache().get(), w.shared_cache().get());
  EXPECT_EQ(Bm25Weight::make(Explanation("x", 1.0f), 5.0f).weight(), 2.2f);
  // Frequency 1 is looked up, not divided: to the bit the score the division gives (score_tf
  // divides), at every length id, for averages short, odd, long and degenerate.
  for (float average : {0.0f, 0.37f, 1.0f, 3.7f, 10.0f, 123.45f, 1e6f}) {
    const Bm25Weight a = Bm25Weight::for_one_term(3, 10, average);
    for (int id = 0; id < 256; ++id) {
      const auto u8 = static_cast<uint8_t>(id);
      EXPECT_EQ(std::bit_cast<uint32_t>(a.score(u8, 1)), std::bit_cast<uint32_t>(a.score_tf(u8, 1.0f))) << average << " " << id;
      EXPECT_EQ(std::bit_cast<uint32_t>(a.tf_part(u8, 1)), std::bit_cast<uint32_t>(1.0f / (1.0f + a.norm_cache()[u8])));
    }
  }
  // A term cannot occur more often than its field is long, and a length id stands for lengths up to
  // the next id's (the longest for all up to 2^32): a field of one word repeated, under a short
  // average too.
  for (float average : {1.0f, 3.0f, 10.0f, 200.0f}) {
    Bm25Weight a = Bm25Weight::for_one_term(3, 10, average);
    for (int id = 1; id < 256; ++id) {
      const uint32_t len = id < 255 ? fieldnorm::id_to_fieldnorm(static_cast<uint8_t>(id + 1)) - 1 : 0xFFFFFFFFu;
      for (uint32_t tf : {1u, len / 2 + 1, len}) EXPECT_GE(a.max_score(), a.score(static_cast<uint8_t>(id), tf)) << average << " " << id;
    }
  }

  Explanation e = w.explain(41, 2);
  ASSERT_TRUE(e.details());
  ASSERT_EQ(e.details()->size(), 3u);
  EXPECT_EQ((*e.details())[0].description(), "(K1+1)");
  EXPECT_EQ((*e.details())[1].description(), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  const Explanation& tfe = (*e.details())[2];
  EXPECT_EQ((*tfe.details())[3].description(), "dl, length of field");
  EXPECT_EQ((*tfe.details())[3].value(), 42.0f);
  EXPECT_EQ(e.value(), w.score(41, 2));

  // A borrowed copy scores and explains as the weight does, and counts no reference to its tables.
  for (Bm25Weight src : {w, Bm25Weight::make(Explanation("given", 1.5f), 7.0f)}) {
    const long refs = src.shared_cache().use_count();
    {
      const Bm25Weight lent = src.borrowed();
      EXPECT_EQ(src.shared_cache().use_count(), refs);
      EXPECT_EQ(lent.shared_cache().get(), src.shared_cache().get());
      EXPECT_EQ(lent.max_score(), src.max_score());
      for (uint8_t id : {0, 41, 255}) EXPECT_EQ(lent.score(id, 3), src.score(id, 3));
      EXPECT_EQ(lent.explain(41, 2).value(), src.explain(41, 2).value());
      ASSERT_TRUE(lent.idf_explain() && src.idf_explain());
      EXPECT_EQ(lent.idf_explain()->description(), src.idf_explain()->description());
    }
    EXPECT_EQ(src.shared_cache().use_count(), refs);
  }
}

// A searcher's totals never change: every weight over it, of one term or several, reads one norm
// table per field, the one its average length gives.
TEST(Bm25, SearcherSharesOneNormTablePerField) {
  std::mt19937 rng(5);
  auto a = std::make_shared<MemSegment>(lumbra::testing::random_docs(rng, 300, 6, 20));
  auto b = std::make_shared<MemSegment>(lumbra::testing::random_docs(rng, 200, 6, 40));
  auto searcher = lumbra::testing::searcher_of({a, b});
  Bm25Weight one = Bm25Weight::for_terms(searcher, {body("w0")}).value();
  Bm25Weight two = Bm25Weight::for_terms(searcher, {body("w1"), body("w2")}).value();
  EXPECT_EQ(one.shared_cache().get(), two.shared_cache().get());
  EXPECT_EQ(one.norm_cache(), Bm25Weight::norm_table(one.average_fieldnorm())->norm);
  EXPECT_EQ(one.average_fieldnorm(), two.average_fieldnorm());
  // Another searcher, another average: its own table.
  auto other = lumbra::testing::searcher_of({a});
  Bm25Weight alone = Bm25Weight::for_terms(other, {body("w0")}).value();
  EXPECT_NE(alone.shared_cache().get(), one.shared_cache().get());
  EXPECT_EQ(alone.norm_cache(), Bm25Weight::norm_table(alone.average_fieldnorm())->norm);
}

// A block's pair, the best under its segment's average, read under the search's average bounds
// every document of the block, for a search average above, at and below the segment's; and for a
// larger average the bound is nearly reached (a long document of high frequency), so it is not
// looser than it must be.
TEST(Bm25, StoredPairBoundsItsBlockUnderAnotherAverage) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> id(0, 255), tf(1, 300);
  for (float own : {3.0f, 40.0f, 500.0f}) {
    for (float ratio : {0.5f, 0.97f, 1.0f, 1.03f, 3.0f}) {
      const float used = own * ratio;
      Bm25Weight w = Bm25Weight::for_one_term(30, 1000, used);
      BlockBounds b{&w, own == used ? 0.0f : own, own < used ? own / used : 1.0f};
      for (int block = 0; block < 200; ++block) {
        std::vector<std::pair<uint8_t, float>> docs;
        for (int i = 0; i < 128; ++i) docs.emplace_back(static_cast<uint8_t>(id(rng)), static_cast<float>(tf(rng)));
        auto pair = *std::max_element(docs.begin(), docs.end(), [&](const auto& x, const auto& y) {
          return Bm25Weight::tf_part_under(own, x.first, x.second) < Bm25Weight::tf_part_under(own, y.first, y.second);
        });
        const float bound = b.stored(pair.first, pair.second);
        for (auto [i, f] : docs) ASSERT_LE(w.score_tf(i, f), bound) << own << " " << ratio << " " << int(i) << " " << f;
      }
      if (ratio > 1.0f) {
        // Lengths and frequencies that keep the pair's part under the segment's average: the best of
        // them under the search's average comes within a hundredth of the bound.
        const float bound = b.stored(60, 3.0f);
        float best = 0.0f;
        for (int i = 0; i < 256; ++i)
          for (float f = 1.0f; f < 1e6f; f *= 1.5f)
            if (Bm25Weight::tf_part_under(own, static_cast<uint8_t>(i), f) <= Bm25Weight::tf_part_under(own, 60, 3.0f))
              best = std::max(best, w.score_tf(static_cast<uint8_t>(i), f));
        EXPECT_LE(best, bound);
        EXPECT_GT(best, bound * 0.99f) << own << " " << ratio;
      }
    }
  }
}

// A block's parts, worked out together, are each document's tf_part to the bit, and the index is the
// first best one, for every length of block, kind of norms and frequency (those from 2^31 on, and
// none), and NaN parts from a zero average.
TEST(Bm25, BlockPartsAreEachDocumentsOwnAndTheFirstBest) {
  std::mt19937 rng(7);
  std::vector<uint8_t> ids(300);
  for (auto& i : ids) i = static_cast<uint8_t>(rng() % 256);
  ids[3] = 0;
  const fieldnorm::FieldNormReader stored(OwnedBytes::borrowed(ids.data(), 200));  // docs 200.. read id 0
  const fieldnorm::FieldNormReader constant = fieldnorm::FieldNormReader::constant(300, 17);
  const fieldnorm::FieldNormReader zeros(OwnedBytes::borrowed(ids.data() + 3, 1));  // every doc id 0
  struct Case {
    const char* name;
    std::vector<uint32_t> freqs;  // empty: none (each 1)
    float average;
    const fieldnorm::FieldNormReader* norms;
  };
  auto freqs = [&](size_t n, uint32_t most) {
    std::vector<uint32_t> f(n);
    for (auto& x : f) x = 1 + static_cast<uint32_t>(rng() % most);
    return f;
  };
  std::vector<Case> cases = {
      {"few", freqs(128, 5), 11.0f, &stored},
      {"ties", std::vector<uint32_t>(128, 3), 11.0f, &constant},
      {"large", {7, 0x7FFFFFFFu, 0x80000000u, 9, 0xFFFFFFFFu, 0x80000001u, 2, 3, 0xFFFFFFF0u}, 11.0f, &stored},
      {"none", {}, 11.0f, &stored},
      {"zero average", freqs(128, 40), 0.0f, &stored},
      {"only NaN", freqs(9, 40), 0.0f, &zeros},
  };
  for (const Case& c : cases) {
    const Bm25Weight w = Bm25Weight::for_one_term(30, 1000, c.average);
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{8}, size_t{9}, size_t{127}, size_t{128}}) {
      const size_t len = c.freqs.empty() ? n : std::min(n, c.freqs.size());
      std::vector<uint32_t> docs(len);
      for (size_t i = 0; i < len; ++i) docs[i] = static_cast<uint32_t>(i * 2 + (i % 3));  // some past the norms
      std::vector<float> parts(len + 1, -7.0f);
      const uint32_t* f = c.freqs.empty() ? nullptr : c.freqs.data();
      const size_t at = w.tf_parts(*c.norms, docs.data(), f, len, parts.data());
      float top = -1.0f;
      size_t want = len;
      for (size_t i = 0; i < len; ++i) {
        const float part = w.tf_part(c.norms->fieldnorm_id(docs[i]), f ? f[i] : 1);
        ASSERT_EQ(std::bit_cast<uint32_t>(parts[i]), std::bit_cast<uint32_t>(part)) << c.name << " " << n << " " << i;
        if (part > top) {
          top = part;
          want = i;
        }
      }
      EXPECT_EQ(at, want) << c.name << " " << n;
      EXPECT_EQ(parts[len], -7.0f) << c.name << " " << n;  // nothing written past the block
    }
  }
}

// Scores of the best ten documents are the float values of the formula, step by step.
TEST(TermQuery, TopTenEqualsHandComputedScores) {
  std::mt19937 rng(7);
  auto s0 = std::make_shared<MemSegment>(testing::random_docs(rng, 700, 12, 40));
  auto s1 = std::make_shared<MemSegment>(testing::random_docs(rng, 500, 12, 40));
  auto searcher = testing::searcher_of({s0, s1});
  for (std::string word : {"w0", "w3", "w11"}) {
    uint64_t N = 1200, n = 0, T = 0;
    for (auto* s : {s0.get(), s1.get()}) {
      T += s->total_num_tokens(0).value();
      n += s->doc_freq(body(word)).value().value_or(0);
    }
    float avg = static_cast<float>(T) / static_cast<float>(N);
    float a = static_cast<float>(N - n) + 0.5f;
    float b = static_cast<float>(n) + 0.5f;
    float weight = std::log(a / b + 1.0f) * 2.2f;
    std::vector<std::pair<float, DocAddress>> expected;
    uint32_t ord = 0;
    for (auto* s : {s0.get(), s1.get()}) {
      for (DocId d = 0; d < s->max_doc(); ++d) {
        uint32_t tf = static_cast<uint32_t>(std::count(s->docs()[d].begin(), s->docs()[d].end(), word));
        if (!tf) continue;
        float len = static_cast<float>(fieldnorm::id_to_fieldnorm(fieldnorm::fieldnorm_to_id(uint32_t(s->docs()[d].size()))));
        float norm = ((len * 0.75f) / avg + 0.25f) * 1.2f;
        float f = static_cast<float>(tf);
        expected.emplace_back((f / (f + norm)) * weight, DocAddress{ord, d});
      }
      ++ord;
    }
    std::sort(expected.begin(), expected.end(), [](auto& x, auto& y) {
      return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    expected.resize(std::min<size_t>(10, expected.size()));
    TermQuery q(body(word), RecordOption::WithFreqs);
    auto got = searcher.search(q, TopDocs::with_limit(10).value());
    ASSERT_TRUE(got.ok()) << got.error().display();
    ASSERT_EQ(got->size(), expected.size()) << word;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ((*got)[i].first, expected[i].first) << word << " rank " << i;
      EXPECT_EQ((*got)[i].second, expected[i].second) << word << " rank " << i;
    }
  }
}

TEST(TermQuery, AbsentTermAndNonMatchingExplain) {
  MemSegment seg({{"a", "b"}, {"b"}, {"c"}});
  auto searcher = testing::searcher_of({std::make_shared<MemSegment>(seg)});
  TermQuery absent(body("zz"), RecordOption::WithFreqs);
  auto w = absent.weight(EnableScoring::enabled(searcher.schema(), searcher)).value();
  EXPECT_EQ(w->count(seg).value(), 0u);
  int batches = 0;
  ASSERT_TRUE(w->for_each_no_score(seg, [&](std::span<const DocId>) { ++batches; }).ok());
  EXPECT_EQ(batches, 0);
  auto e = w->explain(seg, 7);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().display(), "An invalid argument was passed: 'Document #(7) does not match'");

  TermQuery b(body("b"), RecordOption::WithFreqs);
  auto wb = b.weight(EnableScoring::enabled(searcher.schema(), searcher)).value();
  EXPECT_FALSE(wb->explain(seg, 2).ok());
  auto ok = wb->explain(seg, 1);
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(ok->context());
  EXPECT_EQ(ok->context()->front(), "Term=" + body("b").debug());
}

TEST(TermQuery, EveryDocumentWithoutScoringAndDeletions) {
  MemSegment seg({{"a"}, {"a", "b"}, {"a"}, {"a"}}, {2});
  auto searcher = testing::searcher_of({std::make_shared<MemSegment>(seg)});
  TermQuery q(body("a"), RecordOption::WithFreqs);
  auto off = q.weight(EnableScoring::disabled(searcher.schema())).value();
  auto s = off->scorer(seg, 1.0f).value();
  EXPECT_EQ(s->kind(), ScorerKind::All);
  EXPECT_EQ(off->count(seg).value(), 3u);
  auto pr = off->for_each_pruning(0.0f, seg, [](DocId, Score) { return 0.0f; });
  ASSERT_FALSE(pr.ok());
  EXPECT_EQ(pr.error().display(), "An invalid argument was passed: 'for each pruning should only be called if scoring is enabled'");
  auto on = q.weight(EnableScoring::enabled(searcher.schema(), searcher)).value();
  EXPECT_EQ(on->scorer(seg, 1.0f).value()->kind(), ScorerKind::Term);
  EXPECT_EQ(searcher.count(q).value(), 3u);
}

TEST(TermQuery, FieldNotIndexed) {
  auto searcher = testing::searcher_of({});
  TermQuery q(Term::from_field_text(1, "x"), RecordOption::Basic);
  auto w = q.weight(EnableScoring::disabled(searcher.schema()));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().display(), "Schema error: 'Field \"raw\" is not indexed.'");
}

// Batches of 64: exactly 64 matches give a full batch and then an empty one.
TEST(Weight, NoScoreBatches) {
  for (auto [n, want] : std::vector<std::pair<size_t, std::vector<size_t>>>{{64, {64, 0}}, {65, {64, 1}}, {3, {3}}}) {
    std::vector<std::vector<std::string>> docs(n, {"a"});
    docs.push_back({"b"});
    MemSegment seg(docs);
    auto searcher = testing::searcher_of({std::make_shared<MemSegment>(seg)});
    TermQuery q(body("a"), RecordOption::WithFreqs);
    auto w = q.weight(EnableScoring::enabled(searcher.schema(), searcher)).value();
    std::vector<size_t> sizes;
    ASSERT_TRUE(w->for_each_no_score(seg, [&](std::span<const DocId> b) { sizes.push_back(b.size()); }).ok());
    EXPECT_EQ(sizes, want) << n;
  }
}

// The pruned walk reports exactly the documents that beat the running threshold, like the plain loop.
TEST(TermScorer, SingleScorerPruningMatchesPlainLoop) {
  std::mt19937 rng(3);
  MemSegment seg(testing::random_docs(rng, 3000, 6, 30));
  auto searcher = testing::searcher_of({std::make_shared<MemSegment>(seg)});
  TermQuery q(body("w1"), RecordOption::WithFreqs);
  auto w = q.weight(EnableScoring::enabled(searcher.schema(), searcher)).value();
  for (float start : {0.0f, 1.0f, 1e9f}) {
    auto run = [&](bool pruned) {
      std::vector<std::pair<DocId, float>> seen;
      float rise = 0.0f;
      auto cb = [&](DocId d, Score s) {
        seen.emplace_back(d, s);
        rise = std::max(rise, s * 0.98f);
        return std::max(start, rise);
      };
      auto sc = w->scorer(seg, 1.0f).value();
      if (pruned) block_wand_single_scorer(static_cast<TermScorer&>(*sc), start, cb);
      else for_each_pruning_scorer(*sc, start, cb);
      return seen;
    };
    EXPECT_EQ(run(true), run(false)) << start;
  }
  // A threshold at or above every score never calls back.
  auto sc = w->scorer(seg, 1.0f).value();
  float top = static_cast<TermScorer&>(*sc).max_score();
  int calls = 0;
  block_wand_single_scorer(static_cast<TermScorer&>(*sc), top, [&](DocId, Score) { return ++calls, top; });
  EXPECT_EQ(calls, 0);
}

TEST(Scorers, AllEmptyBoost) {
  AllScorer all(0, 130);
  std::array<DocId, 64> buf;
  EXPECT_EQ(all.fill_buffer(buf), 64u);
  EXPECT_EQ(all.fill_buffer(buf), 64u);
  EXPECT_EQ(all.fill_buffer(buf), 2u);
  EXPECT_EQ(buf[1], 129u);
  EXPECT_EQ(all.doc(), TERMINATED);
  AllScorer all2(0, 10);
  EXPECT_EQ(all2.seek_exact(TERMINATED), std::make_pair(false, TERMINATED));
  EXPECT_EQ(all2.seek(4), 4u);
  EXPECT_EQ(all2.count_including_deleted(), 6u);
  EmptyScorer e;
  EXPECT_EQ(e.doc(), TERMINATED);
  EXPECT_EQ(e.fill_buffer(buf), 0u);

  MemSegment seg({{"a"}, {"b"}});
  AllWeight aw;
  auto boosted = aw.scorer(seg, 3.0f).value();
  EXPECT_EQ(boosted->score(), 3.0f);
  EXPECT_EQ(aw.scorer(seg, 1.0f).value()->kind(), ScorerKind::All);
  BoostQuery bq(std::make_unique<AllQuery>(), 2.0f);
  EXPECT_EQ(bq.debug(), "Boost(query=AllQuery, boost=2)");
  EXPECT_EQ(BoostQuery(std::make_unique<AllQuery>(), 0.5f).debug(), "Boost(query=AllQuery, boost=0.5)");
  auto searcher = testing::searcher_of({std::make_shared<MemSegment>(seg)});
  auto bw = bq.weight(EnableScoring::enabled(searcher.schema(), searcher)).value();
  auto ex = bw->explain(seg, 1).value();
  EXPECT_EQ(ex.description(), "Boost x2 of ...");
  EXPECT_EQ(ex.value(), 2.0f);
  EXPECT_FALSE(bw->explain(seg, 2).ok());
}

}  // namespace
}  // namespace lumbra
