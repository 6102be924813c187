// The search, listing and search-history commands through the real dispatch.
#include <gtest/gtest.h>

#include <filesystem>

#include "fts_engine/engine.h"
#include "fts_engine/history.h"
#include "scanner/indexer/documents.h"
#include "scanner/tokenizer/analyzer.h"
#include "support/sqlite.h"
#include "tests/cmdwrap/fixture.h"

namespace {

using namespace cmdtest;
namespace hist = tessaro_lib::fts_engine::history;
namespace ix = tessaro_lib::scanner::indexer;

// Fixture for tests that call commands by name through a shell and compare the JSON answer or the
// rejection text. SetUp leaves one file row and an empty search history, so totals in the tests
// are exact. The tests also write and read the tables directly, to see what a command left behind
// whether it answered or refused.
struct SearchCommands : Bound {
  void SetUp() override {
    Bound::SetUp();
    auto c = database::get_connection();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->get().execute_batch("DELETE FROM files; DELETE FROM search_history;").ok());
    ASSERT_TRUE(c->get()
                    .execute("INSERT INTO files (path, filename, extension, size, file_hash, created_at, modified_at, "
                             "accessed_at) VALUES ('/l/a<b budget.txt', 'a<b budget.txt', 'txt', 1, 'h', 1, 1, 1)")
                    .ok());
  }
  // A shell whose managed state also holds a history index.
  std::unique_ptr<FakeShell> shell_with_history(const std::shared_ptr<hist::HistoryIndex>& h) {
    // State is handed over on the builder, before the shell exists, so a test that needs the index
    // makes its own shell next to the fixture's. Both use the same database.
    platform::ShellBuilder b;
    b.invoke_handler(commands::invoke_handler);
    b.manage(commands::kAppStateKind, std::make_shared<int>(1));
    b.manage(hist::HistoryIndex::kManagedKind, h);
    return std::make_unique<FakeShell>(std::move(b));
  }
  // Sums the use counts, not the rows: a query recorded twice gives 2. No matching row gives 0
  // through COALESCE, and a failed query gives -1, which no test expects.
  std::int64_t history_rows(const std::string& q) {
    auto c = database::get_connection();
    auto n = support::sqlite::query_i64(c->get(), "SELECT COALESCE(SUM(use_count), 0) FROM search_history WHERE query = ?", {q});
    return n.ok() ? *n : -1;
  }
};

TEST_F(SearchCommands, EmptyQueryListsAndRefusedInputAnswersItsCode) {
  // The plain listing is the reference: a query of spaces and a missing query must both give the
  // same JSON, rows and total alike.
  const json listing = answer(shell->call("get_files", R"({"page":1,"pageSize":10})"));
  EXPECT_EQ(answer(shell->call("search_files", R"({"query":"   ","page":1,"pageSize":10})")), listing);
  EXPECT_EQ(answer(shell->call("search_files", R"({"page":1,"pageSize":10})")), listing);
  // The answer is a pair, the rows at index 0 and the total at index 1.
  ASSERT_EQ(listing[1], 1);
  EXPECT_TRUE(listing[0][0]["snippet"].is_null());
  EXPECT_EQ(listing[0][0]["keywords"], json::array());
  // Refusals read as a code, a bar and the kind of input that was recognised. One letter is too
  // short, while a path or an @ reference is understood but not accepted by this command.
  EXPECT_EQ(rejection(shell->call("search_files", R"({"query":"a","page":1,"pageSize":10})")),
            "MAIN_INPUT_TOO_SHORT|UnsupportedOrInvalid");
  EXPECT_EQ(rejection(shell->call("search_files", R"({"query":"/home/x","page":1,"pageSize":10})")),
            "MAIN_INPUT_CONSUMER_DENIED|LocalPathBrowse");
  // On Linux a drive letter is text to search, not a path.
  EXPECT_EQ(answer(shell->call("search_files", R"({"query":"C:\\x","page":1,"pageSize":10})")), json::parse("[[],0]"));
  EXPECT_EQ(rejection(shell->call("search_files", R"({"query":"@work","page":1,"pageSize":10})")),
            "MAIN_INPUT_CONSUMER_DENIED|SmartFolderRef");
  // Without a running engine a search finds nothing rather than failing.
  EXPECT_EQ(answer(shell->call("search_files", R"({"query":"budget","page":1,"pageSize":10})")), json::parse("[[],0]"));
  // get_files' own search text (bound, wildcards kept) marks nothing.
  const json found = answer(shell->call("get_files", R"({"page":1,"pageSize":10,"searchQuery":"budget"})"));
  // The same word found nothing through search_files just above; this command finds the row by its
  // name with no engine running.
  EXPECT_EQ(found[1], 1);
  EXPECT_TRUE(found[0][0]["filename_highlight"].is_null());
}

