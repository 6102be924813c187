#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "lumbra/src/index/index.h"
#include "lumbra/tests/test_util.h"
#include "lumbra/tests/writer_test_util.h"

using namespace lumbra;
using namespace lumbra::index;

namespace {
using MergeFields = lumbra::testing::IdBodyNumFields;
MergeFields schema() { return lumbra::testing::id_body_num_schema(/*store_body=*/false, /*store_num=*/false); }

// Every (term -> [(stored id, tf, positions)]) answer the index gives for the probe terms.
using Answers = std::map<std::string, std::vector<std::tuple<std::string, uint32_t, std::vector<uint32_t>>>>;
Answers answers(const Searcher& s, const MergeFields& st, const std::vector<Term>& probes) {
  Answers out;
  for (const Term& t : probes) {
    auto& v = out[t.debug()];
    for (uint32_t ord = 0; ord < s.segment_readers().size(); ++ord) {
      auto& seg = s.segment_readers()[ord];
      auto inv = seg->inverted_index(t.field()).value();
      auto p = inv->read_postings(termdict::term_key(t.serialized_term()), RecordOption::WithFreqsAndPositions).value();
      if (!p) continue;
      for (uint32_t d = p->doc(); d != postings::DOC_END; d = p->advance()) {
        if (seg->is_deleted(d)) continue;
        std::vector<uint32_t> pos;
        p->positions_with_offset(0, pos);
        auto doc = s.doc({ord, d}).value();
        v.emplace_back(std::get<std::string>(doc[0].second.v), p->term_freq(), pos);
      }
    }
    std::sort(v.begin(), v.end());
  }
  (void)st;
  return out;
}
// Pages of the file in the page cache and its page count, through a mapping of its own.
std::pair<size_t, size_t> cached_pages(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, 0};
  const size_t len = std::filesystem::file_size(file);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t pages = (len + page - 1) / page;
  size_t cached = 0;
  if (void* at = len ? ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED; at != MAP_FAILED) {
    std::vector<unsigned char> in(pages);
    if (::mincore(at, len, in.data()) == 0)
      for (unsigned char c : in) cached += c & 1;
    ::munmap(at, len);
  }
  ::close(fd);
  return {cached, pages};
}

// Resident kB of this process's mappings of `file`.
long mapped_resident_kb(const std::filesystem::path& file) {
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  bool in = false;
  long kb = 0;
  while (std::getline(maps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' '))
      in = line.size() >= file.string().size() && line.compare(line.size() - file.string().size(), std::string::npos, file.string()) == 0;
    else if (in && line.rfind("Rss:", 0) == 0)
      kb += std::stol(line.substr(4));
  }
  return kb;
}
}  // namespace

