// The preview and tag commands through the real dispatch: argument keys, the connection rule
// of a file named by id, and answers or bare codes.
#include <fstream>

#include "fixture.h"

using namespace cmdtest;

namespace {

// The folder name carries the process id, so two test processes running at once don't share files.
// It is made on demand by write and removed once, after the suite's last test.
struct PreviewTagCmds : Bound {
  // The stream is a temporary that closes at the end of its statement, so the bytes are in the
  // file before the path is returned.
  static std::string write(const std::string& name, const std::string& bytes) {
    const fs::path dir = fs::temp_directory_path() / ("vx_cmdprev_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }
  static void TearDownTestSuite() {
    fs::remove_all(fs::temp_directory_path() / ("vx_cmdprev_" + std::to_string(::getpid())));
  }
};

TEST_F(PreviewTagCmds, PreviewsByPathAndById) {
  const std::string pdf = write("doc.dat", "%PDF-1.7\n");
  EXPECT_EQ(answer(shell->call("detect_file_preview", json{{"path", pdf}}.dump()))["reason_code"],
            "PREVIEW_UNSUPPORTED_FORMAT");
  // The name ends in .dat while the bytes start with %PDF, so the renderer has to come from the
  // content, which forceProbe makes the command look at.
  auto forced = answer(shell->call("detect_file_preview", json{{"path", pdf}, {"forceProbe", true}}.dump()));
  EXPECT_EQ(forced["renderer"], "pdf");
  EXPECT_TRUE(forced["file_id"].is_null());
  // A positive id reads the row; the path is then ignored.
  {
    auto c = database::get_connection();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.value()
                    .get()
                    .execute("INSERT INTO files (id, path, filename, extension, size, file_hash, created_at, modified_at,"
                             " accessed_at) VALUES (9701, ?1, 'doc.dat', 'dat', 9, 'h', 0, 0, 0)",
                             {pdf})
                    .ok());
  }
  auto managed = answer(shell->call("detect_file_preview", json{{"fileId", 9701}, {"path", "/nowhere"}, {"forceProbe", true}}.dump()));
  EXPECT_EQ(managed["source"], "managed");
  EXPECT_EQ(managed["file_id"], 9701);
  // No row 9702 was inserted, and the readable path beside the id must not stand in for it.
  EXPECT_EQ(rejection(shell->call("read_text_preview_smart", json{{"fileId", 9702}, {"path", pdf}}.dump())),
            "PREVIEW_READ_FAILED");
  EXPECT_EQ(answer(shell->call("read_text_preview_smart", json{{"path", pdf}}.dump()))["content"], "%PDF-1.7\n");
  EXPECT_EQ(rejection(shell->call("read_archive_preview", json{{"path", pdf}}.dump())), "PREVIEW_ARCHIVE_TRUNCATED");
  // The asset path climbs out of the markdown file's folder. x.png is never created, yet the
  // answer must be "blocked" and not a read failure.
  EXPECT_EQ(rejection(shell->call("resolve_markdown_preview_asset",
                                  json{{"markdownPath", pdf}, {"assetPath", "../x.png"}}.dump())),
            "PREVIEW_MARKDOWN_ASSET_BLOCKED");
  // rfind with position 0 tests for a prefix: it gives 0 on a match and npos otherwise, so the
  // rest of the message may vary.
  EXPECT_EQ(rejection(shell->call("detect_file_preview", "{}")).rfind("invalid args `path`", 0), 0u);
}

TEST_F(PreviewTagCmds, TagsKeywordsAndClusters) {
  auto tags = answer(shell->call("generate_tags", R"({"text":"本周 周报","filename":"x.txt","fileTime":null})"));
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0]["tag"], "周报");
  EXPECT_EQ(tags[0]["level"], "core");
  auto info = answer(shell->call("get_standard_tags_info", "{}"));
  EXPECT_EQ(info["type"].size() + info["time"].size() + info["topic"].size(), 87u);  // 预算 is a type and a topic
  EXPECT_EQ(answer(shell->call("cluster_files", R"({"fileIds":[]})")), json::array());
  // An empty list is a valid request with an empty answer, while a negative id already fails as an
  // argument.
  EXPECT_EQ(rejection(shell->call("cluster_files", R"({"fileIds":[-1]})")).rfind("invalid args `fileIds`", 0), 0u);
  EXPECT_FALSE(rejection(shell->call("get_file_keywords", R"({"fileId":424242})")).empty());
}

}  // namespace