// The table is written before the index is asked for, so even a rejected call counts. The first
// call, with its spaces trimmed, leaves "needle" at 1, and the later one through the shell with an
// index brings it to 2.
TEST_F(SearchCommands, HistoryWritesTheTableThenTheIndex) {
  // No index: the row is still written.
  EXPECT_EQ(rejection(shell->call("record_search_history", R"({"query":"  needle  "})")),
            "ERROR_HISTORY_ENGINE_NOT_READY");
  EXPECT_EQ(history_rows("needle"), 1);
  EXPECT_EQ(rejection(shell->call("get_search_history_suggestions", R"({"input":"ne"})")),
            "ERROR_HISTORY_ENGINE_NOT_READY");
  // A path gets an empty list even with no index, so the input is judged before the index is
  // looked for.
  EXPECT_EQ(answer(shell->call("get_search_history_suggestions", R"({"input":"/home/x"})")), json::array());

  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = fs::temp_directory_path() / ("vx_cmd_hist_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto h = hist::open_history_index(dir, tessaro_lib::scanner::tokenizer::register_history_analyzers);
  ASSERT_TRUE(h.ok()) << h.error();
  auto sh = shell_with_history(*h);
  EXPECT_TRUE(answer(sh->call("record_search_history", R"({"query":"needle"})")).is_null());
  EXPECT_EQ(history_rows("needle"), 2);
  // The last three, a path, a folder reference and an empty text, are passed over quietly where
  // search_files would refuse the first two. The answer is null either way, so the table is
  // checked for the path below.
  for (const char* q : {"budget 2024", "budget plan", "会议纪要", "/home/x", "@folder", ""})
    EXPECT_TRUE(answer(sh->call("record_search_history", json{{"query", q}}.dump())).is_null()) << q;
  EXPECT_EQ(history_rows("/home/x"), 0);
  // Too short a text and a control character are still errors here, unlike the inputs passed over
  // above.
  EXPECT_EQ(rejection(sh->call("record_search_history", R"({"query":"x"})")), "MAIN_INPUT_TOO_SHORT|UnsupportedOrInvalid");
  EXPECT_EQ(rejection(sh->call("record_search_history", R"({"query":"a\u0001b"})")),
            "MAIN_INPUT_CONTROL_CHAR|UnsupportedOrInvalid");
  json got = answer(sh->call("get_search_history_suggestions", R"({"input":"bud"})"));
  // Sorted because the order of the suggestions is not what is tested.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, json::parse(R"(["budget 2024","budget plan"])"));
  // An offset beyond the two matches gives an empty list, not an error.
  EXPECT_EQ(answer(sh->call("get_search_history_suggestions", R"({"input":"bud","offset":5})")), json::array());
  // The text is trimmed before deletion, so the spaces still hit "budget plan". The entry must
  // leave both the table and the index, which the next two checks look at separately.
  EXPECT_TRUE(answer(sh->call("delete_search_history", R"({"query":" budget plan "})")).is_null());
  EXPECT_EQ(history_rows("budget plan"), 0);
  EXPECT_EQ(answer(sh->call("get_search_history_suggestions", R"({"input":"bud"})")), json::parse(R"(["budget 2024"])"));
  EXPECT_TRUE(answer(sh->call("delete_search_history", R"({"query":"   "})")).is_null());
  // The test and the shell each hold the index; both let go before its directory is deleted.
  h->reset();
  sh.reset();
  fs::remove_all(dir);
}

}  // namespace

