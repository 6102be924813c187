// The granted scope, the phone search over it (with a scripted index) and the text pages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "database/database.h"
#include "mobile_access/scope.h"
#include "mobile_access/search.h"
#include "mobile_access/text.h"
#include "platform/fake/fake_file_identity.h"
#include "platform/file_identity.h"
#include "support/hash.h"
#include "tests/fixtures/suite_database.h"

namespace services_test {

using namespace tessaro_lib;
namespace fs = std::filesystem;
namespace ms = mobile_search;
namespace mt = mobile_text;
namespace mr = mobile_runtime;

class PhoneServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new fs::path(vx_test::start_suite_database("vx-services-")); }
  static void TearDownTestSuite() {
    fs::remove_all(*db_);
    delete db_;
  }
  void SetUp() override {
    top_ = fs::temp_directory_path() / ("vx-services-" + std::to_string(::getpid()));
    fs::remove_all(top_);
    root_ = (top_ / "Docs").string();
    fs::create_directories(root_);
    vx_test::pooled_exec("DELETE FROM files; DELETE FROM scan_directories");
    vx_test::pooled_exec("INSERT INTO scan_directories (id, path, enabled) VALUES (1, ?, 1), (2, ?, 1)",
                         {root_, (top_ / "Other").string()});
    grant_ = records::Grant{"u", "d", "https://s", true, false, {{1, root_}}};
  }
  void TearDown() override { fs::remove_all(top_); }
  std::int64_t add(const std::string& path, std::optional<std::int64_t> dir, const std::string& content = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    vx_test::pooled_exec(
        "INSERT INTO files (path, filename, extension, size, file_hash, created_at, modified_at, accessed_at, managed_dir_id) "
        "VALUES (?, ?, 'txt', ?, 'h', 0, 7, 0, ?)",
        {path, fs::path(path).filename().string(), static_cast<std::int64_t>(content.size()),
         dir ? support::sqlite::Value(*dir) : support::sqlite::Value(nullptr)});
    auto c = database::get_connection();
    return *support::sqlite::query_i64(c->get(), "SELECT id FROM files WHERE path = ?", {path});
  }

  static inline fs::path* db_ = nullptr;
  fs::path top_;
  std::string root_;
  records::Grant grant_;
  std::shared_ptr<platform::FileIdentitySource> fs_ = platform::make_linux_file_identity_source();
};

