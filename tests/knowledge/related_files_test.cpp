// Related files of a file: the chat-folder rule and the same-folder mode through the dispatch.
#include <gtest/gtest.h>

#include "commands/code_cmds.h"
#include "tests/knowledge/fixture.h"

namespace {

using namespace ktest;
namespace cc = tessaro_lib::commands::code_cmds;

TEST(ChatFolders, ReceivedFileFoldersOfChatApplications) {
  struct Case {
    const char* path;
    bool junk;
  };
  for (const Case& c : {Case{R"(C:\Users\u\Documents\WeChat Files\wxid_1\FileStorage\File\2024-05)", true},
                        Case{R"(D:\Tencent Files\12345\FileRecv)", true}, Case{R"(D:\Tencent Files\12345)", false},
                        Case{R"(D:\DingTalk\user\a\b)", true}, Case{R"(D:\DingTalk\user\a)", false},
                        Case{R"(D:\x\dingding\y)", true}, Case{R"(C:\WXWork\123\Cache\x)", true},
                        Case{R"(D:\Work\Reports)", false}, Case{"", false},
                        Case{"/home/u/WeChat Files/wxid_1/FileStorage/File", true},
                        Case{"/home/u/WXWork/123/Cache/x", true}, Case{"/home/u/DingTalk/user/a/b", true},
                        Case{"/home/u/DingTalk/user/a", false}, Case{"/home/u/Tencent Files/12345", false}})
    EXPECT_EQ(cc::is_chat_junk_dir(c.path), c.junk) << c.path;
  EXPECT_TRUE(cc::extract_content_keywords(nullptr, 1).empty());
}

// A file with too few content words is related by the words of its path and name: whole words
// of two characters or more, no bare numbers or stop words, each once, then its content words.
TEST(RelatedFilesNames, PathAndNameWordsComeFirstAndOnce) {
  const std::string dir = "/home/someone/documents/archive/" + std::string(40, 'x');  // beyond any inline buffer
  const auto words = cc::name_keywords(dir + "/The/2024/a/Notes", "notes", {"notes", "预算"});
  EXPECT_EQ(words, (std::vector<std::string>{"home", "someone", "documents", "archive", std::string(40, 'x'), "notes",
                                             "预算"}));
}

struct RelatedFiles : KnowledgeBound {
  void SetUp() override {
    KnowledgeBound::SetUp();
    exec("DELETE FROM files;");
    int id = 1;
    for (const char* p : {"/lib/a_b/one.txt", "/lib/a_b/two.txt", "/lib/a_b/deep/three.txt", "/lib/axb/four.txt",
                          "/lib/a_b/aaa.txt", "/lib/A_B/upper.txt", "/lib/a_b-x/dash.txt"}) {
      auto c = database::get_connection();
      ASSERT_TRUE(c->get()
                      .execute("INSERT INTO files (id, path, filename, extension, file_hash, created_at, modified_at, "
                               "accessed_at) VALUES (?1, ?2, ?3, 'txt', 'h', 1, 1, 1)",
                               {std::int64_t{id++}, std::string(p), fs::path(p).filename().string()})
                      .ok());
    }
  }
};

TEST_F(RelatedFiles, SameFolderOnlyAndNeverTheFileItself) {
  const json got = answer(shell->call("get_related_files", R"({"fileId":1,"mode":"same_dir"})"));
  // Not the subfolder, not the folders a '_', another case or a longer name would match; by id.
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0]["file"]["filename"], "two.txt");
  EXPECT_EQ(got[1]["file"]["filename"], "aaa.txt");
  EXPECT_EQ(got[0]["reason"], "同期修改 · 同目录");
  EXPECT_EQ(got[0]["reason_icon"], "\u23f1\ufe0f");
  EXPECT_EQ(answer(shell->call("get_related_files", R"({"fileId":1,"mode":"SAME_DIR"})")), json::array());
  EXPECT_EQ(rejection(shell->call("get_related_files", R"({"fileId":99,"mode":"same_dir"})")), "File not found");
  EXPECT_NE(rejection(shell->call("get_related_files", R"({"fileId":-1,"mode":"same_dir"})")), "");
}

}  // namespace
