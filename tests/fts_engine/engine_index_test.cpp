/*
 * Runs the index wrapper against real directories on disk. Documents are built from a schema's own
 * field handles, added, and found only after a commit; hits carry the stored fields, from which
 * the path is read back to tell which document matched. The tests also reopen a directory with the
 * same schema and with a differing one, and check that bad queries, a held writer lock and an
 * unusable path come back as failed results.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "fts_engine/engine_index.h"

namespace fs = std::filesystem;
using tessaro_lib::fts_engine::EngineIndex;
using tessaro_lib::fts_engine::SearchHit;

namespace {

class EngineIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps the tests of one run apart,
    // so no test opens an index another one wrote.
    dir_ = fs::temp_directory_path() / ("vx-fts-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // The overload with an error code does not throw on a file system error, so cleaning up cannot
    // fail a test that passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// A stored keyword path and an analysed body, as the application's file documents have.
lumbra::Schema file_schema(bool body_stored = false) {
  // With body_stored the two schemas have the same field names and indexing and differ in one
  // stored flag, the smallest difference the schema test needs.
  auto b = lumbra::Schema::builder();
  lumbra::TextOptions path = lumbra::TextOptions::keyword();
  path.stored = true;
  b.add_text_field("path", path);
  lumbra::TextOptions body;
  body.indexing = lumbra::TextFieldIndexing{lumbra::RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = body_stored;
  b.add_text_field("body", body);
  return std::move(b).build();
}

// The fields are looked up by name and dereferenced unchecked, so the schema given must have both
// "path" and "body".
lumbra::StoredDoc file_doc(const lumbra::Schema& s, const std::string& path, const std::string& body) {
  return {{*s.get_field("path"), lumbra::OwnedValue(path)}, {*s.get_field("body"), lumbra::OwnedValue(body)}};
}

// Gives an empty string when the hit has no path value or it is not text, so a comparison with a
// real path then fails.
std::string stored_path(const EngineIndex& idx, const SearchHit& hit) {
  const lumbra::Field f = *idx.schema().get_field("path");
  for (const auto& [field, value] : hit.doc)
    if (field == f)
      if (auto* s = std::get_if<std::string>(&value.v)) return *s;
  return {};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST_F(EngineIndexTest, CreatesAddsCommitsSearchesAndReopens) {
  {
    // The inner block ends this handle's life before the reopening below, which can therefore find
    // the documents only on disk. SetUp left no directory, so opening has to create the parent as
    // well.
    auto idx = EngineIndex::open_or_create(dir_ / "fts", file_schema());
    ASSERT_TRUE(idx.ok()) << idx.error();
    const lumbra::Schema& s = idx->schema();
    ASSERT_TRUE(idx->add_document(file_doc(s, "/home/u/notes.txt", "the quick brown fox")).ok());
    ASSERT_TRUE(idx->add_document(file_doc(s, "/home/u/todo.txt", "buy milk and a brown hat")).ok());

    // Nothing is visible before the commit.
    auto before = idx->search("body", {"brown"}, 10);
    ASSERT_TRUE(before.ok()) << before.error();
    EXPECT_TRUE(before->empty());

    auto stamp = idx->commit();
    ASSERT_TRUE(stamp.ok()) << stamp.error();
    EXPECT_GT(*stamp, 0u);

    auto both = idx->search("body", {"brown"}, 10);
    ASSERT_TRUE(both.ok()) << both.error();
    EXPECT_EQ(both->size(), 2u);
    // Both documents hold "brown" and one holds "fox"; a single hit shows that every term must
    // match, not just one of them.
    auto fox = idx->search("body", {"brown", "fox"}, 10);
    ASSERT_TRUE(fox.ok()) << fox.error();
    ASSERT_EQ(fox->size(), 1u);
    EXPECT_EQ(stored_path(*idx, (*fox)[0]), "/home/u/notes.txt");
    EXPECT_GT((*fox)[0].score, 0.0f);
    auto top1 = idx->search("body", {"brown"}, 1);
    ASSERT_TRUE(top1.ok());
    EXPECT_EQ(top1->size(), 1u);
  }
  // A second opening with the same schema sees the first one's documents.
  auto again = EngineIndex::open_or_create(dir_ / "fts", file_schema());
  ASSERT_TRUE(again.ok()) << again.error();
  auto milk = again->search("body", {"milk"}, 10);
  ASSERT_TRUE(milk.ok()) << milk.error();
  ASSERT_EQ(milk->size(), 1u);
  EXPECT_EQ(stored_path(*again, (*milk)[0]), "/home/u/todo.txt");
}

TEST_F(EngineIndexTest, RefusesAnotherSchemaAndLeavesTheIndexAlone) {
  {
    auto idx = EngineIndex::open_or_create(dir_, file_schema());
    ASSERT_TRUE(idx.ok()) << idx.error();
    ASSERT_TRUE(idx->add_document(file_doc(idx->schema(), "/a", "alpha")).ok());
    ASSERT_TRUE(idx->commit().ok());
  }
  // Kept to compare byte for byte after the refused opening: a refusal must not rewrite the
  // index's description.
  const std::string meta = read_file(dir_ / "meta.json");
  ASSERT_FALSE(meta.empty());

  auto other = EngineIndex::open_or_create(dir_, file_schema(/*body_stored=*/true));
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().find("An index exists but the schema does not match."), std::string::npos) << other.error();
  EXPECT_EQ(read_file(dir_ / "meta.json"), meta);

  auto same = EngineIndex::open_or_create(dir_, file_schema());
  ASSERT_TRUE(same.ok()) << same.error();
  auto hits = same->search("body", {"alpha"}, 10);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 1u);
}

TEST_F(EngineIndexTest, ReportsEngineErrorsAsResults) {
  auto idx = EngineIndex::open_or_create(dir_, file_schema());
  ASSERT_TRUE(idx.ok()) << idx.error();
  EXPECT_FALSE(idx->search("no_such_field", {"x"}, 10).ok());
  // A limit of zero is an error, not an empty list of hits.
  EXPECT_FALSE(idx->search("body", {"x"}, 0).ok());

  // One writer per index: a second handle cannot write while the first holds the lock.
  ASSERT_TRUE(idx->add_document(file_doc(idx->schema(), "/a", "alpha")).ok());
  // Opening succeeds although the first handle has already written; it is the second handle's
  // write that is refused.
  auto second = EngineIndex::open_or_create(dir_, file_schema());
  ASSERT_TRUE(second.ok()) << second.error();
  auto blocked = second->add_document(file_doc(second->schema(), "/b", "beta"));
  EXPECT_FALSE(blocked.ok());

  // A file where the directory should be.
  std::ofstream(dir_ / "plain-file") << "x";
  EXPECT_FALSE(EngineIndex::open_or_create(dir_ / "plain-file" / "fts", file_schema()).ok());
}