TEST(PhoneScope, RelativePathsAreStrictlyBelowWithCleanComponents) {
  struct Case {
    const char* path;
    const char* root;
    std::optional<std::string> rel;
  } cases[] = {{"/a/b/c.txt", "/a", "b/c.txt"},      {"/a/b", "/a/", "b"},        {"/a", "/a", std::nullopt},
               {"/a/", "/a", std::nullopt},          {"/ab/c", "/a", std::nullopt}, {"/a//c", "/a", std::nullopt},
               {"/a/./c", "/a", std::nullopt},       {"/a/../c", "/a", std::nullopt}, {"/a/b/", "/a", std::nullopt},
               {"/a/x\\..\\..\\y", "/a", "x\\..\\..\\y"}, {"/x", "/", "x"},          {"/A/b", "/a", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ms::relative_path_under(c.path, c.root), c.rel) << c.path << " " << c.root;
}

TEST_F(PhoneServices, TheScopeKeepsOnlyGrantedEnabledFoldersByIdAndPath) {
  const auto in = add(root_ + "/sub/a.txt", 1);
  const auto loose = add(root_ + "/loose.txt", std::nullopt);  // placed under its deepest folder
  const auto other = add((top_ / "Other/b.txt").string(), 2);
  const auto stray = add((top_ / "stray.txt").string(), std::nullopt);
  auto conn = database::get_connection();
  auto scope = ms::load_scope(conn->get(), grant_, std::vector<std::uint32_t>{std::uint32_t(in), std::uint32_t(loose),
                                                                              std::uint32_t(other), std::uint32_t(stray)});
  ASSERT_TRUE(scope.ok()) << scope.error();
  EXPECT_TRUE(scope->allowed.contains(in));
  EXPECT_TRUE(scope->allowed.contains(loose));
  EXPECT_FALSE(scope->allowed.contains(other));
  EXPECT_FALSE(scope->allowed.contains(stray));
  EXPECT_EQ(scope->entries[in].directory, "1 \xC2\xB7 Docs");
  EXPECT_EQ(scope->entries[in].relative_path, "sub/a.txt");
  EXPECT_EQ(scope->roots[in], root_);

  auto moved = grant_;
  moved.directories[0].path = root_ + "-elsewhere";  // same id, another path
  EXPECT_EQ(ms::load_scope(conn->get(), moved, std::nullopt)->allowed.cardinality(), 0u);
  vx_test::pooled_exec("UPDATE scan_directories SET enabled = 0 WHERE id = 1");
  EXPECT_EQ(ms::load_scope(conn->get(), grant_, std::nullopt)->allowed.cardinality(), 0u);
  EXPECT_EQ(ms::load_scope(conn->get(), records::Grant{}, std::nullopt).error(), "MOBILE_SCOPE_REQUIRED|access disabled");
  vx_test::pooled_exec("UPDATE scan_directories SET enabled = 1 WHERE id = 1");
  vx_test::pooled_exec("UPDATE files SET id = 4294967296 WHERE id = ?", {in});
  EXPECT_EQ(ms::load_scope(conn->get(), grant_, std::nullopt).error(), "SEARCH_INDEX_ID_INVALID");
  EXPECT_EQ(ms::resolve_download_file(grant_, 4294967296).error(), "DOWNLOAD_OUTSIDE_SCOPE");
  EXPECT_EQ(ms::resolve_text_file(conn->get(), grant_, 4294967296).error(), "MOBILE_TEXT_OUTSIDE_SCOPE");
}

TEST_F(PhoneServices, TheSearchPagesScopedHitsAndKeepsOnlyTheBestOfEachFile) {
  std::vector<std::int64_t> ids;
  for (int k = 0; k < 25; ++k) ids.push_back(add(root_ + "/f" + std::to_string(k) + ".txt", 1, "text " + std::to_string(k)));
  const auto outside = add((top_ / "Other/secret.txt").string(), 2);
  const auto big = add(root_ + "/big.bin", 1, std::string(mobile_download::kMaxDownloadBytes + 1, 'b'));
  ms::SearchBackend backend;
  std::optional<scanner::indexer::SearchIntent> seen_intent;
  backend.hits = [&](std::string_view, const Roaring& allowed, const scanner::indexer::SearchIntent& intent) {
    seen_intent = intent;
    std::vector<scanner::indexer::SearchHit> hits;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      scanner::indexer::SearchHit h;
      h.file_id = static_cast<std::uint32_t>(ids[k]);
      h.score = 100.0f - static_cast<float>(k);
      hits.push_back(h);
      if (k == 3) {  // a weaker second hit of the same file
        h.score = 1.0f;
        hits.push_back(h);
      }
    }
    scanner::indexer::SearchHit o;
    o.file_id = static_cast<std::uint32_t>(outside);  // the index filter would drop it; the scope does too
    o.score = 1000;
    hits.push_back(o);
    EXPECT_FALSE(allowed.contains(static_cast<std::uint32_t>(outside)));
    return support::Result<std::vector<scanner::indexer::SearchHit>>(hits);
  };
  backend.snippets = [](const std::vector<std::int64_t>& page, std::string_view, bool) {
    std::map<std::int64_t, std::string> m;
    for (auto id : page) m[id] = "snippet " + std::to_string(id);
    return m;
  };
  auto run = [&](std::uint32_t page, mr::SearchMode mode = mr::SearchMode::Mixed) {
    return ms::search(*fs_, backend, grant_, mr::Search{"req", "text", mode, page});
  };
  auto p1 = run(1);
  ASSERT_TRUE(p1.ok()) << p1.error();
  EXPECT_EQ(p1->total, 25u);
  EXPECT_TRUE(p1->has_more);
  ASSERT_EQ(p1->items.size(), 20u);
  EXPECT_EQ(p1->items[3].item.result_id, "req:3");
  EXPECT_EQ(p1->items[3].item.filename, "f3.txt");
  EXPECT_EQ(p1->items[0].item.directory, "1 \xC2\xB7 Docs");
  EXPECT_EQ(p1->items[0].item.relative_path, "f0.txt");
  EXPECT_TRUE(p1->items[0].item.snippet);
  EXPECT_FALSE(p1->items[0].item.download_ref);
  EXPECT_TRUE(p1->items[0].download.ok());
  EXPECT_TRUE(p1->items[0].text.ok());
  EXPECT_EQ(seen_intent->mode, scanner::indexer::QueryMode::Or);
  auto p2 = run(2);
  ASSERT_EQ(p2->items.size(), 5u);
  EXPECT_FALSE(p2->has_more);
  EXPECT_EQ(p2->items[0].item.result_id, "req:20");
  EXPECT_EQ(run(3)->items.size(), 0u);
  EXPECT_EQ(run(3)->total, 25u);
  auto names = run(1, mr::SearchMode::NameOnly);
  for (const auto& r : names->items) EXPECT_FALSE(r.item.snippet) << r.item.filename;
  EXPECT_EQ(seen_intent->mode, scanner::indexer::QueryMode::NameOnly);
  const std::string json = ms::write_search_response(*p2);
  EXPECT_EQ(json.rfind("{\"request_id\":\"req\",\"items\":[{", 0), 0u) << json;
  EXPECT_NE(json.find("],\"total\":25,\"has_more\":false}"), std::string::npos) << json;

  // The too-large file is listed with its download error.
  ids = {big};
  auto b = run(1);
  ASSERT_EQ(b->items.size(), 1u);
  EXPECT_EQ(b->items[0].item.download_error, "DOWNLOAD_TOO_LARGE");
  EXPECT_FALSE(b->items[0].download.ok());
  EXPECT_TRUE(b->items[0].text.ok());
}

