// The file scope: which paths the front end may read, as a table over a small tree with links
// in and out, hard links, /proc/self and a folder removed since; and the text checks.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/file_scope.h"

namespace fs = std::filesystem;
using namespace tessaro_lib::platform;

namespace {

// Builds the tree and a scope whose sources read the fixture's members on each call, so a test can
// change folders and see the same scope answer differently. The sources hold a pointer to the
// fixture, which therefore has to outlive the scope.
struct Scope : ::testing::Test {
  fs::path base, lib, outside, runtime;
  std::vector<std::string> folders;
  std::unique_ptr<FileScope> scope;

  void SetUp() override {
    // The scope answers with resolved paths. If the temporary directory were itself reached
    // through a link, the expected texts would not match without this.
    base = fs::canonical(fs::temp_directory_path()) / ("vx_file_scope_" + std::to_string(::getpid()));
    fs::remove_all(base);
    lib = base / "lib";
    outside = base / "secret";
    runtime = base / "runtime";
    for (const auto& d : {lib / "sub", lib / "private", outside, runtime / "data"}) fs::create_directories(d);
    std::ofstream(lib / "a.txt") << "inside";
    std::ofstream(lib / "sub" / "b.txt") << "inside too";
    std::ofstream(lib / "private" / "c.txt") << "excluded";
    std::ofstream(outside / "secret.txt") << "not yours";
    std::ofstream(runtime / "data" / "page.png") << "handed out";
    std::ofstream(runtime / "data" / "other.db") << "kept";
    // Two links lead out of the folder, one stays inside, and one leads in from outside, so the
    // tests can tell where a link lies from where it ends.
    fs::create_symlink(outside / "secret.txt", lib / "link-out.txt");
    fs::create_directory_symlink(outside, lib / "dir-out");
    fs::create_symlink(lib / "sub" / "b.txt", lib / "link-in.txt");
    fs::create_symlink(lib / "a.txt", outside / "into-lib.txt");
    // A hard link has no target to resolve: both names are equally the file. The place of the name
    // decides, so hard-in.txt is admitted and hard-out.txt is not, whatever their content.
    fs::create_hard_link(outside / "secret.txt", lib / "hard-in.txt");
    fs::create_hard_link(lib / "a.txt", outside / "hard-out.txt");
    folders = {lib.string()};
    FileScopeSources s;
    s.managed_folders = [this]() -> tessaro_lib::support::Result<std::vector<std::string>> { return folders; };
    // Leaves out the private folder and everything below it, although it lies in a managed folder.
    s.excluded = [this](std::string_view p, bool) { return is_same_or_inside(p, (lib / "private").string()); };
    s.runtime_root = runtime;
    scope = std::make_unique<FileScope>(std::move(s));
    // Nothing else opens the runtime folder: page.png is readable because it was handed out, while
    // other.db beside it stays refused.
    scope->hand_out((runtime / "data" / "page.png").string());
    scope->hand_out((outside / "secret.txt").string());  // not below the runtime root: ignored
  }
  void TearDown() override { fs::remove_all(base); }

