/*
 * Writes real indexes into temporary directories and checks what a searcher sees after adds,
 * deletes, clears, commits, reloads and a reopen. The flow is the same throughout: a writer takes
 * documents and deletes, commit publishes them, and a searcher taken from a new or reloaded reader
 * counts and fetches the result. Other tests cover the writer lock, several threads sharing one
 * writer, and memory budgets that force segments to be cut or are refused outright.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "lumbra/src/index/index.h"
#include "lumbra/tests/test_util.h"
#include "lumbra/tests/writer_test_util.h"

using namespace lumbra;
using namespace lumbra::index;

namespace {
using Fields = lumbra::testing::IdBodyNumFields;

Fields make_schema() { return lumbra::testing::id_body_num_schema(/*store_body=*/true, /*store_num=*/true); }

// The number i goes into both the id text and the num field, so doc 77 can be found by the term
// "doc77" or by the number 77.
StoredDoc doc(const Fields& f, uint64_t i, const std::string& body) {
  return {{f.id, OwnedValue("doc" + std::to_string(i))}, {f.body, OwnedValue(body)}, {f.num, OwnedValue(i)}};
}

// Returns the first value stored under f, or an empty string if there is none. The value must be
// text, or std::get throws.
std::string text_of(const StoredDoc& d, Field f) {
  for (auto& [k, v] : d)
    if (k == f) return std::get<std::string>(v.v);
  return {};
}

std::set<std::string> files_in(const std::filesystem::path& p) {
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(p)) out.insert(e.path().filename().string());
  return out;
}
}  // namespace

TEST(WriteIndexTest, AddDeleteReaddRestartAndCollect) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  {
    // Index, writer and reader live in this inner block, so they are all destroyed before the
    // directory is opened again below.
    auto index = Index::create_in_dir(dir.path(), f.schema);
    ASSERT_TRUE(index.ok()) << index.error().display();
    auto w = index->writer(20'000'000);
    ASSERT_TRUE(w.ok()) << w.error().display();
    for (uint64_t i = 0; i < 10000; ++i) {
      std::string body = (i % 2 ? "odd " : "even ") + std::string("number ") + std::to_string(i) +
                         (i % 128 == 0 ? " special" : "");
      ASSERT_TRUE((*w)->add_document(doc(f, i, body)).ok());
    }
    auto c = (*w)->commit();
    ASSERT_TRUE(c.ok()) << c.error().display();

    auto reader = index->reader();
    ASSERT_TRUE(reader.ok()) << reader.error().display();
    auto s = (*reader)->searcher();
    EXPECT_EQ(s->num_docs(), 10000u);
    EXPECT_EQ(*s->doc_freq(Term::from_field_text(f.body, "odd")), 5000u);
    // Multiples of 128 below 10000 run from 0 to 9984, which is 78 * 128, so 79 documents carry
    // the word.
    EXPECT_EQ(*s->doc_freq(Term::from_field_text(f.body, "special")), 79u);
    EXPECT_EQ(*s->doc_freq(Term::from_field_u64(f.num, 77)), 1u);
    auto hits = s->term_docs(Term::from_field_text(f.id, "doc4321"));
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u);
    auto d = s->doc((*hits)[0]);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(text_of(*d, f.body), "odd number 4321");

    // Replace one document and delete another; a delete must not hit the re-added version.
    (*w)->delete_term(Term::from_field_text(f.id, "doc4321"));
    // Added after the delete of the same id and in the same commit, so the delete must reach the
    // older version and spare this one.
    ASSERT_TRUE((*w)->add_document(doc(f, 4321, "replaced text")).ok());
    (*w)->delete_term(Term::from_field_text(f.id, "doc7"));
    ASSERT_TRUE((*w)->commit().ok());
    ASSERT_TRUE((*reader)->reload().ok());
    // The searcher held so far stays on the first commit, so a new one is fetched after the
    // reload. The count is 10000, less one replaced, plus its new version, less doc7: 9999.
    s = (*reader)->searcher();
    EXPECT_EQ(s->num_docs(), 9999u);
    hits = s->term_docs(Term::from_field_text(f.id, "doc4321"));
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(text_of(*s->doc((*hits)[0]), f.body), "replaced text");
    EXPECT_TRUE(s->term_docs(Term::from_field_text(f.id, "doc7"))->empty());
    EXPECT_EQ(s->term_docs(Term::from_field_text(f.body, "replaced"))->size(), 1u);
  }
  // After a restart the same answers, and only live files remain.
  auto index = Index::open_in_dir(dir.path());
  ASSERT_TRUE(index.ok()) << index.error().display();
  auto s = (*index->reader())->searcher();
  EXPECT_EQ(s->num_docs(), 9999u);
  auto hits = s->term_docs(Term::from_field_text(f.id, "doc4321"));
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(text_of(*s->doc((*hits)[0]), f.body), "replaced text");

  // Expected directory content: the two bookkeeping files plus what the live segments list. The
  // existence check is there because a segment may list a file that was not written.
  std::set<std::string> live{"meta.json", ".managed.json"};
  for (auto& seg : s->segment_readers())
    for (auto& p : seg->meta().list_files())
      if (std::filesystem::exists(dir.path() / p)) live.insert(p.string());
  std::set<std::string> on_disk = files_in(dir.path());
  // Lock files may remain and are not index data, so they are left out; erasing a name that is
  // absent does nothing.
  on_disk.erase(".lumbra-meta.lock");
  on_disk.erase(".lumbra-writer.lock");
  EXPECT_EQ(on_disk, live);
}