TEST_F(PhoneServices, BadSearchRequestsAreRefusedBeforeAnythingRuns) {
  ms::SearchBackend backend;
  int calls = 0;
  backend.hits = [&](std::string_view, const Roaring&, const scanner::indexer::SearchIntent&) {
    ++calls;
    return support::Result<std::vector<scanner::indexer::SearchHit>>(std::vector<scanner::indexer::SearchHit>{});
  };
  std::string cjk256;
  for (int k = 0; k < 256; ++k) cjk256 += "\xE6\x96\x87";
  const mr::Search bad[] = {{"r", "   ", mr::SearchMode::Mixed, 1},
                            {"r", std::string(257, 'q'), mr::SearchMode::Mixed, 1},
                            {"", "q", mr::SearchMode::Mixed, 1},
                            {std::string(65, 'r'), "q", mr::SearchMode::Mixed, 1},
                            {"r", "q", mr::SearchMode::Mixed, 0},
                            {"r", "q", mr::SearchMode::Mixed, 51}};
  for (const auto& r : bad) EXPECT_EQ(ms::search(*fs_, backend, grant_, r).error(), "MOBILE_QUERY_INVALID|invalid search request");
  EXPECT_EQ(calls, 0);
  auto ok = ms::search(*fs_, backend, grant_, {"r", cjk256, mr::SearchMode::ContentOnly, 50});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->total, 0u);
  EXPECT_FALSE(ok->has_more);
}

