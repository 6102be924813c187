// The phone search and text reads over a real full-text index: hits, snippets and names from the
// engine kept to the grant, and the text taken from the index by the file's processing outcome,
// with the OCR text shown only while OCR admits it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "database/database.h"
#include "fts_engine/engine.h"
#include "mobile_access/search.h"
#include "mobile_access/text.h"
#include "ocr/settings.h"
#include "ocr/store.h"
#include "platform/file_identity.h"
#include "records/ocr.h"
#include "scanner/indexer/documents.h"
#include "scanner/tokenizer/analyzer.h"
#include "support/hash.h"
#include "tests/fixtures/suite_database.h"

namespace engine_test {

using namespace tessaro_lib;
namespace fs = std::filesystem;
namespace ms = mobile_search;
namespace mt = mobile_text;
namespace ix = scanner::indexer;

// Runs the index, the database and files on disk together. Tests add files, call commit() once,
// and then go through search() or read(), which use the same grant and engine.
class PhoneEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new fs::path(vx_test::start_suite_database("vx-phone-engine-")); }
  static void TearDownTestSuite() {
    fs::remove_all(*db_);
    delete db_;
  }
  void SetUp() override {
    top_ = fs::temp_directory_path() / ("vx-phone-engine-" + std::to_string(::getpid()));
    fs::remove_all(top_);
    root_ = (top_ / "Docs").string();
    fs::create_directories(root_);
    fs::create_directories(top_ / "Other");
    vx_test::pooled_exec(
        "DELETE FROM ocr_units; DELETE FROM ocr_assessments; DELETE FROM ocr_projections; DELETE FROM ocr_documents; "
        "DELETE FROM file_fts_tasks; DELETE FROM files; DELETE FROM scan_directories; UPDATE ocr_settings SET enabled = 0");
    // Both folders are enabled but the grant below names only the first, so whatever keeps files
    // of Other out of the answers is the grant and not the enabled flag.
    vx_test::pooled_exec("INSERT INTO scan_directories (id, path, enabled) VALUES (1, ?, 1), (2, ?, 1)",
                         {root_, (top_ / "Other").string()});
    grant_ = records::Grant{"u", "d", "https://s", true, false, {{1, root_}}};
    fts_engine::EngineOptions o;
    // The engine receives the scanner's analyzers as it opens, so indexed text is cut into terms
    // by them.
    o.register_analyzers = [](lumbra::tokenizer::TokenizerManager& m) { scanner::tokenizer::register_main_analyzers(m); };
    ASSERT_TRUE(engine_->open_engine(top_ / "index", o).ok());
  }
  void TearDown() override {
    // The fixture lets go of the engine before the index directory under it is deleted.
    engine_.reset();
    fs::remove_all(top_);
  }
  // A file on disk with its row, its text in the index, and (unless told otherwise) finished.
  std::int64_t add(const std::string& path, std::int64_t dir, const std::string& text, const char* task = "done") {
    // The bytes on disk carry a prefix that the indexed text lacks, so text taken from the file
    // instead of the index would show.
    std::ofstream(path, std::ios::binary) << "bytes on disk: " << text;
    const auto name = fs::path(path).filename().string();
    // The path needs an extension: substr(1) drops its dot and would throw on an empty string. The
    // modification time 7 is the same one given to the index below.
    vx_test::pooled_exec(
        "INSERT INTO files (path, filename, extension, size, file_hash, created_at, modified_at, accessed_at, "
        "managed_dir_id, state_version) VALUES (?, ?, ?, ?, 'h', 0, 7, 0, ?, 1)",
        {path, name, fs::path(path).extension().string().substr(1), static_cast<std::int64_t>(fs::file_size(path)), dir});
    auto c = database::get_connection();
    const auto id = *support::sqlite::query_i64(c->get(), "SELECT id FROM files WHERE path = ?", {path});
    // A null task leaves the file without a processing row. Otherwise the row observes state
    // version 1, the version the file row was given.
    if (task)
      vx_test::pooled_exec(
          "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, observed_file_state_version, "
          "metadata_visible_at, metadata_visible_state_version) VALUES (?, ?, 'h', 0, ?, 1, 1, 1)",
          {id, dir, std::string(task)});
    // The text goes into the index whatever the task status is, so a refusal for a failed or
    // pending file comes from its status and not from absent text.
    EXPECT_TRUE(ix::upsert_content(*engine_, dir, static_cast<std::uint32_t>(id), name, path, 7, text.size(), text,
                                   std::nullopt)
                    .ok());
    return id;
  }
  void commit() { ASSERT_TRUE(engine_->send_commit(true).ok()); }
  support::Result<ms::SearchResponse> search(const std::string& query, mobile_runtime::SearchMode mode,
                                             std::uint32_t page = 1) {
    return ms::search(*files_, ms::engine_search_backend(engine_), grant_, {"r", query, mode, page});
  }
  support::Result<records::TextReadPage> read(std::int64_t id, std::uint64_t offset = 0, std::string version = "") {
    // The source is built anew on each call, so a change of status or OCR setting between two
    // reads takes effect at the next one. A failure to build it is returned as the result of the
    // read.
    auto conn = database::get_connection();
    auto path = *support::sqlite::query_text(conn->get(), "SELECT path FROM files WHERE id = ?", {id});
    auto source = mt::build_text_source(conn->get(), *files_, id, path, root_);
    if (!source) return std::move(source).take_error();
    return mt::read_text(*files_, ms::engine_search_backend(engine_).stored_text, grant_, *source,
                         {"q", "r:0", offset, std::move(version)});
  }

  static inline fs::path* db_ = nullptr;
  fs::path top_;
  std::string root_;
  records::Grant grant_;
  std::shared_ptr<fts_engine::FtsEngineHandle> engine_ = std::make_shared<fts_engine::FtsEngineHandle>();
  std::shared_ptr<platform::FileIdentitySource> files_ = platform::make_linux_file_identity_source();
};

