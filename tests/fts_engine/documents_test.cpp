/*
 * Checks how file documents are built and how they pass through the engine handle. The first two
 * tests need no index: they build a document in memory and look at which text fields it got and
 * what became of the text. The third drives one handle through its states, unopened, opened,
 * written and committed, then cleared, and reads stored text back after the commit.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fts_engine/engine.h"
#include "scanner/indexer/documents.h"
#include "scanner/tokenizer/analyzer.h"

namespace fs = std::filesystem;
namespace fe = tessaro_lib::fts_engine;
namespace ix = tessaro_lib::scanner::indexer;

namespace {
// Builds one document from fixed values and the given text; the English copy counts as present
// when an entry carries the content_en field, whatever its value.
bool has_content_en(const std::string& text) {
  const auto f = fe::build_file_schema();
  const auto doc = fe::build_content_document(f, 1, 2, "n", "/p", 0, 0, text);
  for (const auto& [field, v] : doc)
    if (field == f.content_en) return true;
  return false;
}
}  // namespace

TEST(FileDocuments, EnglishCopyOnlyWithTwoAsciiLetters) {
  // The two letters need not be adjacent: in "a1 b" a digit and a space part them, while the lone
  // x below is one letter short.
  EXPECT_TRUE(has_content_en("a1 b"));
  EXPECT_FALSE(has_content_en("x 会议纪要"));
  EXPECT_FALSE(has_content_en("会议纪要"));
  EXPECT_TRUE(has_content_en("用Ｅｘｃｅｌ打开"));  // full-width letters count as the letters they stand for
  const auto f = fe::build_file_schema();
  EXPECT_EQ(f.dir_id, 0u);
  EXPECT_EQ(f.size, 7u);
}

// A PDF's text may write an accent after its letter; the query typed has it composed.
TEST(FileDocuments, TextIsStoredComposed) {
  const auto f = fe::build_file_schema();
  const auto doc = fe::build_content_document(f, 1, 2, "n", "/p", 0, 0, "Die Ku\u0308hlschra\u0308nke");
  // Counts the matches, since a loop that met neither field would otherwise pass.
  int texts = 0;
  for (const auto& [field, v] : doc)
    if (field == f.content || field == f.content_en) {
      EXPECT_EQ(std::get<std::string>(v.v), "Die K\u00FChlschr\u00E4nke");
      ++texts;
    }
  EXPECT_EQ(texts, 2);
}

TEST(FileDocuments, WritesReadsAndClearsThroughTheHandle) {
  fe::FtsEngineHandle engine;
  EXPECT_EQ(ix::upsert_content(engine, 1, 1, "a", "/a", 0, 1, "x", std::nullopt).error(), "FTS_ENGINE_NOT_INITIALIZED");
  EXPECT_EQ(ix::upsert_metadata(engine, 1, 1, "a", "/a", 0, 1, false, std::nullopt).error(),
            "FTS_ENGINE_NOT_INITIALIZED");
  EXPECT_EQ(ix::load_stored_document(engine, 1, false).error(), "FTS_INDEX_UNAVAILABLE");
  EXPECT_FALSE(ix::read_stored_content(engine, 1).has_value());

  const fs::path dir = fs::temp_directory_path() / ("vx-docs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fe::EngineOptions o;
  o.register_analyzers = [](lumbra::tokenizer::TokenizerManager& m) {
    tessaro_lib::scanner::tokenizer::register_main_analyzers(m);
  };
  ASSERT_TRUE(engine.open_engine(dir, o).ok());
  ASSERT_TRUE(ix::upsert_content(engine, 1, 1, "a.txt", "/a.txt", 5, 3, "", std::nullopt).ok());
  ASSERT_TRUE(ix::upsert_metadata(engine, 1, 2, "b.png", "/b.png", 5, 3, false, std::nullopt).ok());
  ASSERT_TRUE(engine.send_commit(true).ok());

  // An empty stored text counts as content: the metadata write is skipped.
  auto skipped = ix::upsert_metadata(engine, 1, 1, "a.txt", "/a.txt", 5, 3, true, std::nullopt);
  ASSERT_TRUE(skipped.ok());
  EXPECT_TRUE(*skipped);
  EXPECT_EQ(ix::load_stored_document(engine, 1, false).value(), std::optional<std::string>(""));
  // Document 2 holds metadata alone: with the last argument false it reads as no text, with true
  // as an empty one. Id 99 was never written and gives no value even with true.
  EXPECT_EQ(ix::load_stored_document(engine, 2, false).value(), std::nullopt);
  EXPECT_EQ(ix::load_stored_document(engine, 2, true).value(), std::optional<std::string>(""));
  EXPECT_EQ(ix::load_stored_document(engine, 99, true).value(), std::nullopt);

  ASSERT_TRUE(ix::clear_fts_index(engine).ok());
  EXPECT_EQ(engine.searcher()->num_docs(), 0u);
  fs::remove_all(dir);
}