TEST(PhoneText, PagesNeverSplitACharacterAndCarryTheWholeTextsVersion) {
  const std::string ascii(20000, 'a');
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  std::string version;
  for (std::uint64_t offset = 0; offset < ascii.size();) {
    auto page = mt::build_chunk({"q", "r:0", offset, version}, ascii);
    ASSERT_TRUE(page.ok()) << page.error();
    spans.emplace_back(page->offset, page->next_offset);
    EXPECT_EQ(page->total_bytes, 20000u);
    version = page->version;
    offset = page->next_offset;
  }
  EXPECT_EQ(spans, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 8192}, {8192, 16384}, {16384, 20000}}));
  EXPECT_EQ(version, support::hash::sha256_hex(ascii));

  const std::string wide = std::string(8191, 'a') + "\xE6\x96\x87" + "tail";
  auto first = mt::build_chunk({"q", "r", 0, ""}, wide);
  EXPECT_EQ(first->next_offset, 8191u);
  const auto v = first->version;
  std::string upper = v;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::uint64_t offset;
    std::string version;
    std::string expected;
  } cases[] = {{8191, v, "ok"},
               {8192, v, "MOBILE_PROTOCOL_INVALID|invalid text offset"},
               {wide.size(), v, "MOBILE_PROTOCOL_INVALID|invalid text offset"},
               {8191, upper, "MOBILE_TEXT_CHANGED"},
               {8191, std::string(64, '0'), "MOBILE_TEXT_CHANGED"}};
  for (const auto& c : cases) {
    auto r = mt::build_chunk({"q", "r", c.offset, c.version}, wide);
    EXPECT_EQ(r.ok() ? "ok" : r.error(), c.expected) << c.offset;
  }
  EXPECT_EQ(mt::build_chunk({"q", "r", 0, ""}, " \n ").error(), "MOBILE_TEXT_EMPTY");
  EXPECT_EQ(mt::build_chunk({"q", "r", 0, ""}, std::string(mt::kMaxTextBytes + 1, 'a')).error(), "MOBILE_TEXT_TOO_LARGE");
}

TEST_F(PhoneServices, ATextReadChecksItsRequestThenTheFileAgain) {
  const auto id = add(root_ + "/t.txt", 1, "some text");
  auto conn = database::get_connection();
  auto source = mt::build_text_source(conn->get(), *fs_, id, root_ + "/t.txt", root_);
  ASSERT_TRUE(source.ok()) << source.error();
  mt::StoredText stored = [](std::uint32_t) { return support::Result<std::optional<std::string>>(std::string("some text")); };
  const mr::ReadText bad[] = {{"", "r", 0, ""},
                              {"q", "", 0, ""},
                              {"q", std::string(129, 'r'), 0, ""},
                              {"q", "r", 0, std::string(64, 'a')},
                              {"q", "r", 5, ""},
                              {"q", "r", 5, std::string(63, 'a')},
                              {"q", "r", 5, std::string(64, 'g')},
                              {"q", "r", mt::kMaxTextBytes + 1, std::string(64, 'a')}};
  for (const auto& r : bad)
    EXPECT_EQ(mt::read_text(*fs_, stored, grant_, *source, r).error(), "MOBILE_PROTOCOL_INVALID|invalid text request");
  // Not indexed yet: pending, and the index is not read.
  EXPECT_EQ(mt::read_text(*fs_, stored, grant_, *source, {"q", "r", 0, ""}).error(), "MOBILE_TEXT_PENDING");
  // Touched after the search: changed, though the text is the same.
  const auto p = fs::path(root_ + "/t.txt");
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  EXPECT_EQ(mt::read_text(*fs_, stored, grant_, *source, {"q", "r", 0, ""}).error(), "MOBILE_TEXT_CHANGED");
  vx_test::pooled_exec("UPDATE files SET state_version = state_version + 1 WHERE id = ?", {id});
  EXPECT_EQ(mt::verify_text_source(conn->get(), *fs_, grant_, *source).error(), "MOBILE_TEXT_CHANGED");
  EXPECT_EQ(mt::text_error_code("DOWNLOAD_ACCESS_DENIED"), "MOBILE_TEXT_FAILED|DOWNLOAD_ACCESS_DENIED");
}