TEST(WriteIndexTest, ClearAllDoesNotLetOlderDeletesHitNewDocuments) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema);
  auto w = std::move(index->writer(20'000'000).value());
  ASSERT_TRUE(w->add_document(doc(f, 1, "a")).ok());
  ASSERT_TRUE(w->commit().ok());
  // Deletes doc2 before any such document exists. The stamps must rise from delete to clear to
  // add, so that the doc2 added last is newer than both and survives the commit.
  const Opstamp del = w->delete_term(Term::from_field_text(f.id, "doc2"));
  const Opstamp clear = w->delete_all_documents();
  EXPECT_GT(clear, del);
  auto added = w->add_document(doc(f, 2, "b"));
  ASSERT_TRUE(added.ok());
  EXPECT_GT(*added, clear);
  ASSERT_TRUE(w->commit().ok());
  auto s = (*index->reader())->searcher();
  EXPECT_EQ(s->num_docs(), 1u);
  EXPECT_EQ(s->term_docs(Term::from_field_text(f.id, "doc2"))->size(), 1u);
  EXPECT_TRUE(s->term_docs(Term::from_field_text(f.id, "doc1"))->empty());
}

TEST(WriteIndexTest, SecondWriterAndExistingIndexAreRefused) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema);
  ASSERT_TRUE(index.ok());
  auto again = Index::create_in_dir(dir.path(), f.schema);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), LumbraError::Kind::IndexAlreadyExists);
  // Held in w1 to the end of the test, so the second request meets a lock that is still taken.
  auto w1 = index->writer(20'000'000);
  ASSERT_TRUE(w1.ok());
  auto w2 = index->writer(20'000'000);
  ASSERT_FALSE(w2.ok());
  EXPECT_EQ(w2.error().kind(), LumbraError::Kind::LockFailure);
  EXPECT_FALSE(index->writer(1000).ok());
}

TEST(WriteIndexTest, ConcurrentWritersAndReaderSwap) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema);
  auto w = std::move(index->writer_with_num_threads(4, 60'000'000).value());
  auto reader = std::move(index->reader().value());
  std::atomic<bool> done{false};
  std::thread rd([&] {
    while (!done) {
      auto s = reader->searcher();
      // A searcher is one commit: its segments and counts stay put while it is held.
      const uint64_t n = s->num_docs();
      EXPECT_EQ(s->num_docs(), n);
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // Thread t uses ids from t * 1000 to t * 1000 + 249, so no two threads add the same id.
      for (int i = 0; i < 250; ++i) ASSERT_TRUE(w->add_document(doc(f, t * 1000 + i, "w")).ok());
    });
  // Deletes racing with the adds: each removes exactly the documents added before it.
  std::thread del([&] {
    // Aims at doc3000 to doc3049, which the last adding thread may or may not have added yet, so
    // between 0 and 50 documents go.
    for (int i = 0; i < 50; ++i) w->delete_term(Term::from_field_text(f.id, "doc" + std::to_string(3000 + i)));
  });
  for (auto& t : ts) t.join();
  del.join();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(w->commit().ok());
    ASSERT_TRUE(reader->reload().ok());
    // Added after this round's commit, so they become visible in the next round; those of the last
    // round are not committed.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->add_document(doc(f, 9000 + round * 100 + i, "x")).ok());
  }
  done = true;
  rd.join();
  // The last commit holds 1000 documents from the threads and 100 from each of the first two
  // rounds, 1200 in all, less at most 50 deleted.
  EXPECT_LE(reader->searcher()->num_docs(), 1200u);
  EXPECT_GE(reader->searcher()->num_docs(), 1150u);
}