  // Folds both outcomes into one text, so a table can name either the resolved path or the error
  // code.
  std::string decide(const std::string& path) {
    auto r = scope->admit(path);
    return r.ok() ? *r : r.error();
  }
};

TEST_F(Scope, AdmitsResolvedPathsInsideManagedFoldersOnly) {
  const std::string L = lib.string(), O = outside.string(), out = kPathOutsideManagedFolders;
  // Each pair is a request and its answer. Links and dots are resolved before the comparison:
  // lib/sub/../../secret climbs to the base and ends in the outside folder. A missing file is
  // judged by where it would lie, so it is admitted in lib but refused below dir-out.
  // /proc/self/root is a link to the root directory, so the same file comes back under its plain
  // path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {L + "/a.txt", L + "/a.txt"},
      {L, L},                                        // the folder itself may be listed
      {L + "/sub/", L + "/sub"},
      {L + "/sub/../a.txt", L + "/a.txt"},
      {L + "/./sub//b.txt", L + "/sub/b.txt"},
      {L + "/link-in.txt", L + "/sub/b.txt"},        // a link to a file inside
      {O + "/into-lib.txt", L + "/a.txt"},           // a link from outside to a file inside
      {L + "/hard-in.txt", L + "/hard-in.txt"},      // a hard link inside is a file of the folder
      {"/proc/self/root" + L + "/a.txt", L + "/a.txt"},
      {L + "/missing.txt", L + "/missing.txt"},      // the caller answers its own "not found"
      {L + "/link-out.txt", out},
      {L + "/dir-out", out},
      {L + "/dir-out/secret.txt", out},
      {L + "/dir-out/missing.txt", out},
      {L + "/../secret/secret.txt", out},
      {L + "/sub/../../secret/secret.txt", out},
      {O + "/secret.txt", out},
      {O + "/hard-out.txt", out},
      {L + "/private/c.txt", out},                   // excluded
      {L + "-other/x.txt", out},                     // a sibling sharing the prefix
      {L + "\\..\\secret", out},                     // a backslash is a name's byte here
      {"/etc/passwd", out},
      {"/proc/self/environ", out},
      {"/proc/self/root/etc/passwd", out},
      {"/", out},
      {runtime.string() + "/data/page.png", runtime.string() + "/data/page.png"},  // handed out
      {runtime.string() + "/data/other.db", out},
      {runtime.string() + "/data/../data/page.png", runtime.string() + "/data/page.png"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(decide(path), want) << path;
}

TEST_F(Scope, AFolderRemovedSinceOrAFailingSourceAdmitsNothing) {
  // Shows that the path is admitted at first, so the refusals below come from the changed list.
  EXPECT_EQ(decide((lib / "a.txt").string()), (lib / "a.txt").string());
  // The list is asked for again on each call; a folder list kept from the first one would still
  // admit the file.
  folders.clear();
  EXPECT_EQ(decide((lib / "a.txt").string()), kPathOutsideManagedFolders);
  // Taken as a prefix, an empty folder name would match any path, so it has to match none.
  folders = {"relative/lib", ""};
  EXPECT_EQ(decide((lib / "a.txt").string()), kPathOutsideManagedFolders);
  FileScopeSources failing;
  // A failing source refuses with the same code as any outside path, and its own message does not
  // reach the caller.
  failing.managed_folders = []() -> tessaro_lib::support::Result<std::vector<std::string>> {
    return tessaro_lib::support::err("database is locked");
  };
  EXPECT_EQ(FileScope(std::move(failing)).admit((lib / "a.txt").string()).error(), kPathOutsideManagedFolders);
}

// The check looks at the text alone, so none of these paths has to exist and no tree is built.
TEST(FileScopeText, RefusesBadPathTextBeforeAnyLookUp) {
  const std::string L = "/home/u/lib";
  // The explicit length 11 keeps the zero byte and the b after it. The long slash path is one byte
  // over the limit. Some texts break two rules, and the reason shows which check comes first: the
  // megabyte of x is also relative but reports too_long, and "~/secret.txt" reports tilde.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty"},
      {std::string("/home/u/a\0b", 11), "nul"},
      {L + "/\xC3\x28.txt", "utf8"},
      {L + "/\xFF", "utf8"},
      {"/" + std::string(kMaxPathText, 'a'), "too_long"},
      {std::string(1 << 20, 'x'), "too_long"},
      {"~/secret.txt", "tilde"},
      {"~root/.ssh", "tilde"},
      {"file:///etc/passwd", "url"},
      {"FILE:/etc/passwd", "url"},
      {L + "%2F..%2F..%2Fetc%2Fpasswd", "encoded_separator"},
      {L + "/..%2fsecret", "encoded_separator"},
      {L + "%5C..", "encoded_separator"},
      {"relative/a.txt", "relative"},
      {"C:\\Users\\a.txt", "relative"},
      {"\\\\server\\share\\a.txt", "relative"},
  };
  for (const auto& [path, reason] : cases) {
    auto st = check_path_text(path);
    // Cuts the text to 80 bytes, so the megabyte case does not flood the output.
    ASSERT_FALSE(st.ok()) << path.substr(0, 80);
    // The error is a code and a reason in one text, for example "INVALID_PATH|reason=nul".
    EXPECT_EQ(st.error(), std::string(kInvalidPath) + "|reason=" + reason) << path.substr(0, 80);
  }
  // A tilde counts only at the start, and a percent sign only when it encodes a slash or
  // backslash; %41 stays in the name as it is.
  for (const std::string& ok : {L + "/a~b.txt", L + "/100%.txt", L + "/%41.txt", L + "/~$report.docx", std::string("/")})
    EXPECT_TRUE(check_path_text(ok).ok()) << ok;
}

}  // namespace
