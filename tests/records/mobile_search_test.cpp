#include <gtest/gtest.h>

#include <map>

#include "records/mobile_search.h"

namespace rec = tessaro_lib::records;
namespace json = tessaro_lib::support::json;
namespace sql = tessaro_lib::support::sqlite;
using tessaro_lib::support::Result;
using tessaro_lib::support::err;

namespace {

// The download side's stand-in: knows each file's size and whether it exists.
struct Prepared {
  std::int64_t file_id = 0;
  std::string full_path;
};

class MobilePage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sql::Connection::open_memory();
    ASSERT_TRUE(c.ok());
    conn_ = std::move(c).value();
    ASSERT_TRUE(conn_.execute_batch("CREATE TABLE files(id INTEGER PRIMARY KEY, state_version INTEGER NOT NULL DEFAULT 0);"
                                    "INSERT INTO files(id, state_version) VALUES (1, 3), (2, 0), (3, 9);")
                    .ok());
    scope_ = {{1, {"1 · Docs", "a.txt"}}, {2, {"1 · Docs", "sub/big.iso"}}, {3, {"2 · Work", "c.pdf"}},
              {4, {"2 · Work", "gone.txt"}}};
    full_ = {{1, "/home/u/Docs/a.txt"}, {2, "/home/u/Docs/sub/big.iso"}, {3, "/w/c.pdf"}, {4, "/w/gone.txt"}};
    sizes_ = {{1, 10}, {2, 60'000'000}, {3, rec::kMobileDownloadMaxBytes}};
    snippets_ = {{1, "…a <b>hit</b>…"}, {3, "pdf text"}};
  }

  rec::MobileResultPage<Prepared> page(std::string request_id, std::int64_t page_no) {
    rec::MobileResultPage<Prepared> p;
    p.request_id = std::move(request_id);
    p.offset = (page_no - 1) * rec::kMobileSearchPageSize;
    p.scope = &scope_;
    p.full_paths = &full_;
    p.snippets = &snippets_;
    p.conn = &conn_;
    p.prepare_file = [this](std::int64_t id, const std::string&, const std::string& full) -> Result<Prepared> {
      ++prepared_;
      auto it = sizes_.find(id);
      if (it == sizes_.end()) return err("DOWNLOAD_FILE_MISSING");
      if (it->second > rec::kMobileDownloadMaxBytes) return err("DOWNLOAD_TOO_LARGE");
      return Prepared{id, full};
    };
    return p;
  }

  static rec::MobileSearchHit hit(std::uint32_t id, std::string name) {
    return rec::MobileSearchHit{id, "/p/" + name, name, "document", 10, 1700000000};
  }

  sql::Connection conn_;
  std::unordered_map<std::uint32_t, rec::MobileScopeEntry> scope_;
  std::unordered_map<std::uint32_t, std::string> full_;
  std::map<std::int64_t, std::uint64_t> sizes_;
  std::unordered_map<std::uint32_t, std::string> snippets_;
  int prepared_ = 0;
};

TEST_F(MobilePage, ItemsInHitOrderWithIdsSnippetsAndDownloadOutcomes) {
  auto p = page("r7", 2);
  std::vector<rec::MobileResultEntry<Prepared>> items;
  std::vector<rec::MobileSearchHit> hits = {hit(1, "a.txt"), hit(2, "big.iso"), hit(3, "c.pdf"), hit(4, "gone.txt")};
  for (std::size_t i = 0; i < hits.size(); ++i) {
    auto e = rec::build_result_item(hits[i], i, p);
    ASSERT_TRUE(e.ok()) << e.error();
    items.push_back(std::move(e).value());
  }
  EXPECT_EQ(items[0].item.result_id, "r7:20");
  EXPECT_EQ(items[2].item.result_id, "r7:22");
  EXPECT_EQ(json::write(items[0].item),
            R"({"result_id":"r7:20","filename":"a.txt","file_type":"document","size":10,"modified_at":1700000000,)"
            R"("directory":"1 · Docs","relative_path":"a.txt","snippet":"…a <b>hit</b>…","download_ref":null,)"
            R"("download_error":null})");
  ASSERT_TRUE(items[0].download.has_value());
  EXPECT_EQ(items[0].download->full_path, "/home/u/Docs/a.txt");
  ASSERT_TRUE(items[0].text_read.ok());
  EXPECT_EQ(items[0].text_read->state_version, 3);

  // 60 MB: still listed, with the error and no reference; exactly the limit prepares.
  EXPECT_EQ(items[1].item.download_error, "DOWNLOAD_TOO_LARGE");
  EXPECT_FALSE(items[1].download.has_value());
  EXPECT_FALSE(items[1].item.download_ref.has_value());
  EXPECT_FALSE(items[1].item.snippet.has_value());
  EXPECT_NE(json::write(items[1].item).find(R"("snippet":null,"download_ref":null,"download_error":"DOWNLOAD_TOO_LARGE")"),
            std::string::npos);
  EXPECT_FALSE(items[2].item.download_error.has_value());
  EXPECT_EQ(items[2].item.snippet, "pdf text");

  // A file whose row is gone: download and text read both carry their failures.
  EXPECT_EQ(items[3].item.download_error, "DOWNLOAD_FILE_MISSING");
  EXPECT_FALSE(items[3].text_read.ok());
  EXPECT_EQ(items[3].text_read.error(), "Query returned no rows");

  // Snippets are taken out as they are used.
  EXPECT_TRUE(snippets_.empty());
}

TEST_F(MobilePage, FirstPageStartsAtZeroThirdAtForty) {
  auto p1 = page("abc", 1);
  auto p3 = page("abc", 3);
  auto a = rec::build_result_item(hit(1, "a.txt"), 0, p1);
  auto b = rec::build_result_item(hit(3, "c.pdf"), 1, p1);
  auto c = rec::build_result_item(hit(1, "a.txt"), 0, p3);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->item.result_id, "abc:0");
  EXPECT_EQ(b->item.result_id, "abc:1");
  EXPECT_EQ(c->item.result_id, "abc:40");
  EXPECT_FALSE(c->item.snippet.has_value());  // the first build took it
}

TEST_F(MobilePage, HitOutsideTheLookupsIsRefusedWithoutTouchingTheFile) {
  full_.erase(3);
  auto p = page("q", 1);
  auto missing_full = rec::build_result_item(hit(3, "c.pdf"), 0, p);
  auto missing_both = rec::build_result_item(hit(99, "x"), 1, p);
  ASSERT_FALSE(missing_full.ok());
  EXPECT_EQ(missing_full.error(), "MOBILE_SEARCH_SCOPE_MISSING|file_id=3");
  ASSERT_FALSE(missing_both.ok());
  auto no_conn = page("q", 1);
  no_conn.conn = nullptr;
  EXPECT_FALSE(rec::build_result_item(hit(1, "a.txt"), 0, no_conn).ok());
  EXPECT_EQ(prepared_, 0);
  EXPECT_EQ(snippets_.count(3), 1u);
  EXPECT_EQ(snippets_.count(1), 1u);
}

}  // namespace

namespace {

TEST(MobilePaths, EveryBackslashBecomesASlashAndNothingElseChanges) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"", ""}, Case{"/home/u/a.txt", "/home/u/a.txt"}, Case{"C:\\Docs\\a.txt", "C:/Docs/a.txt"},
                        Case{"\\\\server\\share\\报告.pdf", "//server/share/报告.pdf"}, Case{"a\\\\b", "a//b"}}) {
    const auto got = tessaro_lib::mobile_search::forward_slash_path(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_EQ(got.size(), std::string_view(c.in).size());
  }
}

}  // namespace
