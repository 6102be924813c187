/*
 * Checks what a new file record derives from its inputs: the fingerprint, the pinyin forms of name
 * and path, and whether the extension allows analysis.
 */
#include "scanner/scanned_file.h"
#include "utils/scanned_file.h"

#include <gtest/gtest.h>

namespace pu = tessaro_lib::utils::path_utils;

TEST(ScannedFileRecord, FingerprintPinyinAndAnalysability) {
  auto f = tessaro_lib::scanner::new_file_record("/docs/中文Doc.txt", "中文Doc.txt", "txt", 42, 1, 1700000000, 2, {"k"});
  // The fingerprint is plain text, path:size:time. Of the three numbers after the size only the
  // middle one enters it; 1 and 2 do not.
  EXPECT_EQ(f.file_hash, "/docs/中文Doc.txt:42:1700000000");
  EXPECT_EQ(f.filename_pinyin, "zhongwendoc.txt");
  EXPECT_EQ(f.path_pinyin, "/docs/zhongwendoc.txt");
  EXPECT_EQ(f.keywords, std::vector<std::string>{"k"});
  EXPECT_TRUE(f.can_analyze);
  // Size, time and path all change the fingerprint.
  EXPECT_NE(tessaro_lib::scanner::new_file_record("/docs/a", "a", "", 43, 0, 1, 0, {}).file_hash,
            tessaro_lib::scanner::new_file_record("/docs/a", "a", "", 42, 0, 1, 0, {}).file_hash);
  EXPECT_NE(tessaro_lib::scanner::new_file_record("/other/a", "a", "", 42, 0, 1, 0, {}).file_hash,
            tessaro_lib::scanner::new_file_record("/docs/a", "a", "", 42, 0, 1, 0, {}).file_hash);
  EXPECT_EQ(tessaro_lib::scanner::new_file_record("/x/Report.DOCX", "Report.DOCX", "DOCX", 1, 0, 0, 0, {}).filename_pinyin, "report.docx");

  // Extensions match in any case but are not trimmed, so "md " is refused although "MD" passes; an
  // empty or unlisted one is refused too.
  struct {
    const char* ext;
    bool analyzable;
  } cases[] = {{"MD", true},   {"Json", true}, {"md ", false}, {"", false},      {"pdf", true},
               {"DOCX", true}, {"exe", false}, {"ps1", true},  {"verylongextension", false}};
  for (auto& c : cases)
    EXPECT_EQ(tessaro_lib::scanner::new_file_record("/a", "a", c.ext, 0, 0, 0, 0, {}).can_analyze, c.analyzable) << c.ext;
}
