// The file commands through the real dispatch, and their pure parts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "commands/file_cmds.h"
#include "commands/scanner_cmds.h"
#include "file_access/file_access.h"
#include "fts_engine/engine.h"
#include "platform/fake/fake_opener.h"
#include "scanner/indexer/documents.h"
#include "scanner/tokenizer/analyzer.h"
#include "tests/cmdwrap/fixture.h"
#include "utils/path_utils.h"

namespace {

using namespace cmdtest;
namespace fc = tessaro_lib::commands::file_cmds;
namespace fe = tessaro_lib::fts_engine;
namespace ix = tessaro_lib::scanner::indexer;

// Takes a pooled connection for the length of the call and runs any number of statements. A failed
// ASSERT leaves this helper only, not the calling test.
void exec(const std::string& sql) {
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  auto r = c->get().execute_batch(sql);
  ASSERT_TRUE(r.ok()) << r.error();
}

// The times are fixed at 7, far from any real file time, so a test can tell a value that came from
// the row from one read off the disk. The id is asked on the same connection as the insert,
// because last_insert_rowid is kept per connection.
std::int64_t insert_file(const std::string& path, const std::string& name, const std::string& ext) {
  auto c = database::get_connection();
  auto r = c->get().execute(
      "INSERT INTO files (path, filename, extension, size, file_hash, created_at, modified_at, accessed_at) "
      "VALUES (?, ?, ?, 1, 'h', 7, 7, 7)",
      {path, name, ext});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return c->get().last_insert_rowid();
}

// Creates missing parent folders; the unnamed stream closes the file at the end of its statement,
// so the content is on disk when the helper returns.
void write_file(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// Each test starts with an empty folder of its own and without file rows, index tasks or file
// tags. Other tables, such as tags and scan_directories, keep what earlier tests left.
struct FileCommands : Bound {
  void SetUp() override {
    Bound::SetUp();
    // This has to follow Bound::SetUp, which makes the database ready.
    exec("DELETE FROM files; DELETE FROM file_fts_tasks; DELETE FROM file_tags;");
    root = fs::temp_directory_path() / ("vx_filecmds_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // A shell with the fake opener and, when given, a running engine.
  std::unique_ptr<FakeShell> shell_with(std::shared_ptr<fe::FtsEngineHandle> engine = nullptr) {
    // The shell shares the fixture's opener and scope objects, so a test can read afterwards what
    // was opened. The pointers are taken at this moment: a test that wants another scope must
    // assign it before calling shell_with. Without an engine the index service is not registered
    // at all, which is how its absence is tested.
    platform::ShellBuilder b;
    b.invoke_handler(commands::invoke_handler);
    b.manage(commands::kAppStateKind, std::make_shared<int>(1));
    b.manage(platform::Opener::kManagedKind, opener);
    b.manage(platform::FileScope::kManagedKind, scope);
    if (engine) b.manage(fe::FtsEngineHandle::kManagedKind, engine);
    return std::make_unique<FakeShell>(std::move(b));
  }
  std::shared_ptr<fe::FtsEngineHandle> engine_with(const std::vector<std::pair<std::uint32_t, std::string>>& docs) {
    // Builds an index under the test's folder from pairs of id and text. The ids need no row in
    // the files table, so tests can index text for files the database does not know.
    auto engine = std::make_shared<fe::FtsEngineHandle>();
    fe::EngineOptions o;
    o.register_analyzers = [](lumbra::tokenizer::TokenizerManager& m) {
      tessaro_lib::scanner::tokenizer::register_main_analyzers(m);
    };
    EXPECT_TRUE(engine->open_engine(root / "fts", o).ok());
    for (const auto& [id, text] : docs)
      EXPECT_TRUE(ix::upsert_content(*engine, 1, id, "n.txt", "/n.txt", 1, 1, text, std::nullopt).ok());
    // Without a commit the added texts would not be visible to the commands that read the index.
    EXPECT_TRUE(engine->send_commit(true).ok());
    return engine;
  }

  fs::path root;
  std::shared_ptr<platform::FileScope> scope = temp_file_scope();
  std::shared_ptr<platform::fake::FakeOpener> opener = std::make_shared<platform::fake::FakeOpener>();
};

TEST(ExternalUrl, OnlyHttpAndHttpsPassAndTheCheckedFormIsOpened) {
  // Each input stands next to its normal form or its error. The scheme and host become lower case,
  // port 80 is dropped for http while 8443 stays, "x/../y" shrinks to "y", backslashes turn into
  // slashes and a non-ASCII host becomes punycode. A readable address of another scheme gets the
  // scheme error; text without a scheme is invalid. Control characters such as a newline or 0x7f
  // are refused, not dropped or encoded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://Example.COM/a b?q=1 2#f g", "https://example.com/a%20b?q=1%202#f%20g"},
      {"  http://example.com:80/x/../y  ", "http://example.com/y"},
      {"http:\\\\example.com\\p", "http://example.com/p"},
      {"https://user:pw@example.com:8443/", "https://user:pw@example.com:8443/"},
      {"https://b\xC3\xBC" "cher.de/", "https://xn--bcher-kva.de/"},
      {"mailto:x", "UNSUPPORTED_EXTERNAL_URL_SCHEME"},
      {"file:///etc/passwd", "UNSUPPORTED_EXTERNAL_URL_SCHEME"},
      {"javascript:alert(1)", "UNSUPPORTED_EXTERNAL_URL_SCHEME"},
      {"plain words", "INVALID_EXTERNAL_URL"},
      {"/relative/path", "INVALID_EXTERNAL_URL"},
      {"", "INVALID_EXTERNAL_URL"},
      {"http://", "INVALID_EXTERNAL_URL"},
      {"http://exa mple.com/", "INVALID_EXTERNAL_URL"},
      {"http://example.com:99999/", "INVALID_EXTERNAL_URL"},
      {"http://exa\nmple.com/", "INVALID_EXTERNAL_URL"},
      {"https://example.com/\x7f", "INVALID_EXTERNAL_URL"},
  };
  for (const auto& [in, want] : cases) {
    // Success and failure are folded into one string, so a single table holds both outcomes.
    auto r = fc::validate_external_url(in);
    EXPECT_EQ(r.ok() ? *r : r.error(), want) << in;
  }
}

TEST_F(FileCommands, OpeningHandsTheOpenerTheCheckedTextOrItsError) {
  auto sh = shell_with();
  EXPECT_EQ(rejection(sh->call("open_external_url", R"({"url":"mailto:x"})")), "UNSUPPORTED_EXTERNAL_URL_SCHEME");
  EXPECT_EQ(rejection(sh->call("open_external_url", R"({"url":"plain words"})")), "INVALID_EXTERNAL_URL");
  EXPECT_TRUE(answer(sh->call("open_external_url", R"({"url":" HTTP://Example.com/a b "})")).is_null());
  // Windows path forms are text here: they name nothing this system could admit.
  EXPECT_EQ(rejection(sh->call("open_file_native", json{{"path", "\\\\?\\UNC\\srv\\x"}}.dump())),
            "INVALID_PATH|reason=relative");
  EXPECT_EQ(rejection(sh->call("open_file_native", json{{"path", "\\\\?\\C:\\x"}}.dump())),
            "INVALID_PATH|reason=relative");
  EXPECT_EQ(rejection(sh->call("open_file_native", R"({"path":"abc"})")), "INVALID_PATH|reason=relative");
  // The path is absolute, so it passes the form check that stopped the ones above and is refused
  // by the file scope.
  EXPECT_EQ(rejection(sh->call("open_file_native", R"({"path":"/etc/passwd"})")), "PATH_OUTSIDE_MANAGED_FOLDERS");
  EXPECT_EQ(rejection(sh->call("show_in_folder", R"({"path":"/etc"})")), "PATH_OUTSIDE_MANAGED_FOLDERS");
  write_file(root / "doc.txt", "x");
  EXPECT_TRUE(answer(sh->call("open_file_native", json{{"path", (root / "doc.txt").string()}}.dump())).is_null());
  // The list is exact: the refused calls never reached the opener, and the address arrives in its
  // normal form, with the host in lower case and the space encoded, not as it was typed.
  EXPECT_EQ(opener->opened_targets(), (std::vector<std::string>{"http://example.com/a%20b", (root / "doc.txt").string()}));
  // The file x was never created, yet the call gets as far as the opener, whose own error text
  // comes back unchanged.
  opener->fail_target = (root / "x").string();
  EXPECT_EQ(rejection(sh->call("open_file_native", json{{"path", (root / "x").string()}}.dump())),
            "no handler for " + (root / "x").string());
  // The path lies inside the scope but does not exist. That it is rejected is fixed here; the
  // wording is left open.
  EXPECT_NE(rejection(sh->call("show_in_folder", json{{"path", (root / "gone").string()}}.dump())), "");
  // The base folder itself may be shown, not just what lies inside it.
  EXPECT_TRUE(answer(sh->call("show_in_folder", json{{"path", root.string()}}.dump())).is_null());
  // Without the service the command says so instead of pretending.
  EXPECT_EQ(rejection(shell->call("show_in_folder", R"({"path":"/"})")), "COMMAND_NOT_AVAILABLE|name=show_in_folder");
}

TEST(PreviewText, CutsAtACharacterBoundaryAndMarks) {
  // Text of white space alone, including the wide U+3000 space, has no preview. Text with any
  // visible character is kept with the spaces around it.
  EXPECT_EQ(fc::preview_text(" \t\r\n\u3000"), std::nullopt);
  EXPECT_EQ(fc::preview_text(" x "), std::optional<std::string>(" x "));
  // Exactly 100,000 bytes still fit and get no mark; one byte more is cut to the limit and marked.
  const std::string exact(100'000, 'a');
  EXPECT_EQ(fc::preview_text(exact), exact);
  auto over = fc::preview_text(std::string(100'001, 'a'));
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, std::string(100'000, 'a') + "\n\n[_SYS_PREVIEW_TOO_LONG_]");
  // A three-byte character starting at byte 99,999 is left out whole.
  auto cut = fc::preview_text(std::string(99'998, 'a') + "\xE4\xB8\xAD" + "tail");
  ASSERT_TRUE(cut);
  // The character would take bytes 99,999 to 100,001 and so cross the limit. That leaves 99,998
  // bytes of text, and the mark with its two newlines adds 26: 100,024.
  EXPECT_EQ(cut->size(), 100'024u);
}

TEST_F(FileCommands, ContentAndStatusReadTheIndexAndTheTaskRow) {
  // The fixture's own shell has no engine, so a valid id is answered with the index error.
  EXPECT_EQ(rejection(shell->call("get_file_content", R"({"fileId":1})")), "FTS_INDEX_UNAVAILABLE");
  // A negative id fails in another way, which shows that the argument is judged before the index
  // is looked for.
  EXPECT_NE(rejection(shell->call("get_file_content", R"({"fileId":-1})")), "FTS_INDEX_UNAVAILABLE");
  const auto id = insert_file("/l/a.txt", "a.txt", "txt");
  // The first text is indexed under the id of its row. 77 and 78 have no row in files, so their
  // answers can come from the index alone.
  auto sh = shell_with(engine_with({{static_cast<std::uint32_t>(id), "hello content"}, {77, "   \n"},
                                    {78, std::string(120'000, 'z')}}));
  EXPECT_EQ(answer(sh->call("get_file_content", json{{"fileId", id}}.dump())), "hello content");
  EXPECT_TRUE(answer(sh->call("get_file_content", R"({"fileId":77})")).is_null());
  // An id the index does not know answers null, like blank text, and not an error.
  EXPECT_TRUE(answer(sh->call("get_file_content", R"({"fileId":4000})")).is_null());
  // The 120,000 bytes pass through the preview limit: 100,000 bytes of text and 26 of mark.
  EXPECT_EQ(answer(sh->call("get_file_content", R"({"fileId":78})")).get<std::string>().size(), 100'026u);

  // No task row: pending everywhere, though the text is indexed.
  EXPECT_EQ(answer(sh->call("get_file_fts_status", json{{"fileId", id}}.dump())), "pending");
  // The keys in the record's order, as sent.
  EXPECT_EQ(sh->call("get_file_fts_status_detail", json{{"fileId", id}}.dump()).json, R"({"status":"pending","failureCode":null,"contentState":"updating","canRetry":false,)"
                      R"("updatedAt":0,"processingState":"pending","searchableTextState":"available",)"
                      R"("indexState":"not_indexed"})");
  json d;
  // From here the task row decides the state: 'processing' is shown as "running" and the time is
  // the row's 42.
  exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status) VALUES (" + std::to_string(id) +
       ", 1, 'h', 42, 'processing')");
  d = answer(sh->call("get_file_fts_status_detail", json{{"fileId", id}}.dump()));
  EXPECT_EQ(d["processingState"], "running");
  EXPECT_EQ(d["updatedAt"], 42);
  // No WHERE clause is needed, as SetUp emptied the table and the row above is its only one.
  exec("UPDATE file_fts_tasks SET status = 'failed', failure_code = 'FTS_EXTRACTION_PANIC'");
  d = answer(sh->call("get_file_fts_status_detail", json{{"fileId", id}}.dump()));
  EXPECT_EQ(d["canRetry"], true);
  // The last attempt failed, but the index still holds the earlier text, so the content counts as
  // old and kept, not as missing.
  EXPECT_EQ(d["contentState"], "stale_retained");
  EXPECT_EQ(d["failureCode"], "FTS_EXTRACTION_PANIC");
  // A blank stored text is not searchable.
  d = answer(sh->call("get_file_fts_status_detail", R"({"fileId":77})"));
  EXPECT_EQ(d["searchableTextState"], "empty");
  // The detail command needs the index too, even when there is no task row to report.
  EXPECT_EQ(rejection(shell->call("get_file_fts_status_detail", R"({"fileId":77})")), "FTS_INDEX_UNAVAILABLE");
}

TEST_F(FileCommands, SnippetBatchesArriveInOrderThenTheCompletion) {
  std::vector<std::uint32_t> ids;
  std::vector<std::pair<std::uint32_t, std::string>> docs;
  for (std::uint32_t i = 1; i <= 120; ++i) {
    ids.push_back(i);
    docs.emplace_back(i, "the zephyrine note " + std::to_string(i));
  }
  auto sh = shell_with(engine_with(docs));
  // The command answers before its snippets are ready, so the test polls, for at most about five
  // seconds. delivered() keeps every event of the shell, so n counts completions since the shell
  // was made, not since the last request. FAIL leaves only the lambda.
  auto wait_complete = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      std::size_t done = 0;
      for (const auto& [e, p] : sh->delivered()) done += e == "snippet-complete";
      if (done >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "no snippet-complete";
  };
  EXPECT_TRUE(answer(sh->call("load_snippets", json{{"fileIds", ids}, {"term", "zephyrine"}, {"requestId", 9}}.dump())).is_null());
  wait_complete(1);
  std::vector<json> events;
  for (const auto& [e, p] : sh->delivered()) events.push_back(json{{"e", e}, {"p", json::parse(p)}});
  // 120 files make three batches, and the completion follows as the fourth event.
  ASSERT_EQ(events.size(), 4u);
  std::size_t covered = 0;
  for (int b = 0; b < 3; ++b) {
    EXPECT_EQ(events[b]["e"], "snippet-batch");
    EXPECT_EQ(events[b]["p"]["batch"], b + 1);
    EXPECT_EQ(events[b]["p"]["totalBatches"], 3);
    EXPECT_EQ(events[b]["p"]["requestId"], 9);
    // hitCount belongs to its own batch, not to the whole request.
    EXPECT_EQ(events[b]["p"]["hitCount"], events[b]["p"]["snippets"].size());
    covered += events[b]["p"]["snippets"].size();
  }
  EXPECT_EQ(covered, 120u);
  // Snippets are keyed by the file id written as text, and the files keep the order in which they
  // were asked for: number 101 falls into the third batch.
  EXPECT_NE(events[2]["p"]["snippets"]["101"].get<std::string>().find("<mark>zephyrine</mark>"), std::string::npos);
  EXPECT_EQ(events[3]["e"], "snippet-complete");
  EXPECT_EQ(events[3]["p"].dump(), R"({"requestId":9})");

  // No ids: only the completion. A batch size of 1 gives one batch per file.
  EXPECT_TRUE(answer(sh->call("load_snippets", R"({"fileIds":[],"term":"x","requestId":0,"batchSize":null})")).is_null());
  // The second completion counted on this shell, after that of request 9.
  wait_complete(2);
  EXPECT_TRUE(answer(sh->call("load_snippets", R"({"fileIds":[1,2],"term":"zephyrine","requestId":5,"batchSize":1})")).is_null());
  wait_complete(3);
  const auto all = sh->delivered();
  // Events 0 to 3 belong to the first request. The request without ids adds just event 4, its
  // completion.
  EXPECT_EQ(all[4].first, "snippet-complete");
  // Events 5 and 6 are the two batches of request 5: two files with a batch size of 1.
  EXPECT_EQ(json::parse(all[6].second)["totalBatches"], 2);
  // The negative requestId is refused before any work starts, so it adds no completion and the
  // fourth one below can only be that of request 77.
  EXPECT_NE(rejection(sh->call("load_snippets", R"({"fileIds":[1],"term":"x","requestId":-1})")), "");

  // A cancel retires the running task before its next batch; it still ends with its completion.
  std::vector<std::int64_t> many(20000, 1);
  // One indexed id repeated 20,000 times with a batch size of 1 asks for 20,000 batches, enough
  // for the cancel to arrive while the task is still running.
  EXPECT_TRUE(answer(sh->call("load_snippets", json{{"fileIds", many}, {"term", "zephyrine"}, {"requestId", 77},
                                                   {"batchSize", 1}}.dump())).is_null());
  EXPECT_TRUE(answer(sh->call("cancel_load_snippets")).is_null());
  wait_complete(4);
  std::size_t sent = 0;
  for (const auto& [e, p] : sh->delivered())
    if (e == "snippet-batch" && json::parse(p)["requestId"] == 77) ++sent;
  // How many batches got out before the cancel depends on timing, so the test only asks for fewer
  // than the full number.
  EXPECT_LT(sent, many.size());
  // The completion is the last event: no late batch of the cancelled request follows it.
  EXPECT_EQ(json::parse(sh->delivered().back().second), json::parse(R"({"requestId":77})"));
}

TEST(ExactSearch, LinesOffsetsAndLimits) {
  // Turns each match into a tuple of line number, content, start and end, so whole results can be
  // compared at once.
  auto lines = [](std::string_view text, std::string_view q, bool re, bool ci) {
    auto r = fc::find_text_lines(text, q, re, ci);
    EXPECT_TRUE(r.ok());
    std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t, std::uint64_t>> out;
    for (const auto& m : r.value()) out.emplace_back(m.line_number, m.content, m.match_start, m.match_end);
    return out;
  };
  using Rows = std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t, std::uint64_t>>;
  // A line is listed once, with its first match, however many it holds. Line numbers start at 1
  // and the carriage return is not part of the content.
  EXPECT_EQ(lines("Word\nword word\r\n\nx.y\n", "word", false, false), (Rows{{2, "word word", 0, 4}}));
  EXPECT_EQ(lines("Word\nword\n", "WORD", false, true), (Rows{{1, "Word", 0, 4}, {2, "word", 0, 4}}));
  EXPECT_EQ(lines("xay\nx.y\n", "x.y", false, false), (Rows{{2, "x.y", 0, 3}}));
  // Ignoring case must not turn a plain query into a pattern: the dot still matches only a dot.
  EXPECT_EQ(lines("xay\nx.y\n", "x.y", false, true), (Rows{{2, "x.y", 0, 3}}));
  EXPECT_EQ(lines("xay\nx.y", "x.y", true, false), (Rows{{1, "xay", 0, 3}, {2, "x.y", 0, 3}}));
  // Offsets count bytes of the original line. "ÄB" is two characters but three bytes in UTF-8, so
  // the match ends at 3.
  EXPECT_EQ(lines("ÄBC\n", "äb", false, true), (Rows{{1, "ÄBC", 0, 3}}));
  // A match of no length counts, so "^" lists every line, the empty one included, with start and
  // end both 0.
  EXPECT_EQ(lines("a\n\nb", "^", true, false), (Rows{{1, "a", 0, 0}, {2, "", 0, 0}, {3, "b", 0, 0}}));
  // The line has 1,500 bytes and the match lies at 1,200 to 1,206. Content is cut at 1,000, and
  // both offsets are pulled back to 1,000 so that they never point past the text sent.
  const std::string long_line = std::string(1200, 'a') + "needle" + std::string(294, 'b');
  auto capped = lines(long_line, "needle", false, false);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(std::get<1>(capped[0]).size(), 1000u);
  EXPECT_EQ(std::get<2>(capped[0]), 1000u);
  EXPECT_EQ(std::get<3>(capped[0]), 1000u);
  std::string many;
  for (int i = 0; i < 1500; ++i) many += "hit\n";
  auto limited = lines(many, "hit", false, false);
  ASSERT_EQ(limited.size(), 1000u);
  EXPECT_EQ(std::get<0>(limited.back()), 1000u);
  // The rest of the message comes from the regex library, so only the leading text is checked.
  auto bad = fc::find_text_lines("x", "(", true, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("Invalid regex: ", 0), 0u) << bad.error();
}

TEST_F(FileCommands, ExactSearchGatesSizeAndExtractionBeforeThePattern) {
  // An empty query answers an empty list before the file is touched, so a missing file does not
  // matter.
  const auto missing = (root / "missing.txt").string();
  EXPECT_EQ(answer(shell->call("search_file_exact", json{{"path", missing}, {"query", ""}, {"isRegex", false},
                                                         {"caseInsensitive", false}}.dump())),
            json::array());
  // Both the file and the pattern are bad here. The extraction error wins, so the pattern is
  // compiled only once there is text to search.
  EXPECT_EQ(rejection(shell->call("search_file_exact", json{{"path", missing}, {"query", "("}, {"isRegex", true},
                                                            {"caseInsensitive", false}}.dump())),
            "Failed to extract text content from file");
  const fs::path big = root / "big.txt";
  { std::ofstream(big) << "x"; }
  // One byte over the limit is enough for a refusal. The x being searched for stands at the start
  // of the file, so a search that went ahead would have found it.
  fs::resize_file(big, fc::kExactMaxFileBytes + 1);  // sparse: no disk used
  EXPECT_EQ(rejection(shell->call("search_file_exact", json{{"path", big.string()}, {"query", "x"}, {"isRegex", false},
                                                            {"caseInsensitive", false}}.dump())),
            "File too large for exact text search (> 50MB)");
  write_file(root / "n.txt", "alpha\r\nBeta beta\n");
  EXPECT_EQ(answer(shell->call("search_file_exact", json{{"path", (root / "n.txt").string()}, {"query", "beta"},
                                                         {"isRegex", false}, {"caseInsensitive", true}}.dump())),
            json::parse(R"([{"line_number":2,"content":"Beta beta","match_start":0,"match_end":4}])"));
  // The same kind of broken pattern on a readable file does reach the regex check. The rfind from
  // position 0 tests that the text starts with the prefix.
  EXPECT_EQ(rejection(shell->call("search_file_exact", json{{"path", (root / "n.txt").string()}, {"query", "[z"},
                                                            {"isRegex", true}, {"caseInsensitive", false}}.dump()))
                .rfind("Invalid regex: ", 0),
            0u);
}

TEST_F(FileCommands, LocalListingSortsEnrichesAndFilters) {
  write_file(root / "work" / "zeta.txt", "z");
  write_file(root / "work" / "预算.txt", "y");
  write_file(root / "work" / "alpha.md", "a");
  write_file(root / "work" / ".hidden", "h");
  fs::create_directories(root / "work" / "sub");
  // The name looks like a text file, but opening a pipe that has no writer would block the reader.
  ASSERT_EQ(::mkfifo((root / "work" / "pipe.txt").c_str(), 0600), 0);  // no document: not listed
  // This folder shares its first letters with "work", so a filter that compared plain prefixes
  // would let it through.
  write_file(root / "workshop" / "w.txt", "w");
  const std::string known = (root / "work" / "zeta.txt").string();
  const auto id = insert_file(known, "zeta.txt", "txt");
  exec("UPDATE files SET summary = 's', keywords = '[\"k1\",\"k2\"]' WHERE id = " + std::to_string(id));
  // The text holds a line break and is longer than a snippet, to show how both are handled.
  auto sh = shell_with(engine_with({{static_cast<std::uint32_t>(id), std::string("line one\r\n") + std::string(200, 'x')}}));
  const std::string dir = (root / "work").string();
  json list = answer(sh->call("get_local_directory_contents", json{{"path", dir}, {"showHidden", false}}.dump()));
  std::vector<std::string> names;
  for (const auto& f : list) names.push_back(f["filename"]);
  // Folders first; 预算 sorts by its reading "yusuan".
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "alpha.md", "预算.txt", "zeta.txt"}));
  // zeta.txt is the one entry with a row in the database, and its fields are filled from there.
  const json& z = list[3];
  EXPECT_EQ(z["id"], id);
  EXPECT_EQ(z["summary"], "s");
  EXPECT_EQ(z["keywords"], json::parse(R"(["k1","k2"])"));
  // The 7 comes from the row; the file on disk was created just now.
  EXPECT_EQ(z["created_at"], 7);
  // The carriage return and the line feed each become a space, giving 10 characters, and 140 more
  // fill the snippet up to 150.
  EXPECT_EQ(z["snippet"].get<std::string>(), "line one  " + std::string(140, 'x'));
  EXPECT_EQ(z["directory_path"], dir);
  EXPECT_EQ(list[0]["icon_type"], "folder");
  std::set<std::int64_t> placeholder;
  for (const auto& f : list)
    if (f["id"] != id) {
      // Entries without a row get a negative id, so they cannot be mistaken for a database file.
      EXPECT_LT(f["id"].get<std::int64_t>(), 0);
      EXPECT_TRUE(f["snippet"].is_null());
      placeholder.insert(f["id"].get<std::int64_t>());
    }
  // The placeholder ids must differ from one another, as the list would otherwise hold several
  // entries with the same id.
  EXPECT_EQ(placeholder.size(), 3u);
  json with_hidden = answer(sh->call("get_local_directory_contents", json{{"path", dir}, {"showHidden", true}}.dump()));
  // The four from before plus .hidden. The pipe is missing here too, so it was not left out for
  // being hidden.
  EXPECT_EQ(with_hidden.size(), 5u);

  // A single file lists itself; a directory filter keeps its own folder, not a sibling sharing the prefix.
  json one = answer(sh->call("get_local_directory_contents", json{{"path", known}, {"showHidden", false}}.dump()));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["directory_path"], dir);
  json scoped = answer(sh->call("get_local_directory_contents",
                                json{{"path", root.string()}, {"showHidden", false}, {"dirPaths", json::array({dir})}}.dump()));
  // The root also holds workshop and the engine's own folder; the filter drops both and keeps
  // work, which is the filter path itself.
  ASSERT_EQ(scoped.size(), 1u);
  EXPECT_EQ(scoped[0]["filename"], "work");
  // Excluding the very folder that is listed leaves nothing of it.
  json excluded = answer(sh->call("get_local_directory_contents",
                                  json{{"path", dir}, {"showHidden", false}, {"excludeDirPaths", json::array({dir})}}.dump()));
  EXPECT_EQ(excluded, json::array());

  // A plain tag keeps only tagged database files; a time window tests the entry's own times.
  exec("INSERT OR IGNORE INTO tags (name, tag_category) VALUES ('vx listing plain', 'custom')");
  auto tag_of = [](const std::string& sql) {
    auto c = database::get_connection();
    auto v = support::sqlite::query_i64(c->get(), sql);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : 0;
  };
  const auto plain = tag_of("SELECT id FROM tags WHERE name = 'vx listing plain'");
  // The "last 7 days" tag below the "modification time" group is not created by this test and must
  // already be in the database. Its stored name may contain zero-width spaces (character 8203),
  // which are taken out before comparing.
  const auto week = tag_of("SELECT t.id FROM tags t JOIN tags p ON t.parent_id = p.id WHERE p.name = '修改时间' AND "
                           "replace(t.name, char(8203), '') = '近7天'");
  exec("INSERT INTO file_tags (file_id, tag_id) VALUES (" + std::to_string(id) + ", " + std::to_string(plain) + ")");
  json tagged = answer(sh->call("get_local_directory_contents", json{{"path", dir}, {"showHidden", false}, {"tagIds", json::array({plain})}}.dump()));
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(tagged[0]["id"], id);
  json recent = answer(sh->call("get_local_directory_contents", json{{"path", dir}, {"showHidden", false}, {"tagIds", json::array({week})}}.dump()));
  // All four entries match, also those without a row. zeta.txt matches although its row says it
  // was modified at 7, so the time tested is the one on disk.
  EXPECT_EQ(recent.size(), 4u);
  json not_tagged = answer(sh->call("get_local_directory_contents",
                                    json{{"path", dir}, {"showHidden", false}, {"excludeTagIds", json::array({plain})}}.dump()));
  // Excluding a tag keeps the entries without a row, as they cannot carry it.
  EXPECT_EQ(not_tagged.size(), 3u);

  EXPECT_EQ(rejection(sh->call("get_local_directory_contents", R"({"path":"","showHidden":false})")), "INVALID_PATH|reason=empty");
  EXPECT_EQ(rejection(sh->call("get_local_directory_contents",
                               json{{"path", (root / "nope").string()}, {"showHidden", false}}.dump())),
            "ERROR_PATH_NOT_FOUND");
  // A link to a folder lists the target under the target's path.
  fs::create_directory_symlink(root / "work", root / "link");
  // The link is resolved before listing, so directory_path is the real folder and the same files
  // do not appear under two paths.
  json linked = answer(sh->call("get_local_directory_contents",
                                json{{"path", (root / "link").string()}, {"showHidden", false}}.dump()));
  ASSERT_FALSE(linked.empty());
  EXPECT_EQ(linked[0]["directory_path"], dir);
}

TEST_F(FileCommands, AFolderThatCannotBeOpenedAnswersReadDir) {
  const fs::path closed = root / "closed";
  fs::create_directories(closed);
  // Only the owner may open the folder, so a process under another user id is denied.
  fs::permissions(closed, fs::perms::owner_all);
  // Root reads every folder: the listing runs in a child that gave up root first.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code: 2 when it could not change its user, 1 when the
  // answer was different, 0 for the pass. Changing the user needs the privilege to do so, so the
  // test has to start as root. _exit ends the child at once, without running the rest of the tests
  // or the exit handlers copied from the parent.
  if (child == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    auto r = fc::list_local_directory({closed.string(), false, {}, {}, {}, {}}, nullptr);
    ::_exit(!r.ok() && r.error() == "ERROR_READ_DIR|Permission denied" ? 0 : 1);
  }
  int status = 0;
  // Waiting for this very child collects its status, which has to be a normal exit before the exit
  // code means anything.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SmallRules, WindowsDirectoryQueryAndRecommendationOrder) {
  namespace pu = tessaro_lib::utils::path_utils;
  const std::u16string windows = u"C:\\Windows";
  int calls = 0;
  // The callback plays the system call: it fills the buffer and returns the length without the
  // terminator, or the size needed when the buffer is too small, or 0 on failure. The first try
  // offers 260 units.
  auto fits = pu::read_windows_directory([&](char16_t* buf, std::uint32_t size) -> std::uint32_t {
    ++calls;
    EXPECT_EQ(size, 260u);
    std::copy(windows.begin(), windows.end(), buf);
    return static_cast<std::uint32_t>(windows.size());
  });
  EXPECT_EQ(fits, windows);
  EXPECT_EQ(calls, 1);
  const std::u16string long_dir(300, u'w');
  // A path of 300 units does not fit into 260, so the callback asks for 301, terminator included.
  // The second try offers one more than was asked, 302, and succeeds.
  auto second = pu::read_windows_directory([&](char16_t* buf, std::uint32_t size) -> std::uint32_t {
    if (size < 301) return 301;
    EXPECT_EQ(size, 302u);
    std::copy(long_dir.begin(), long_dir.end(), buf);
    return 300;
  });
  EXPECT_EQ(second, long_dir);
  // Asked for 300, the second try offers 301 and is then told 400. The directory is given up at
  // that point instead of growing the buffer again, so a changing answer cannot loop for ever.
  EXPECT_EQ(pu::read_windows_directory([](char16_t*, std::uint32_t size) -> std::uint32_t { return size < 301 ? 300 : 400; }),
            std::nullopt);
  EXPECT_EQ(pu::read_windows_directory([](char16_t*, std::uint32_t) -> std::uint32_t { return 0; }), std::nullopt);
  // There is no Windows directory to report on the system these tests run on.
  EXPECT_EQ(pu::system_windows_directory(), std::nullopt);

  namespace sc = tessaro_lib::scanner_cmds;
  EXPECT_EQ(sc::recommendation_source_rank("desktop"), 0);
  EXPECT_EQ(sc::recommendation_source_rank("content_scan"), 3);
  // Source names are compared with their case, and an unknown or empty one gets rank 4, behind
  // every known source.
  EXPECT_EQ(sc::recommendation_source_rank("Desktop"), 4);
  EXPECT_EQ(sc::recommendation_source_rank(""), 4);
  // The source goes before the score: 0.1 from a better source comes ahead of 9.0 from a lesser
  // one.
  EXPECT_TRUE(sc::recommendation_before("desktop_shortcut", 0.1, "recent_activity", 9.0));
  // Within one source the higher score comes first.
  EXPECT_TRUE(sc::recommendation_before("recent_activity", 2.0, "recent_activity", 1.0));
  EXPECT_FALSE(sc::recommendation_before("other", 9.0, "content_scan", 0.0));
}

}  // namespace

namespace {

// Every command that reads a file or lists a folder asks the program's file scope (the managed
// folders of the database): the file inside is served, links out and ".." are refused.
TEST_F(FileCommands, EveryReadingCommandAsksTheManagedFolders) {
  // The base is resolved first, since the temporary directory may itself lie behind a link, and
  // the resolved paths are compared with the opener's list at the end.
  const fs::path lib = fs::canonical(root) / "lib", secret = fs::canonical(root) / "secret";
  write_file(lib / "note.md", "hello ![x](pic.png)");
  write_file(lib / "pic.png", "png");
  write_file(secret / "secret.txt", "hello secret");
  // Two ways out of the library are laid: a link to a single file and a link to a whole folder.
  fs::create_symlink(secret / "secret.txt", lib / "link-out.txt");
  fs::create_directory_symlink(secret, lib / "dir-out");
  // Leaves lib as the one managed folder, so everything beside it counts as outside.
  exec("DELETE FROM scan_directories; INSERT INTO scan_directories (path, enabled, dir_key) VALUES ('" + lib.string() +
       "', 1, 'k47')");
  // The new scope must be in place before shell_with, which hands the current pointer to the
  // shell.
  scope = tessaro_lib::file_access::make_file_scope(fs::canonical(root) / "runtime");
  auto sh = shell_with();
  // The commands name their arguments differently; this puts the path under test where each
  // expects it and fills the rest with valid values, so that a refusal can come from the path
  // alone.
  auto args = [](const std::string& command, const std::string& p) {
    if (command == "resolve_markdown_preview_asset") return json{{"markdownPath", p}, {"assetPath", "pic.png"}};
    if (command == "search_file_exact")
      return json{{"path", p}, {"query", "hello"}, {"isRegex", false}, {"caseInsensitive", false}};
    if (command == "get_local_directory_contents") return json{{"path", p}, {"showHidden", false}};
    return json{{"path", p}};
  };
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"read_text_preview_smart", "note.md"}, {"detect_file_preview", "note.md"},
      {"resolve_markdown_preview_asset", "note.md"}, {"search_file_exact", "note.md"},
      {"get_local_directory_contents", ""}, {"open_file_native", "note.md"}, {"show_in_folder", "note.md"},
  };
  for (const auto& [command, inside] : commands) {
    // An empty name stands for the library folder itself. Appending it would add a trailing slash
    // to the path, so it is handled apart.
    const fs::path good = inside.empty() ? lib : lib / inside;
    auto ok = sh->call(command, args(command, good.string()).dump());
    EXPECT_TRUE(ok.ok) << command << ": " << ok.json;
    // Commands that take a folder are tried with the linked folder, the others with the linked
    // file. The remaining paths are the same for both: one through "..", the outside file by its
    // own path, a system file, and a file reached through the linked folder.
    const bool lists = command == "get_local_directory_contents" || command == "show_in_folder";
    for (const fs::path& bad : {lists ? lib / "dir-out" : lib / "link-out.txt", lib / ".." / "secret" / "secret.txt",
                                secret / "secret.txt", fs::path("/etc/passwd"), lib / "dir-out" / "secret.txt"})
      EXPECT_EQ(rejection(sh->call(command, args(command, bad.string()).dump())), "PATH_OUTSIDE_MANAGED_FOLDERS")
          << command << " " << bad;
  }
  // Only the refusal is tested for archives, since the library holds none that could be served.
  EXPECT_EQ(rejection(sh->call("read_archive_preview", json{{"path", (lib / "link-out.txt").string()}}.dump())),
            "PATH_OUTSIDE_MANAGED_FOLDERS");
  // A row whose folder is no longer managed is not read by its id either.
  const auto id = insert_file((lib / "note.md").string(), "note.md", "md");
  // With an empty path the file is found by its id, so the path that is checked comes from the
  // row.
  EXPECT_TRUE(sh->call("read_text_preview_smart", json{{"fileId", id}, {"path", ""}}.dump()).ok);
  // The shell and its scope stay as they are, yet the same call is now refused: the list of
  // managed folders is not fixed when the scope is made.
  exec("DELETE FROM scan_directories");
  EXPECT_EQ(rejection(sh->call("read_text_preview_smart", json{{"fileId", id}, {"path", ""}}.dump())),
            "PATH_OUTSIDE_MANAGED_FOLDERS");
  // One file was opened in the whole run, by the permitted open_file_native call. None of the
  // refused paths reached the opener, and showing a folder is not recorded as opening.
  EXPECT_EQ(opener->opened_targets(), (std::vector<std::string>{(lib / "note.md").string()}));
}

}  // namespace