TEST_F(PhoneEngine, TheIndexFindsGrantedFilesOnlyWithSnippetsAndNames) {
  const auto plan = add(root_ + "/budget-plan.txt", 1, "The quarterly budget is approved for the harbour project.");
  const auto notes = add(root_ + "/notes.txt", 1, "Minutes: the budget review moved to Friday.");
  add(root_ + "/other.txt", 1, "Nothing about money here.");
  add((top_ / "Other/secret.txt").string(), 2, "The secret budget of another folder.");
  commit();

  auto mixed = search("budget", mobile_runtime::SearchMode::Mixed);
  ASSERT_TRUE(mixed) << mixed.error();
  // Three files contain the word, but the one in Other is not granted. The total must leave it out
  // as well as the items, or the count alone would reveal that it exists.
  EXPECT_EQ(mixed->total, 2u);
  std::set<std::string> paths;
  for (const auto& r : mixed->items) {
    paths.insert(r.item.relative_path);
    // The label is the folder id, a middle dot in UTF-8 and the last part of the granted path.
    EXPECT_EQ(r.item.directory, "1 \xC2\xB7 Docs");
    ASSERT_TRUE(r.item.snippet) << r.item.relative_path;
    EXPECT_NE(r.item.snippet->find("budget"), std::string::npos) << *r.item.snippet;
    ASSERT_TRUE(r.download) << r.download.error();
    EXPECT_TRUE(r.download->file_id == plan || r.download->file_id == notes);
    EXPECT_TRUE(r.text);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"budget-plan.txt", "notes.txt"}));

  auto names = search("plan", mobile_runtime::SearchMode::NameOnly);
  ASSERT_TRUE(names) << names.error();
  ASSERT_EQ(names->items.size(), 1u);
  EXPECT_EQ(names->items[0].item.relative_path, "budget-plan.txt");
  // A hit on the name has no passage of text to show, so there is no snippet.
  EXPECT_FALSE(names->items[0].item.snippet);

  auto content = search("harbour", mobile_runtime::SearchMode::ContentOnly);
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ(content->items.size(), 1u);
  EXPECT_EQ(content->items[0].item.relative_path, "budget-plan.txt");
  // The word is in both the name and the text of the file in Other, and still nothing is counted.
  EXPECT_EQ(search("secret", mobile_runtime::SearchMode::Mixed)->total, 0u);
}

