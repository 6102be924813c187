// The extension registry and the small pieces other subsystems call.
#include <gtest/gtest.h>

#include "database/database.h"
#include "ext_registry.h"
#include "helpers.h"
#include "miner/reindex/dictionary_reindex.h"
#include "ocr/runtime/ocr_progress.h"
#include "miner/engine/token_vocabulary.h"
#include "support/sqlite.h"

namespace er = tessaro_lib::ext_registry;
namespace sq = tessaro_lib::support::sqlite;

namespace {

// Tests the extension registry, the OCR progress counts, token ids and the dictionary reindex
// check, each with small data built in place. The registry keeps one cache for the whole process,
// so its tests empty it when they end, or their rows would reach whichever test runs next. The
// other tests work on local objects and in-memory databases and can run in any order.
TEST(ExtRegistry, LoadsRowsAndAnswersKindsAndCategories) {
  er::replace_cache({});
  auto empty = *er::snapshot();
  // An unknown extension falls back to "file", and the folder flag gives "folder" whatever the
  // extension.
  EXPECT_EQ(er::kind_for(empty, "docx", false), "file");
  EXPECT_EQ(er::kind_for(empty, "docx", true), "folder");
  EXPECT_EQ(er::category_extensions(empty, "document"), "[]");

  auto db = sq::Connection::open_memory();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->execute_batch(
                    "CREATE TABLE extension_registry (ext TEXT, icon_type TEXT, semantic_tag TEXT);"
                    "INSERT INTO extension_registry VALUES ('png','image','ft_image'),('PSD','design','ft_design'),"
                    "('Md','text','ft_doc'),('md','text','ft_markdown'),('rs','code','ft_source_code'),"
                    "('toml','code','ft_config_data'),('bad','text',NULL);")
                  .ok());
  ASSERT_TRUE(er::load_cache(*db).ok());
  auto snap = *er::snapshot();
  // Seven rows, less the NULL one, less one for the shared key, leave five.
  EXPECT_EQ(snap.size(), 5u);  // the NULL row is skipped, "Md" and "md" are one key
  // The later of two rows with the same key wins, and the lookup ignores case.
  EXPECT_EQ(er::lookup_entry("MD"), "ft_markdown");
  EXPECT_EQ(er::kind_for(snap, "PNG", false), "image");
  // Extensions come out in lower case, and "psd" is listed under image although its icon type is
  // "design".
  EXPECT_EQ(er::category_extensions(snap, "image"), "[\"png\",\"psd\"]");
  // Category names, unlike extensions, must match in case; an unknown one gives no value, while a
  // known one without extensions gives "[]".
  EXPECT_FALSE(er::category_extensions(snap, "Image"));
  EXPECT_TRUE(er::is_code_or_config("rs"));
  EXPECT_TRUE(er::is_code_or_config("toml"));
  EXPECT_FALSE(er::is_code_or_config("zzz"));
  EXPECT_TRUE(er::contains_extension("Psd"));
  auto bare = sq::Connection::open_memory();
  EXPECT_FALSE(er::load_cache(*bare).ok());  // no table: error, content kept
  EXPECT_EQ(er::snapshot()->size(), 5u);
  er::replace_cache({});
}

TEST(ExtRegistry, InitCacheUsesThePool) {
  vx_test::TempDir dir;
  const std::string path = (dir.path / "db.sqlite").string();
  {
    // A file is used because a plain in-memory database belongs to one connection and the pool
    // opens its own. The block closes this one before the pool starts.
    auto db = sq::Connection::open(path, sq::kOpenPooled);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->execute_batch("CREATE TABLE extension_registry (ext TEXT, icon_type TEXT, semantic_tag TEXT);"
                                  "INSERT INTO extension_registry VALUES ('kt','code','ft_source_code');")
                    .ok());
  }
  tessaro_lib::database::PoolOptions opts;
  opts.min_idle = 1;
  opts.background_sweeper = false;
  // The path is captured by value, so the factory does not depend on the local variable.
  auto pool = tessaro_lib::database::DbPool::create([path] { return sq::Connection::open(path, sq::kOpenPooled); }, opts);
  ASSERT_TRUE(pool.ok()) << pool.error();
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn.ok()) << conn.error();
  ASSERT_TRUE(er::load_cache(conn->get()).ok());
  EXPECT_TRUE(er::is_code_or_config("KT"));
  er::replace_cache({});
}