// A merge hands its inputs' mapped pages back as it goes, but leaves them in the page cache: a
// searcher still on those segments reads them until the merge ends, and pages pushed out of the
// cache had it wait for the disk.
TEST(SegmentMergeTest, MergeLeavesItsInputsInThePageCache) {
  lumbra::testing::TempDir dir;
  MergeFields st = schema();
  auto index = Index::create_in_dir(dir.path(), st.schema).value();
  auto w = std::move(index.writer(20'000'000).value());
  w->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
  // Enough terms that the merge hands pages back several times on its way.
  for (int seg = 0; seg < 2; ++seg) {
    for (int i = 0; i < 12'000; ++i) {
      const int n = seg * 12'000 + i;
      StoredDoc d{{st.id, OwnedValue("d" + std::to_string(n))},
                  {st.body, OwnedValue("w" + std::to_string(n) + " x" + std::to_string(n * 7919 % 100'003) + " common")},
                  {st.num, OwnedValue(uint64_t(n % 10))}};
      ASSERT_TRUE(w->add_document(d).ok());
    }
    ASSERT_TRUE(w->commit().ok());
  }
  auto reader = index.reader().value();
  auto held = reader->searcher();
  ASSERT_EQ(held->segment_readers().size(), 2u);
  std::vector<std::filesystem::path> inputs;
  for (auto& seg : held->segment_readers())
    for (auto c : {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Store})
      inputs.push_back(dir.path() / seg->meta().relative_path(c));
  size_t pages = 0, cached_before = 0;
  for (const auto& f : inputs) {
    auto [c, n] = cached_pages(f);
    cached_before += c;
    pages += n;
  }
  ASSERT_GE(pages, 32u);
  ASSERT_GE(cached_before, pages * 9 / 10);  // just written and synced

  ASSERT_TRUE(w->merge_all().ok());
  size_t cached_after = 0;
  long mapped_kb = 0;
  for (const auto& f : inputs) {
    cached_after += cached_pages(f).first;
    mapped_kb += mapped_resident_kb(f);
  }
  EXPECT_GE(cached_after, pages * 9 / 10) << "of " << pages << " pages";
  // The merge read every input page through the mappings; most were handed back.
  EXPECT_LT(static_cast<size_t>(mapped_kb) * 1024, pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) / 2);
  EXPECT_EQ(held->num_docs(), 24'000u);
  EXPECT_EQ(held->doc_freq(Term::from_field_text(st.body, "common")).value(), 24'000u);
}

TEST(SegmentMergeTest, MergingWithDeletesKeepsTheAnswers) {
  lumbra::testing::TempDir dir;
  MergeFields st = schema();
  auto index = Index::create_in_dir(dir.path(), st.schema).value();
  auto w = std::move(index.writer(20'000'000).value());
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "eps"};
  for (int seg = 0; seg < 4; ++seg) {
    for (int i = 0; i < 400; ++i) {
      const int n = seg * 400 + i;
      std::string body;
      for (int k = 0; k <= n % 7; ++k) body += words[(n + k * k) % words.size()] + " ";
      StoredDoc d{{st.id, OwnedValue("d" + std::to_string(n))}, {st.body, OwnedValue(body)}, {st.num, OwnedValue(uint64_t(n % 10))}};
      ASSERT_TRUE(w->add_document(d).ok());
    }
    ASSERT_TRUE(w->commit().ok());
    for (int i = 0; i < 400; i += 9) w->delete_term(Term::from_field_text(st.id, "d" + std::to_string(seg * 400 + i)));
  }
  w->delete_term(Term::from_field_u64(st.num, 3));
  ASSERT_TRUE(w->commit().ok());

  std::vector<Term> probes;
  for (auto& wd : words) probes.push_back(Term::from_field_text(st.body, wd));
  for (uint64_t k = 0; k < 10; ++k) probes.push_back(Term::from_field_u64(st.num, k));
  probes.push_back(Term::from_field_text(st.id, "d9"));
  probes.push_back(Term::from_field_text(st.id, "d10"));

  auto reader = index.reader().value();
  auto before = answers(*reader->searcher(), st, probes);
  const uint64_t docs_before = reader->searcher()->num_docs();
  EXPECT_FALSE(before[probes[0].debug()].empty());
  EXPECT_TRUE(before[probes.back().debug()].empty() == false);
  EXPECT_TRUE(before[Term::from_field_text(st.id, "d9").debug()].empty());
  EXPECT_GE(reader->searcher()->segment_readers().size(), 4u);

  {
    // A searcher held across the merge keeps reading its own segments.
    auto held = reader->searcher();
    ASSERT_TRUE(w->merge_all().ok());
    EXPECT_EQ(answers(*held, st, probes), before);
    for (auto& seg : held->segment_readers())
      EXPECT_TRUE(std::filesystem::exists(dir.path() / seg->meta().relative_path(SegmentComponent::Postings)));
  }
  ASSERT_TRUE(reader->reload().ok());
  auto s = reader->searcher();
  ASSERT_EQ(s->segment_readers().size(), 1u);
  EXPECT_FALSE(s->segment_readers()[0]->has_deletes());
  EXPECT_EQ(s->num_docs(), docs_before);
  EXPECT_EQ(answers(*s, st, probes), before);
  // Deleted documents are gone from the merged term dictionary's counts too.
  EXPECT_EQ(s->doc_freq(Term::from_field_u64(st.num, 3)).value(), 0u);

  // The old searcher is gone with the reload, so its segments' files can go now.
  ASSERT_TRUE(w->garbage_collect_files().wait().ok());
  w.reset();
  auto reopened = Index::open_in_dir(dir.path()).value();
  EXPECT_EQ(answers(*reopened.reader().value()->searcher(), st, probes), before);
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string()[0] != '.') ++files;
  EXPECT_EQ(files, 7u);  // meta.json and the six files of one segment without deletes
}

TEST(SegmentMergeTest, LogMergePolicyLevels) {
  auto inv = SegmentMetaInventory::create();
  auto seg = [&](uint32_t max_doc, uint32_t deleted = 0) {
    InnerSegmentMeta m{SegmentId::generate_random(), max_doc, std::nullopt};
    if (deleted) m.deletes = DeleteMeta{deleted, 1};
    return inv->track(m);
  };
  indexer::LogMergePolicy p;
  p.min_num_segments = 3;
  // Small segments all sit in the 10,000-document floor level.
  std::vector<SegmentMeta> small = {seg(10), seg(500), seg(9000)};
  auto c = p.compute_merge_candidates(small);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].segment_ids, (std::vector<SegmentId>{small[2].id(), small[1].id(), small[0].id()}));
  // Far apart sizes make separate levels, too small to merge.
  EXPECT_TRUE(p.compute_merge_candidates({seg(1'000'000), seg(100'000), seg(10)}).empty());
  // Too large segments are never merged.
  p.max_docs_before_merge = 100;
  EXPECT_TRUE(p.compute_merge_candidates({seg(1000), seg(1000), seg(1000)}).empty());
  // A level holding a segment above the deleted ratio is merged whatever its size.
  indexer::LogMergePolicy d;
  d.del_docs_ratio_before_merge = 0.5f;
  auto dc = d.compute_merge_candidates({seg(100, 60)});
  ASSERT_EQ(dc.size(), 1u);
  EXPECT_TRUE(d.compute_merge_candidates({seg(100, 50)}).empty());
}

TEST(SegmentMergeTest, CommitsMergeOnceALevelIsFull) {
  lumbra::testing::TempDir dir;
  MergeFields st = schema();
  auto index = Index::create_in_dir(dir.path(), st.schema).value();
  auto w = std::move(index.writer(20'000'000).value());
  for (int c = 0; c < 8; ++c) {
    ASSERT_TRUE(w->add_document({{st.id, OwnedValue("d" + std::to_string(c))}, {st.body, OwnedValue("x y")}}).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  // The merge runs on a merge thread and lands in the meta file when it ends.
  w->wait_merging_threads();
  auto s = index.reader().value()->searcher();
  EXPECT_EQ(s->segment_readers().size(), 1u);
  EXPECT_EQ(s->num_docs(), 8u);
  EXPECT_EQ(s->doc_freq(Term::from_field_text(st.body, "y")).value(), 8u);
}

TEST(SegmentMergeTest, LogMergePolicyCandidatesByLevel) {
  auto inv = SegmentMetaInventory::create();
  auto seg = [&](uint32_t max_doc, uint32_t deleted = 0) {
    InnerSegmentMeta m{SegmentId::generate_random(), max_doc, std::nullopt};
    if (deleted) m.deletes = DeleteMeta{deleted, 1};
    return inv->track(m);
  };
  auto ids = [](const std::vector<SegmentMeta>& v) {
    std::vector<SegmentId> out;
    for (auto& m : v) out.push_back(m.id());
    return out;
  };
  const indexer::LogMergePolicy defaults;
  // Eight small segments share the floor level and are proposed; seven are not.
  std::vector<SegmentMeta> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(seg(100));
  auto c = defaults.compute_merge_candidates(eight);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].segment_ids, ids(eight));  // equal sizes keep their input order
  EXPECT_TRUE(defaults.compute_merge_candidates(std::vector<SegmentMeta>(eight.begin(), eight.begin() + 7)).empty());
  // A large segment forms its own level ahead of the small ones and is left alone.
  std::vector<SegmentMeta> with_big = eight;
  with_big.insert(with_big.begin() + 3, seg(1'000'000));
  c = defaults.compute_merge_candidates(with_big);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].segment_ids, ids(eight));
  // One live document over the limit keeps a segment out of every candidate; at the limit it joins.
  indexer::LogMergePolicy one;
  one.min_num_segments = 1;
  EXPECT_TRUE(one.compute_merge_candidates({seg(10'000'001)}).empty());
  c = one.compute_merge_candidates({seg(10'000'001, 1)});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].segment_ids.size(), 1u);
  // Sorted by max_doc: a later segment with more live documents stays in the current level.
  indexer::LogMergePolicy two;
  two.min_num_segments = 2;
  std::vector<SegmentMeta> mixed = {seg(100'000, 90'000), seg(80'000)};
  c = two.compute_merge_candidates(mixed);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].segment_ids, ids(mixed));
  // A fully deleted segment has ratio 1.0, which never exceeds the default setting.
  EXPECT_TRUE(defaults.compute_merge_candidates({seg(50, 50)}).empty());
  EXPECT_TRUE(defaults.compute_merge_candidates({seg(0)}).empty());
  EXPECT_EQ(defaults.debug(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size: 10000, "
            "level_log_size: 0.75, del_docs_ratio_before_merge: 1, max_num_segments: 8 }");
}

// Levels that each stay below min_num_segments still add up: past max_num_segments the smallest
// segments left out of every level's merge are merged, just enough of them to get back to it.
TEST(SegmentMergeTest, LogMergePolicyBoundsTheSegmentCount) {
  auto inv = SegmentMetaInventory::create();
  auto seg = [&](uint32_t max_doc) { return inv->track(InnerSegmentMeta{SegmentId::generate_random(), max_doc, std::nullopt}); };
  indexer::LogMergePolicy p;
  p.max_num_segments = 12;
  // Five levels (sizes a factor 4 apart) of three segments: no level is full.
  std::vector<SegmentMeta> segs;
  std::map<SegmentId, uint32_t> size;
  for (uint32_t level = 0; level < 5; ++level)
    for (int i = 0; i < 3; ++i) {
      segs.push_back(seg(10'000u << (2 * level)));
      size[segs.back().id()] = segs.back().max_doc();
    }
  auto c = p.compute_merge_candidates(segs);
  ASSERT_EQ(c.size(), 1u);
  // 15 segments, 12 allowed: four merged into one.
  ASSERT_EQ(c[0].segment_ids.size(), 4u);
  std::vector<uint32_t> sizes;
  for (auto& id : c[0].segment_ids) sizes.push_back(size[id]);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{10'000, 10'000, 10'000, 40'000}));
  // At the bound nothing is proposed.
  EXPECT_TRUE(p.compute_merge_candidates(std::vector<SegmentMeta>(segs.begin(), segs.begin() + 12)).empty());
  // A full level's merge counts first: 20 segments, the eight smallest become one, and of the 13
  // left the two smallest outside that level are merged as well.
  std::vector<SegmentMeta> with_full = segs;
  for (int i = 0; i < 5; ++i) with_full.push_back(seg(10'000));
  c = p.compute_merge_candidates(with_full);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].segment_ids.size(), 8u);
  ASSERT_EQ(c[1].segment_ids.size(), 2u);
  EXPECT_EQ(size[c[1].segment_ids[0]], 40'000u);
  // Within the bound a full level alone is proposed.
  with_full.erase(with_full.begin() + 3, with_full.begin() + 9);
  c = p.compute_merge_candidates(with_full);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].segment_ids.size(), 8u);

  // Segments held by running merges are not offered but still count: the smallest free ones are
  // merged, each joining only while it is at most twice the ones before it together.
  const std::vector<SegmentMeta> twelve(segs.begin(), segs.begin() + 12);
  auto sizes_of = [&](const indexer::MergeCandidate& m) {
    std::vector<uint32_t> out;
    for (auto& id : m.segment_ids) out.push_back(size[id]);
    return out;
  };
  struct Case {
    size_t in_merge;
    std::vector<uint32_t> merged;  // empty: nothing proposed
  };
  for (const Case& t : {Case{0, {}}, Case{1, {10'000, 10'000}}, Case{4, {10'000, 10'000, 10'000, 40'000, 40'000}},
                        // More than all of them make up: each level is within twice the ones below.
                        Case{40, {10'000, 10'000, 10'000, 40'000, 40'000, 40'000, 160'000, 160'000, 160'000,
                                  640'000, 640'000, 640'000}}}) {
    c = p.compute_merge_candidates(twelve, t.in_merge);
    if (t.merged.empty()) {
      EXPECT_TRUE(c.empty()) << t.in_merge;
      continue;
    }
    ASSERT_EQ(c.size(), 1u) << t.in_merge;
    EXPECT_EQ(sizes_of(c[0]), t.merged) << t.in_merge;
  }
  // A large segment is not rewritten with one small newcomer.
  EXPECT_TRUE(p.compute_merge_candidates({seg(500'000), seg(1'000)}, 30).empty());
  // What the free segments need by themselves is still merged, as without held ones.
  c = p.compute_merge_candidates(segs, 1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(sizes_of(c[0]), (std::vector<uint32_t>{10'000, 10'000, 10'000, 40'000, 40'000}));
  // The policy that never merges stays so.
  EXPECT_TRUE(indexer::NoMergePolicy().compute_merge_candidates(segs, 40).empty());
}