TEST_F(PhoneEngine, TheTextIsTheIndexedTextOnceCompleteAndTheOutcomeBefore) {
  // The repeated sentence is 39 bytes but 35 characters, as the two Chinese characters take three
  // bytes each; 513 repeats stop the loop at 20007 bytes. Offsets counted in characters would
  // therefore not fit the totals in bytes.
  std::string big;
  while (big.size() < 20000) big += "Chapter 章节 one of the long report. ";
  const auto done = add(root_ + "/long.txt", 1, big);
  const auto failed = add(root_ + "/broken.txt", 1, "never extracted", "failed");
  const auto queued = add(root_ + "/queued.txt", 1, "not yet", "pending");
  commit();

  // Read whole by next_offset with the version of the first answer.
  std::string whole;
  std::string version;
  // The first request has offset 0 and an empty version; later ones send back what the previous
  // page gave. The loop ends when next_offset reaches total_bytes, so each page has to move the
  // offset forward.
  for (std::uint64_t offset = 0;;) {
    auto page = read(done, offset, version);
    ASSERT_TRUE(page) << page.error();
    EXPECT_LE(page->text.size(), mt::kPageBytes);
    version = page->version;
    whole += page->text;
    offset = page->next_offset;
    if (offset == page->total_bytes) break;
  }
  EXPECT_EQ(whole, big);  // the index's text, not the file's bytes
  // The version is the SHA-256 of the entire text, not of one page, which is why it stays the same
  // across pages.
  EXPECT_EQ(version, support::hash::sha256_hex(big));

  EXPECT_EQ(read(failed).error(), "MOBILE_TEXT_EXTRACTION_FAILED");
  EXPECT_EQ(read(queued).error(), "MOBILE_TEXT_PENDING");
}

TEST_F(PhoneEngine, RecognisedTextIsReadOnlyWhileOcrAdmitsItAndItsRemovalChangesTheVersion) {
  const std::string path = root_ + "/scan.pdf";
  std::ofstream(path, std::ios::binary) << "%PDF-";
  vx_test::pooled_exec(
      "INSERT INTO files (path, filename, extension, size, file_hash, created_at, modified_at, accessed_at, "
      "managed_dir_id, state_version) VALUES (?, 'scan.pdf', 'pdf', 5, 'h', 0, 7, 0, 1, 1)",
      {path});
  auto conn = database::get_connection();
  auto& c = conn->get();
  const auto id = *support::sqlite::query_i64(c, "SELECT id FROM files WHERE path = ?", {path});
  vx_test::pooled_exec(
      "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, observed_file_state_version, "
      "metadata_visible_at, metadata_visible_state_version) VALUES (?, 1, 'h', 0, 'done', 1, 1, 1)",
      {id});
  // The processing version is copied from ocr_schedule, so the document matches the current one
  // whatever its number is.
  vx_test::pooled_exec(
      "INSERT INTO ocr_documents (file_id, file_version, processing_version, status, native_empty, total_units, "
      "source_class) SELECT ?1, 1, processing_version, 'success', 0, 1, 0 FROM ocr_schedule",
      {id});
  vx_test::pooled_exec("INSERT INTO ocr_units VALUES (?1, 'pdf:0:page', 0, 'page 1', 6, ?2, NULL)",
                       {id, records::write_ocr_blocks({{"invoice", 1, {}}, {"paid", 1, {}}})});
  // SetUp switched OCR off. It goes on before the projection is staged and before the epoch is
  // copied further down, so that copy takes the epoch in force after the switch.
  ASSERT_TRUE(ocr::settings::set_enabled(c, true).ok());
  // "native" is the file's own text; the staged text adds the recognised words to it.
  auto staged = ocr::store::stage_projection(c, id, 1, "native");
  ASSERT_TRUE(staged) << staged.error();
  vx_test::pooled_exec("INSERT OR REPLACE INTO ocr_assessments VALUES (?1, 1, 'd', 1, 2, 6, 6, NULL, NULL)", {id});
  // The projection is what the index holds, and it is the one in force.
  ASSERT_TRUE(ix::upsert_content(*engine_, 1, static_cast<std::uint32_t>(id), "scan.pdf", path, 7, 5, staged->text,
                                 std::nullopt)
                  .ok());
  commit();
  // Marks the staged projection by hand as the one being searched: its epoch equals that of the
  // settings and nothing is left staged.
  vx_test::pooled_exec(
      "UPDATE ocr_documents SET search_epoch = (SELECT epoch FROM ocr_settings), staged_epoch = NULL WHERE file_id = ?",
      {id});

  auto on = read(id);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->text, staged->text);
  EXPECT_NE(on->text.find("invoice"), std::string::npos);

  // OCR off: the recognised words are taken out, so the phone's version no longer matches.
  vx_test::pooled_exec("UPDATE ocr_settings SET enabled = 0");
  // Nothing was written to the index after the switch, so it still holds the recognised words;
  // they are dropped while the text is read.
  auto off = read(id);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->text, "native");
  // A phone halfway through the longer text gets an error here, not a page cut from a different
  // text at an offset that no longer fits.
  EXPECT_EQ(read(id, 2, on->version).error(), "MOBILE_TEXT_CHANGED");
}

}  // namespace engine_test
