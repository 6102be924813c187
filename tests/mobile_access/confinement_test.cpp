// Nothing outside the granted folder reaches a phone: hostile references, links, a FIFO and
// files swapped after the search, against the real back ends on a real folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "database/database.h"
#include "mobile_access/download.h"
#include "mobile_access/scope.h"
#include "mobile_access/text.h"
#include "platform/file_identity.h"
#include "support/clock.h"
#include "tests/fixtures/suite_database.h"

namespace confinement_test {

using namespace tessaro_lib;
namespace fs = std::filesystem;
namespace md = mobile_download;

// Each file written under the outside folder holds these bytes, so finding them in a download
// proves that the confinement was broken.
constexpr const char* kSecret = "OUTSIDE-SECRET-BYTES";

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Each test gets a new folder tree and emptied tables, while the database itself is shared by the
// suite. The usual path is row(), then checked() for the source a search would issue, then
// download(), with outcome() turning the result into one comparable string.
class Confinement : public ::testing::Test {
 public:
  static void SetUpTestSuite() { db_ = new fs::path(vx_test::start_suite_database("vx-confine-")); }
  static void TearDownTestSuite() {
    fs::remove_all(*db_);
    delete db_;
  }
  void SetUp() override {
    top_ = fs::temp_directory_path() / ("vx-confine-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(top_);
    granted_ = (top_ / "granted").string();
    outside_ = (top_ / "outside").string();
    write(fs::path(outside_) / "secret.txt", kSecret);
    // The outside folder repeats the relative names used inside, a.txt and sub/b.txt. When a
    // directory is swapped for a link, the old path therefore still reaches a real file, and a
    // refusal cannot come from a name that happens to be absent.
    write(fs::path(outside_) / "sub" / "b.txt", kSecret);
    write(fs::path(outside_) / "a.txt", kSecret);
    vx_test::pooled_exec("DELETE FROM files; DELETE FROM scan_directories");
    // The id 1 has to agree with the grant below and with the managed_dir_id that row() writes.
    vx_test::pooled_exec("INSERT INTO scan_directories (id, path, enabled) VALUES (1, ?, 1)", {granted_});
    grant_ = records::Grant{"u", "d", "https://s", true, false, {{1, granted_}}};
  }
  void TearDown() override { fs::remove_all(top_); }

  // A file row of the granted folder (the file itself made when `content` is given).
  std::int64_t row(const std::string& rel, const std::optional<std::string>& content) {
    // Without content the disk is left alone, so a row can stand for a link, a FIFO, a directory
    // or a file that does not exist.
    const auto path = (fs::path(granted_) / rel).string();
    if (content) write(path, *content);
    vx_test::pooled_exec(
        "INSERT INTO files (path, filename, extension, file_hash, created_at, modified_at, accessed_at, managed_dir_id) "
        "VALUES (?, ?, 'txt', 'h', 0, 0, 0, 1)",
        {path, fs::path(rel).filename().string()});
    auto c = database::get_connection();
    return *support::sqlite::query_i64(c->get(), "SELECT id FROM files WHERE path = ?", {path});
  }
  std::string path_of(const std::string& rel) const { return (fs::path(granted_) / rel).string(); }
  support::Result<md::DownloadSource> checked(std::int64_t id, const std::string& rel) {
    return md::check_size(*fs_, id, path_of(rel), granted_);
  }
  // The whole download, as the transfer reads it, with the check after the last chunk.
  support::Result<std::string> download(const md::DownloadSource& s) {
    VX_TRY_ASSIGN(auto p, md::open_for_transfer(*fs_, grant_, s, "t-1", nullptr));
    std::string bytes;
    for (;;) {
      VX_TRY_ASSIGN(auto chunk, md::read_chunk(p));
      if (chunk.empty()) break;
      bytes += chunk;
    }
    // The bytes are returned only if this last check passes; a file that changed during the
    // transfer gives an error instead of its content.
    VX_TRY(md::verify_after_transfer(grant_, p));
    return bytes;
  }
  // Gives the error code, LEAKED, or "ok:" followed by the bytes. The marker is looked for first,
  // so leaked content never appears as "ok:".
  static std::string outcome(const support::Result<std::string>& r) {
    if (!r.ok()) return r.error();
    return r->find(kSecret) != std::string::npos ? "LEAKED" : "ok:" + *r;
  }

  static inline fs::path* db_ = nullptr;
  fs::path top_;
  std::string granted_, outside_;
  records::Grant grant_;
  std::shared_ptr<platform::FileIdentitySource> fs_ = platform::make_linux_file_identity_source();
};

TEST_F(Confinement, ReferencesThatAreNotTheIssuedOnesResolveToNothing) {
  const auto id = row("a.txt", "inside a");
  auto source = checked(id, "a.txt");
  ASSERT_TRUE(source.ok()) << source.error();
  support::ManualClock clock;
  md::DownloadRefs refs;
  mobile_text::TextRefs texts;
  const std::string valid = md::register_download_ref(refs, clock.now(), *source);
  mobile_text::register_text_ref(texts, "r:0", mobile_text::TextSource{*source, 0}, clock.now());
  std::string upper = valid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Real paths are in the list too, even one inside the grant, because a path is not a reference.
  // Literals such as "\x8F" "etc" are split since a hexadecimal escape would otherwise take the
  // following e as another digit.
  const std::string hostile[] = {
      "../../etc/passwd", "/etc/passwd", "%2e%2e%2f%2e%2e%2fetc%2fpasswd", "%252e%252e%252fetc%252fpasswd",
      "\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\x8F" "etc",  // fullwidth ．．／
      "\xE2\x80\xA5/etc/passwd",                    // ‥
      "..\xE2\x88\x95" "etc\xE2\x88\x95passwd",     // U+2215
      "..\\..\\etc\\passwd", "file:///etc/passwd", "C:\\Windows\\win.ini", "\\\\?\\C:\\Windows",
      valid + "/../x", upper, "", granted_ + "/a.txt", outside_ + "/secret.txt", "r:0/../x", valid + "%00",
  };
  int cases = 0;
  for (const auto& ref : hostile) {
    EXPECT_EQ(md::resolve_download_ref(refs, ref, clock.now()).error(), "DOWNLOAD_REF_EXPIRED") << ref;
    EXPECT_EQ(mobile_text::resolve_text_ref(texts, ref, clock.now()).error(), "MOBILE_TEXT_REF_EXPIRED") << ref;
    cases += 2;
  }
  // Eighteen strings through two lookups make 36 cases; the floor keeps the list from shrinking
  // unnoticed.
  EXPECT_GE(cases, 30);
  // The issued ones work, twice, until 300 s have passed.
  ASSERT_TRUE(md::resolve_download_ref(refs, valid, clock.now()).ok());
  // Resolving does not use a reference up: this is the second time for the same one.
  EXPECT_EQ(outcome(download(*md::resolve_download_ref(refs, valid, clock.now()))), "ok:inside a");
  // Both references were registered at the clock's starting time, so this lands exactly on 300 s,
  // which already counts as expired.
  clock.advance(std::chrono::seconds(300));
  EXPECT_EQ(md::resolve_download_ref(refs, valid, clock.now()).error(), "DOWNLOAD_REF_EXPIRED");
  EXPECT_EQ(mobile_text::resolve_text_ref(texts, "r:0", clock.now()).error(), "MOBILE_TEXT_REF_EXPIRED");
}

TEST_F(Confinement, LinksHardLinksAndAFifoInTheFolderAreNeverServed) {
  fs::create_directories(granted_ + "/sub");
  write(granted_ + "/sub/inside.txt", "inside sub");
  write(granted_ + "/real.txt", "real");
  fs::create_symlink(outside_ + "/secret.txt", granted_ + "/link_out.txt");
  // This link and link_in.txt lead to places inside the grant and are refused all the same: a link
  // is turned away wherever it points, also as a parent directory.
  fs::create_directory_symlink(granted_ + "/sub", granted_ + "/link_sub");
  fs::create_symlink(granted_ + "/real.txt", granted_ + "/link_in.txt");
  // A hard link is a regular file, and its path shows nothing of the other name, so it gets the
  // scope code and not the one for links.
  ASSERT_EQ(::link((outside_ + "/secret.txt").c_str(), (granted_ + "/hard.txt").c_str()), 0);
  // An ordinary blocking open of a FIFO for reading waits for a writer. None exists here, so a
  // check that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((granted_ + "/pipe.txt").c_str(), 0600), 0);
  struct Case {
    const char* rel;
    const char* code;
  } cases[] = {{"link_out.txt", "DOWNLOAD_NOT_FILE"},    {"link_sub/inside.txt", "DOWNLOAD_NOT_FILE"},
               {"link_in.txt", "DOWNLOAD_NOT_FILE"},     {"hard.txt", "DOWNLOAD_OUTSIDE_SCOPE"},
               {"pipe.txt", "DOWNLOAD_NOT_FILE"},        {"sub", "DOWNLOAD_NOT_FILE"},
               {"missing.txt", "DOWNLOAD_FILE_MISSING"}};
  for (const auto& c : cases) {
    // Passing content here would write through link_out.txt and hard.txt into the outside file,
    // and would block on the FIFO.
    const auto id = row(c.rel, std::nullopt);
    auto r = checked(id, c.rel);
    EXPECT_EQ(r.ok() ? "ok" : r.error(), c.code) << c.rel;
    // Nor as a text source, and nor through a forged source of the inside file's identity.
    auto text = [&] {
      auto conn = database::get_connection();
      return mobile_text::build_text_source(conn->get(), *fs_, id, path_of(c.rel), granted_);
    }();
    EXPECT_FALSE(text.ok()) << c.rel;
  }
  // A source made for an inside file cannot be pointed at them.
  const auto real = row("real.txt", std::nullopt);
  auto source = checked(real, "real.txt");
  ASSERT_TRUE(source.ok());
  for (const auto& c : cases) {
    auto forged = *source;
    // Only the path changes; the id and the recorded identity remain those of real.txt.
    forged.path = path_of(c.rel);
    // Two comparisons are needed, because outcome() reports leaked bytes as LEAKED, without the
    // "ok:" prefix. Which refusal code comes back is left open.
    EXPECT_NE(outcome(download(forged)).substr(0, 3), "ok:") << c.rel;
    EXPECT_NE(outcome(download(forged)), "LEAKED") << c.rel;
  }
}

TEST_F(Confinement, AFileSwappedAfterTheSearchIsRefused) {
  struct Swap {
    const char* name;
    std::function<void(Confinement&)> act;
    const char* code;
  } swaps[] = {
      {"replaced by a link out", [](Confinement& t) {
         // The old name must go first, since creating a link fails when the name already exists.
         fs::remove(t.path_of("a.txt"));
         fs::create_symlink(t.outside_ + "/secret.txt", t.path_of("a.txt"));
       }, "DOWNLOAD_NOT_FILE"},
      {"replaced by a hard link out", [](Confinement& t) {
         fs::remove(t.path_of("a.txt"));
         ASSERT_EQ(::link((t.outside_ + "/secret.txt").c_str(), t.path_of("a.txt").c_str()), 0);
       }, "DOWNLOAD_OUTSIDE_SCOPE"},
      {"replaced by another file", [](Confinement& t) {
         fs::remove(t.path_of("a.txt"));
         write(t.path_of("a.txt"), "another file");
       }, "DOWNLOAD_FILE_CHANGED"},
      {"parent replaced by a link", [](Confinement& t) {
         fs::rename(t.path_of("sub"), t.top_ / "old-sub");
         fs::create_directory_symlink(t.outside_ + "/sub", t.path_of("sub"));
       }, "DOWNLOAD_NOT_FILE"},
      {"granted folder replaced by a link", [](Confinement& t) {
         // The path still leads to an a.txt, the one holding the secret, but the expected answer
         // is that the file is missing.
         fs::rename(t.granted_, t.top_ / "old-granted");
         fs::create_directory_symlink(t.outside_, t.granted_);
       }, "DOWNLOAD_FILE_MISSING"},
      {"moved out", [](Confinement& t) { fs::rename(t.path_of("a.txt"), t.top_ / "moved.txt"); },
       "DOWNLOAD_FILE_MISSING"},
  };
  for (const auto& s : swaps) {
    // Each swap needs an untouched tree, so the fixture steps are run by hand inside the loop. The
    // framework's own calls around the test do no harm, as SetUp clears the tree first and
    // remove_all accepts a path that is gone.
    SetUp();
    // The choice of file hangs on the word "parent" in the swap's name, so renaming that case
    // would change what it tests.
    const bool in_sub = std::string(s.name).find("parent") != std::string::npos;
    const std::string rel = in_sub ? "sub/b.txt" : "a.txt";
    const auto id = row(rel, "inside");
    auto source = checked(id, rel);
    ASSERT_TRUE(source.ok()) << s.name << ": " << source.error();
    auto conn = database::get_connection();
    auto text = mobile_text::build_text_source(conn->get(), *fs_, id, path_of(rel), granted_);
    ASSERT_TRUE(text.ok()) << text.error();
    s.act(*this);
    EXPECT_EQ(outcome(download(*source)), s.code) << s.name;
    auto verified = mobile_text::verify_text_source(conn->get(), *fs_, grant_, *text);
    EXPECT_FALSE(verified.ok()) << s.name;
    if (!verified.ok()) {
      // rfind with position 0 is a prefix test: the text side must answer with its own family of
      // codes, whichever one it is.
      EXPECT_EQ(verified.error().rfind("MOBILE_TEXT_", 0), 0u) << verified.error();
    }
    TearDown();
  }
}

TEST_F(Confinement, NamesThatOnlyLookLikeTraversalDownloadTheirOwnBytes) {
  // On Linux a backslash is an ordinary character and percent signs mean nothing to the file
  // system, so each of these is one plain file name. Decoding or normalising them would reach
  // another path.
  const std::string names[] = {"%2e%2e%2fx", "..txt", "a\\..\\..\\b", "\xEF\xBC\x8E\xEF\xBC\x8E", "...", "-x"};
  for (const auto& n : names) {
    const auto id = row(n, "own bytes of " + n);
    auto source = checked(id, n);
    ASSERT_TRUE(source.ok()) << n << ": " << source.error();
    EXPECT_EQ(outcome(download(*source)), "ok:own bytes of " + n) << n;
  }
}

TEST_F(Confinement, TheSizeLimitHoldsAtTheSearchAndAtTheTransfer) {
  // The limit is inclusive: exactly kMaxDownloadBytes passes and one byte more is refused.
  const auto at = row("at.bin", std::string(md::kMaxDownloadBytes, 'x'));
  const auto over = row("over.bin", std::string(md::kMaxDownloadBytes + 1, 'x'));
  auto ok = checked(at, "at.bin");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(checked(over, "over.bin").error(), "DOWNLOAD_TOO_LARGE");
  auto bytes = download(*ok);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(bytes->size(), md::kMaxDownloadBytes);
  // Grown past the limit in place: the same file, now too large.
  { std::ofstream(path_of("at.bin"), std::ios::app) << "y"; }
  // The source still describes the file as it was at the search, so the transfer has to look at
  // the size again.
  EXPECT_EQ(outcome(download(*ok)), "DOWNLOAD_TOO_LARGE");
  // A folder no longer enabled, or taken out of the grant.
  vx_test::pooled_exec("UPDATE scan_directories SET enabled = 0");
  // The file is still too large, yet the scope code is expected, so scope is judged before size.
  // The grant still lists the folder; only the enabled flag in the database has changed.
  EXPECT_EQ(outcome(download(*ok)), "DOWNLOAD_OUTSIDE_SCOPE");
}

}  // namespace confinement_test