TEST_F(PhoneServices, FileFaultsTheRealFolderCannotShowGiveTheirCodes) {
  platform::fake::FakeFileIdentitySource fake;
  fake.add_directory(root_, 7);
  fake.put(root_, "x.txt", {"payload", 11, true, 1, 0, std::nullopt});
  const auto id = add(root_ + "/x.txt", 1, "payload");
  struct Case {
    std::function<void()> script;
    std::string expected;
  } cases[] = {{[&] { fake.fail_open("x.txt", "DOWNLOAD_FILE_BUSY"); }, "DOWNLOAD_FILE_BUSY"},
               {[&] { fake.fail_open("x.txt", "DOWNLOAD_ACCESS_DENIED"); }, "DOWNLOAD_ACCESS_DENIED"},
               {[&] { fake.fail_identify("x.txt", "DOWNLOAD_IDENTITY_UNAVAILABLE"); }, "DOWNLOAD_IDENTITY_UNAVAILABLE"},
               {[&] { fake.put(root_, "x.txt", {"payload", 11, true, 1, 0, "/elsewhere/x.txt"}); }, "DOWNLOAD_OUTSIDE_SCOPE"},
               {[&] { fake.put(root_, "x.txt", {"payload", 11, false, 1, 0, std::nullopt}); }, "DOWNLOAD_NOT_FILE"},
               {[&] { fake.put(root_, "x.txt", {"payload", 11, true, 2, 0, std::nullopt}); }, "DOWNLOAD_OUTSIDE_SCOPE"}};
  for (const auto& c : cases) {
    fake.put(root_, "x.txt", {"payload", 11, true, 1, 0, std::nullopt});
    c.script();
    auto r = mobile_download::check_size(fake, id, root_ + "/x.txt", root_);
    EXPECT_EQ(r.ok() ? "ok" : r.error(), c.expected);
  }
  fake.put(root_, "x.txt", {"payload", 11, true, 1, 0, std::nullopt});
  auto source = mobile_download::check_size(fake, id, root_ + "/x.txt", root_);
  ASSERT_TRUE(source.ok()) << source.error();
  auto permit = std::make_shared<int>(1);
  std::weak_ptr<int> held = permit;
  {
    auto p = mobile_download::open_for_transfer(fake, grant_, *source, "t-1", std::move(permit));
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->offer().display_filename, "x.txt");
    EXPECT_EQ(p->offer().mime_type, "text/plain");
    fake.fail_read("x.txt", "DOWNLOAD_IO_FAILED");
    EXPECT_EQ(mobile_download::read_chunk(*p).error(), "DOWNLOAD_IO_FAILED");
    EXPECT_FALSE(held.expired());
  }
  EXPECT_TRUE(held.expired());  // the permit goes with the prepared download
  // Replaced by another file (another inode) between the search and the transfer.
  fake.put(root_, "x.txt", {"payload", 12, true, 1, 0, std::nullopt});
  EXPECT_EQ(mobile_download::open_for_transfer(fake, grant_, *source, "t-2", nullptr).error(), "DOWNLOAD_FILE_CHANGED");
}

TEST(PhoneDownload, DisplayNamesAndReferenceBounds) {
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {{"a:b?.txt", "a_b_.txt"}, {"CON.", "CON"}, {"    ", "download"}, {"dir/x.pdf", "x.pdf"},
               {"a\\b.txt", "a_b.txt"}, {"t\x01" "ab\xC2\x85.txt", "t_ab_.txt"}, {"...", "download"}};
  for (const auto& c : cases) EXPECT_EQ(mobile_download::sanitize_filename(c.name), c.shown) << c.name;

  support::ManualClock clock;
  mobile_download::DownloadRefs refs;
  const auto first = mobile_download::register_download_ref(refs, clock.now(), {});
  for (int k = 0; k < 999; ++k) mobile_download::register_download_ref(refs, clock.now(), {});
  EXPECT_TRUE(mobile_download::resolve_download_ref(refs, first, clock.now()).ok());
  mobile_download::register_download_ref(refs, clock.now(), {});
  EXPECT_EQ(refs.size(), 1000u);
  EXPECT_EQ(mobile_download::resolve_download_ref(refs, first, clock.now()).error(), "DOWNLOAD_REF_EXPIRED");
}

}  // namespace services_test