namespace {

// Excluded files are kept out of the search, not dropped from its best thousand afterwards: there
// they filled the places of the matches outside them, which the list then never showed.
TEST_F(SearchCommands, AnExclusionStillFindsEveryMatchOutsideIt) {
  namespace fe = tessaro_lib::fts_engine;
  const auto dir = std::filesystem::temp_directory_path() / ("vx_search_excl_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto engine = std::make_shared<fe::FtsEngineHandle>();
  fe::EngineOptions o;
  o.register_analyzers = [](lumbra::tokenizer::TokenizerManager& m) { tessaro_lib::scanner::tokenizer::register_main_analyzers(m); };
  ASSERT_TRUE(engine->open_engine(dir / "fts", o).ok());
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->get().execute_batch("DELETE FROM files; DELETE FROM file_tags;").ok());
  // The tag is expected to be in the database already; its id serves both the file rows and the
  // tag filter below.
  auto source_tag = support::sqlite::query_i64(c->get(), "SELECT id FROM tags WHERE name = 'ft_source_code'");
  ASSERT_TRUE(source_tag.ok());
  // 1100 short source files in /x rank above 30 longer notes in /y.
  auto add = [&](std::uint32_t id, const std::string& path, const std::string& ext, const std::string& text) {
    ASSERT_TRUE(c->get()
                    .execute("INSERT INTO files (id, path, filename, extension, size, file_hash, created_at, modified_at, "
                             "accessed_at) VALUES (?1, ?2, ?3, ?4, 1, 'h', 5, 5, 5)",
                             {static_cast<std::int64_t>(id), path, path.substr(path.rfind('/') + 1), ext})
                    .ok());
    // Only the .c files get the tag, so excluding the tag and excluding /x remove the same 1100
    // files, and both cases expect the same 30 rows.
    if (ext == "c") {
      ASSERT_TRUE(c->get().execute("INSERT INTO file_tags (file_id, tag_id, source) VALUES (?1, ?2, 'system')",
                                   {static_cast<std::int64_t>(id), *source_tag}).ok());
    }
    // The row and the indexed document share one id.
    ASSERT_TRUE(ix::upsert_content(*engine, 1, id, path.substr(path.rfind('/') + 1), path, 5, 1, text, std::nullopt).ok());
  };
  // Three words that are all "budget" outrank one mention in a long sentence. With 1100 such files
  // the best thousand holds no note at all, so a filter applied after ranking would return
  // nothing.
  for (std::uint32_t i = 1; i <= 1100; ++i) add(i, "/x/s" + std::to_string(i) + ".c", "c", "budget budget budget");
  for (std::uint32_t i = 2001; i <= 2030; ++i)
    add(i, "/y/n" + std::to_string(i) + ".txt", "txt",
        "the budget of the garden club, with notes on seeds, tools, rain, the shed and the spring fair");
  ASSERT_TRUE(engine->send_commit(true).ok());
  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler);
  b.manage(commands::kAppStateKind, std::make_shared<int>(1));
  b.manage(fe::FtsEngineHandle::kManagedKind, engine);
  auto sh = std::make_unique<FakeShell>(std::move(b));
  const json cases[] = {{{"excludeDirPaths", {"/x"}}}, {{"excludeTagIds", {*source_tag}}}};
  for (const auto& filter : cases) {
    json args = {{"query", "budget"}, {"page", 1}, {"pageSize", 1000}, {"includeSnippet", false}};
    // The filter's key joins the others at the top level of the arguments.
    args.update(filter);
    const auto got = answer(sh->call("search_files", args.dump()));
    ASSERT_TRUE(got.is_array()) << got;
    // The total must count only what is left after the exclusion.
    EXPECT_EQ(got[1], 30) << filter;
    ASSERT_EQ(got[0].size(), 30u) << filter;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    for (const auto& row : got[0]) EXPECT_EQ(row["path"].get<std::string>().rfind("/y/", 0), 0u) << row["path"];
  }
  // Without a filter 1130 files match but the total stops at 1000, which proves the cap was really
  // reached.
  const auto all = answer(sh->call("search_files", R"({"query":"budget","page":1,"pageSize":1000,"includeSnippet":false})"));
  EXPECT_EQ(all[1], 1000) << "the fixture must fill the search's best thousand";
  sh.reset();
  engine.reset();
  std::filesystem::remove_all(dir);
}

// A listing goes out as its records' writer wrote it: the text must be what reading it as JSON and
// writing it again gives, for names that need escaping too.
TEST_F(SearchCommands, ListingsAreTheTextAJsonWriterGives) {
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  // The quote, the backslash and control characters below 0x20 must be escaped in JSON. The 0x7f,
  // the U+2028 and the other non-ASCII text are left as they are by dump(), so the listing must
  // not escape them either.
  const std::string names[] = {"quo\"te.txt", "back\\slash.txt", "tab\tand\x01\x1f\x7f.txt", "line\u2028sep.txt",
                               "😀 é 预算.txt"};
  for (const auto& n : names)
    ASSERT_TRUE(c->get()
                    .execute("INSERT INTO files (path, filename, extension, size, file_hash, created_at, modified_at, "
                             "accessed_at) VALUES (?1, ?2, 'txt', 1, 'h', 2, 2, 2)",
                             {"/l/" + n, n})
                    .ok());
  const auto r = shell->call("get_files", R"({"page":1,"pageSize":50})");
  ASSERT_TRUE(r.ok) << r.json;
  // ordered_json keeps the keys in the order they were read; the plain json type sorts them, and
  // its dump would differ even from a correct text. With exceptions off, bad input gives a
  // discarded value, checked next.
  const auto parsed = nlohmann::ordered_json::parse(r.json, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << "not JSON: " << r.json;
  // Five names from above and the one row from SetUp.
  EXPECT_EQ(parsed[1], 6);
  EXPECT_EQ(r.json, parsed.dump());
}

}  // namespace
