// The Windows record of recent files, read through a fake link resolver and registry.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/fake/fake_shell_links.h"
#include "platform/fake/fake_user_registry.h"
#include "recent/miner_win.h"
#include "support/rfc3339.h"

namespace {

namespace fs = std::filesystem;
namespace mw = tessaro_lib::recent::miner_win;
namespace fake = tessaro_lib::platform::fake;

// The star settles the path and the T field settles the time, so an entry can fail one reader and
// still satisfy the other. Both answer nullopt for input they cannot use.
TEST(OfficeEntries, PathAfterTheOneStarAndTheFiletime) {
  // 2024-01-01T00:00:00Z as a FILETIME: (1704067200 * 10^7) + 116444736000000000.
  const std::string v = "[F00000000][T01DA3C457689C000][O00000000]*C:\\Docs\\a.docx";
  EXPECT_EQ(mw::office_entry_path(v), "C:\\Docs\\a.docx");
  EXPECT_EQ(mw::office_entry_time(v), 1704067200);
  EXPECT_EQ(mw::office_entry_path("[T01DA3C457689C000]C:\\a.docx"), std::nullopt);  // no star
  EXPECT_EQ(mw::office_entry_path("[T0]*C:\\a*b.docx"), std::nullopt);               // two stars
  // Sixteen characters, the full length of a FILETIME, so only the two Z digits can be the cause
  // of the refusal.
  EXPECT_EQ(mw::office_entry_time("[T01DA3C457689C0ZZ]*x"), std::nullopt);           // not hexadecimal
  // One tick of 100 ns after 1601: less the 116444736000000000 offset it would be a negative Unix
  // time, and the reader gives nothing instead.
  EXPECT_EQ(mw::office_entry_time("[T0000000000000001]*x"), std::nullopt);           // before 1970
  EXPECT_EQ(mw::office_entry_time("[T01DA]*x"), std::nullopt);                       // too short
}

TEST(WindowsRecent, ShortcutsThenOfficeListsWithTheirTimes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const fs::path root = fs::temp_directory_path() / ("vx_winrecent_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path recent = root / "Microsoft" / "Windows" / "Recent";
  fs::create_directories(recent / "sub");
  // The temporary stream is closed at the end of its own statement, before utime runs, so closing
  // it cannot overwrite the time set here.
  auto touch = [](const fs::path& p, std::int64_t secs) {
    std::ofstream(p) << "x";
    utimbuf t{static_cast<time_t>(secs), static_cast<time_t>(secs)};
    ::utime(p.c_str(), &t);
  };
  touch(recent / "a.lnk", 1'700'000'000);
  // A subfolder and an upper-case extension must still count as a shortcut. Of the four files here
  // only a.lnk and this one give entries: empty.lnk resolves to an empty target and notes.txt is
  // no shortcut.
  touch(recent / "sub" / "b.LNK", 1'700'000'100);
  touch(recent / "empty.lnk", 1'700'000'200);
  touch(recent / "notes.txt", 1'700'000'300);
  const fs::path doc = root / "report.docx", sheet = root / "sheet.xlsx";
  // Differs from the 2024 time in the registry entry, so the expected timestamp shows which of the
  // two was used.
  touch(doc, 1'600'000'000);
  touch(sheet, 1'650'000'000);

  auto links = std::make_shared<fake::FakeShellLinks>();
  const std::string long_target = "C:\\" + std::string(400, 'x') + ".docx";  // longer than MAX_PATH
  // Neither target exists on disk, yet both are expected back, while the missing gone.docx of the
  // Office list is dropped.
  links->targets = {{(recent / "a.lnk").string(), long_target},
                    {(recent / "sub" / "b.LNK").string(), "C:\\b.pdf"},
                    {(recent / "empty.lnk").string(), ""}};
  auto reg = std::make_shared<fake::FakeUserRegistry>();
  const std::string word = "Software\\Microsoft\\Office\\16.0\\Word\\User MRU\\ADAL_1\\File MRU";
  const std::string excel = "Software\\Microsoft\\Office\\15.0\\Excel\\User MRU\\LiveId_2\\File MRU";
  auto u16 = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
  reg->set_text(word, "Item 1", 1, u16("[F0][T01DA3C457689C000]*" + doc.string()), 1);
  reg->set_text(word, "Item 2", 1, u16("[F0][T01DA3C457689C000]*" + (root / "gone.docx").string()));
  reg->set_text(word, "Other", 1, u16("[T01DA3C457689C000]*" + doc.string()));
  // The time field cannot be read, so the entry is kept with the modification time of the sheet,
  // 1650000000.
  reg->set_text(excel, "Item 1", 1, u16("[Tnothex!nothex!!]*" + sheet.string()));

  auto got = mw::cold_scan({root.string(), links, reg});
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 4u);
  std::vector<std::string> lnk_targets = {(*got)[0].file_path, (*got)[1].file_path};
  // Directory iteration has no fixed order, so the two shortcuts are compared sorted. The Office
  // entries behind them are checked by position, Word before Excel.
  std::sort(lnk_targets.begin(), lnk_targets.end());
  EXPECT_EQ(lnk_targets, (std::vector<std::string>{"C:\\b.pdf", long_target}));
  EXPECT_EQ((*got)[0].source, "win_lnk");
  EXPECT_EQ((*got)[0].weight, 70);
  EXPECT_EQ((*got)[2].file_path, doc.string());
  EXPECT_EQ((*got)[2].source, "office_mru");
  EXPECT_EQ((*got)[2].weight, 85);
  EXPECT_EQ((*got)[2].timestamp, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ((*got)[3].file_path, sheet.string());
  EXPECT_EQ((*got)[3].timestamp, tessaro_lib::support::rfc3339::format_local({1'650'000'000, 0}));  // its own time

  EXPECT_EQ(mw::cold_scan({std::nullopt, links, reg}).error(), "APPDATA environment variable not found");
  EXPECT_EQ(mw::cold_scan({(root / "none").string(), links, reg}).error(),
            "Recent directory not found: " + (root / "none" / "Microsoft" / "Windows" / "Recent").string());
  fs::remove_all(root);
}

}  // namespace