TEST(OcrProgress, OnlyTheMatchingRunIsCounted) {
  namespace ocr = tessaro_lib::ocr::runtime;
  ocr::ActiveDocuments docs;
  docs.add(7, 1, "v1", 3);
  docs.add(7, 2, "v2", 4);
  docs.count_stored_unit(7, 1, "v1", 3, std::nullopt);
  // A unit with an error counts as done and also as failed, hence 2 done and 1 failed below.
  docs.count_stored_unit(7, 1, "v1", 3, std::string("failed"));
  // Id, version and epoch all match the second record, yet its count stays 0: the search stops at
  // the first record with id 7.
  docs.count_stored_unit(7, 2, "v2", 4, std::nullopt);  // a later record is never considered
  docs.count_stored_unit(8, 1, "v1", 3, std::nullopt);
  docs.count_stored_unit(7, 1, "v1", 9, std::nullopt);  // stale epoch
  auto d = docs.snapshot();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].units_done, 2u);
  EXPECT_EQ(d[0].units_failed, 1u);
  EXPECT_EQ(d[1].units_done, 0u);
  // Removal goes by id alone and drops both records.
  docs.remove(7);
  EXPECT_TRUE(docs.snapshot().empty());
}

TEST(OcrProgress, PlanOverwritesCountsAndSettles) {
  namespace ocr = tessaro_lib::ocr::runtime;
  ocr::ActiveDocuments docs;
  docs.add(5, 1, "v", 1);
  docs.count_stored_unit(5, 1, "v", 1, std::nullopt);
  docs.count_stored_unit(5, 1, "v", 1, std::nullopt);
  using U = ocr::PlannedUnit;
  // The numbers passed here replace the two units counted so far, so done falls from 2 to 1 and is
  // not added up to 3.
  docs.set_units(5, 1, "v", 1, {U{U::Source::PdfPage, std::string("render")}, U{}}, 1, 0);
  auto d = docs.snapshot()[0];
  EXPECT_EQ(d.units_total, 2u);
  EXPECT_EQ(d.units_done, 1u);
  EXPECT_FALSE(d.plan_settled);
  // The new plan replaces the old one whole: its one unit carries no string, and the plan now
  // reads as settled.
  docs.set_units(5, 1, "v", 1, {U{U::Source::PdfPage, std::nullopt}}, 1, 1);
  EXPECT_TRUE(docs.snapshot()[0].plan_settled);
  EXPECT_EQ(docs.snapshot()[0].units_failed, 1u);
}

TEST(TokenVocabulary, IdsInOrderOfFirstAppearance) {
  tessaro_lib::miner::engine::TokenVocabulary v;
  using tessaro_lib::miner::engine::intern_tokens;
  // An id is the token's position in v.tokens, so a repeated "a" gives 0 again.
  EXPECT_EQ(intern_tokens({"a", "b", "a"}, v), (std::vector<std::uint32_t>{0, 1, 0}));
  // Ids carry over between calls on one vocabulary, and case matters: "A" is new and gets 3.
  EXPECT_EQ(intern_tokens({"b", "c", "A"}, v), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(intern_tokens({}, v).empty());
  // The order of this list is what gives ids their meaning; reordering it would change every id
  // handed out.
  EXPECT_EQ(v.tokens, (std::vector<std::string>{"a", "b", "c", "A"}));
}

TEST(DictionaryReindex, OlderVersionAndDoneTaskOnly) {
  auto db = sq::Connection::open_memory();
  // Each file differs from the first in what refuses it: file 2 has an older version but a pending
  // task, file 3 a done task but version 5, file 4 an older version but no task row.
  ASSERT_TRUE(db->execute_batch("CREATE TABLE files (id INTEGER PRIMARY KEY, dict_version INTEGER);"
                                "CREATE TABLE file_fts_tasks (file_id INTEGER, status TEXT);"
                                "INSERT INTO files VALUES (1, 3), (2, 3), (3, 5), (4, 1);"
                                "INSERT INTO file_fts_tasks VALUES (1, 'done'), (2, 'pending'), (3, 'done');")
                  .ok());
  using tessaro_lib::miner::reindex::needs_dictionary_reindex;
  EXPECT_TRUE(needs_dictionary_reindex(*db, 1, 5));
  EXPECT_FALSE(needs_dictionary_reindex(*db, 2, 5));  // task not done
  EXPECT_FALSE(needs_dictionary_reindex(*db, 3, 5));  // same version
  EXPECT_FALSE(needs_dictionary_reindex(*db, 4, 5));  // no task
  // No such file: the answer is false, as for a file that needs nothing.
  EXPECT_FALSE(needs_dictionary_reindex(*db, 99, 5));
  auto bare = sq::Connection::open_memory();
  EXPECT_FALSE(needs_dictionary_reindex(*bare, 1, 5));  // no tables: false, nothing raised
}

}  // namespace