TEST(WriteIndexTest, BudgetFlushesWrongKindsAndLongTokens) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema);
  auto w = std::move(index->writer_with_num_threads(1, 15'000'000).value());
  // Without merging, the segment count checked at the end shows the cuts the writer made.
  w->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
  // Unique terms fill the arena: the writer must cut segments on its own.
  for (uint64_t i = 0; i < 20000; ++i) {
    std::string body;
    // Words do not repeat across documents: 20000 documents of 20 words give w0 to w399999, the
    // last being 19999 * 20 + 19.
    for (int k = 0; k < 20; ++k) body += "w" + std::to_string(i * 20 + k) + " ";
    ASSERT_TRUE(w->add_document(doc(f, i, body)).ok());
  }
  auto err = w->add_document({{f.num, OwnedValue("not a number")}});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind(), LumbraError::Kind::SchemaError);
  // A refused document leaves nothing behind: the next one gets its own id and only its terms.
  ASSERT_FALSE(w->add_document({{f.id, OwnedValue("refused")}, {f.num, OwnedValue(int64_t(-1))}}).ok());
  // The document is accepted although its 70000-byte id is too long to index: that term has
  // frequency 0 below, while "tail" is found. It is the one added to the 20000, as the two refused
  // ones do not count.
  ASSERT_TRUE(w->add_document({{f.id, OwnedValue(std::string(70000, 'k'))}, {f.body, OwnedValue("tail")}}).ok());
  ASSERT_TRUE(w->commit().ok());
  auto s = (*index->reader())->searcher();
  EXPECT_GT(s->segment_readers().size(), 1u);
  EXPECT_EQ(*s->doc_freq(Term::from_field_text(f.body, "w399999")), 1u);
  EXPECT_EQ(*s->doc_freq(Term::from_field_text(f.body, "tail")), 1u);
  EXPECT_EQ(*s->doc_freq(Term::from_field_text(f.id, std::string(70000, 'k'))), 0u);
  EXPECT_EQ(*s->doc_freq(Term::from_field_text(f.id, "refused")), 0u);
  EXPECT_EQ(s->num_docs(), 20001u);
}

// Budgets the writer cannot keep are refused with the reason; a document larger than the whole
// budget is still indexed, in a segment of its own once the buffers reach the flush point.
TEST(WriteIndexTest, BudgetBoundsAndOneDocumentLargerThanIt) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema);
  struct Case {
    size_t threads;
    uint64_t budget;
    const char* says;
  };
  // The minimum holds per thread: 40,000,000 over 4 threads is 10,000,000 each, which is too low.
  // The last case keeps each thread at 4,000,000,000 but adds up to 256,000,000,000 bytes.
  for (const Case& c : {Case{1, 0, "at least 15000000"}, Case{4, 40'000'000, "at least 15000000"},
                        Case{1, 5'000'000'000ull, "cannot exceed"}, Case{64, 4'000'000'000ull * 64, "machine's memory"}}) {
    auto w = index->writer_with_num_threads(c.threads, c.budget);
    ASSERT_FALSE(w.ok()) << c.budget;
    EXPECT_EQ(w.error().kind(), LumbraError::Kind::InvalidArgument);
    EXPECT_NE(w.error().display().find(c.says), std::string::npos) << w.error().display();
  }
  // This succeeds only if the refused requests above left no writer lock behind.
  auto w = std::move(index->writer_with_num_threads(1, 15'000'000).value());
  w->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
  std::string big;
  // Grows the text past 20,000,000 bytes, above the 15,000,000 budget. One round of the 500,000
  // words takes about 3.9 million bytes, so each word occurs at least five times, yet its document
  // frequency is 1.
  for (uint64_t i = 0; big.size() < 20'000'000; ++i) big += "t" + std::to_string(i % 500'000) + " ";
  ASSERT_TRUE(w->add_document(doc(f, 1, "small before")).ok());
  ASSERT_TRUE(w->add_document(doc(f, 2, big)).ok());
  ASSERT_TRUE(w->add_document(doc(f, 3, "small after")).ok());
  ASSERT_TRUE(w->commit().ok());
  auto s = (*index->reader())->searcher();
  EXPECT_EQ(s->num_docs(), 3u);
  EXPECT_EQ(*s->doc_freq(Term::from_field_text(f.body, "t499999")), 1u);
  EXPECT_EQ(*s->doc_freq(Term::from_field_text(f.body, "small")), 2u);
  EXPECT_GE(s->segment_readers().size(), 2u);
}
