// The protector: sealed values open only with their key and context; the key file is made once,
// private, and refused (never rewritten) when it is damaged, foreign or open to others.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/data_protection.h"
#include "platform/fake/fake_data_protector.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;

namespace {

// Gives each test its own root, with one key folder per user name below it, so several users can
// be played within one process.
class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vx-dp-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Only builds the path; the folder does not exist until a protector or the test makes it.
  std::string key_dir(const std::string& user) const { return (root_ / user / "com.vornix.desktop").string(); }
  static std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_;
};

TEST_F(DataProtectionTest, SealsWithAPrivateKeyFileMadeOnce) {
  auto ada = platform::make_linux_data_protector(key_dir("ada"));
  auto sealed = ada->protect("refresh-token-1", "auth_session.refresh_token");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_TRUE(platform::is_protected_value(*sealed));
  // The clear text must not show through in the stored form.
  EXPECT_EQ(sealed->find("refresh-token-1"), std::string::npos);
  EXPECT_NE(*sealed, *ada->protect("refresh-token-1", "auth_session.refresh_token"));  // a fresh nonce each time

  const fs::path key = fs::path(key_dir("ada")) / "data-protection.key";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask leaves the permission bits, so the file type in st_mode does not disturb the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_dir("ada").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Kept to show below that a second protector reads the key file without rewriting it.
  const std::string key_bytes = file_bytes(key);

  // A new process (a new protector) reads the same key; the context must match.
  auto again = platform::make_linux_data_protector(key_dir("ada"));
  EXPECT_EQ(again->unprotect(*sealed, "auth_session.refresh_token").value_or("?"), "refresh-token-1");
  // The context is bound into the sealed value, so a value moved to another field does not open
  // there.
  EXPECT_FALSE(again->unprotect(*sealed, "auth_session.email").ok());
  EXPECT_EQ(file_bytes(key), key_bytes);

  // Another user's key folder opens nothing of Ada's.
  auto bob = platform::make_linux_data_protector(key_dir("bob"));
  // Sealing first gives this user a key; otherwise the next call could fail merely because there
  // was none.
  ASSERT_TRUE(bob->protect("x", "c").ok());
  auto foreign = bob->unprotect(*sealed, "auth_session.refresh_token");
  ASSERT_FALSE(foreign.ok());
  // Both the clear text and the context contain "refresh", so this shows that the error repeats
  // neither.
  EXPECT_EQ(foreign.error().find("refresh"), std::string::npos);

  // Every byte of the stored form counts.
  for (size_t i = platform::kProtectedPrefix.size(); i < sealed->size(); i += 7) {
    std::string damaged = *sealed;
    damaged[i] = damaged[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(again->unprotect(damaged, "auth_session.refresh_token").ok()) << i;
  }
  // Nothing after the prefix, a body of exclamation marks, and a value without the prefix all
  // fail; the last is not handed back as clear text.
  EXPECT_FALSE(again->unprotect("vxp1:", "auth_session.refresh_token").ok());
  EXPECT_FALSE(again->unprotect("vxp1:!!!!", "auth_session.refresh_token").ok());
  EXPECT_FALSE(again->unprotect("legacy-clear", "auth_session.refresh_token").ok());
  // An empty value is a value: it opens as "", while a failure would show as "?".
  EXPECT_EQ(again->unprotect(*again->protect("", "c"), "c").value_or("?"), "");
}

TEST_F(DataProtectionTest, RefusesABadKeyFileAndLeavesItAlone) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  };
  // A key is exactly 32 bytes, so 31 and 33 are both refused. The last case has the right length
  // but can be read by others.
  const std::vector<Case> cases = {
      {"short", std::string(31, 'k'), 0600},
      {"long", std::string(33, 'k'), 0600},
      {"open", std::string(32, 'k'), 0644},
  };
  for (const auto& c : cases) {
    const std::string dir = key_dir(c.name);
    fs::create_directories(dir);
    // The folder gets the private mode the protector itself uses, so the refusal comes from the
    // key file and not from its folder.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    // The inner block below closes the stream, so the content is written before the mode changes
    // and the protector looks.
    const fs::path key = fs::path(dir) / "data-protection.key";
    { std::ofstream(key, std::ios::binary) << c.content; }
    ::chmod(key.c_str(), c.mode);
    auto p = platform::make_linux_data_protector(dir);
    EXPECT_FALSE(p->protect("secret", "c").ok()) << c.name;
    EXPECT_FALSE(p->unprotect("vxp1:AAAA", "c").ok()) << c.name;
    // Replacing a bad key with a new one would leave everything sealed under the old key
    // unopenable.
    EXPECT_EQ(file_bytes(key), c.content) << c.name;
  }
  // Unsealing never makes a key; a foreign-owned key file is refused.
  auto none = platform::make_linux_data_protector(key_dir("none"));
  EXPECT_FALSE(none->unprotect("vxp1:AAAA", "c").ok());
  EXPECT_FALSE(fs::exists(fs::path(key_dir("none")) / "data-protection.key"));
  const std::string dir = key_dir("foreign");
  auto owner = platform::make_linux_data_protector(dir);
  // Sealing once makes a valid key file, so that its owner is the one thing changed next.
  ASSERT_TRUE(owner->protect("x", "c").ok());
  // Giving a file to another owner needs privilege on Linux, so for an ordinary user the test ends
  // here with a failure. A privileged process could still read the file, so the refusal has to
  // come from a look at the owner.
  ASSERT_EQ(::chown((fs::path(dir) / "data-protection.key").c_str(), 4242, 4242), 0);
  EXPECT_FALSE(platform::make_linux_data_protector(dir)->protect("x", "c").ok());
}

// Each fake has its own key: what a sealed, b cannot open.
TEST(FakeDataProtector, SealsLikeTheRealOneUnderItsOwnKey) {
  platform::fake::FakeDataProtector a, b;
  auto s = a.protect("mail@example.org", "auth_session.email");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(a.unprotect(*s, "auth_session.email").value_or(""), "mail@example.org");
  EXPECT_FALSE(b.unprotect(*s, "auth_session.email").ok());
  // The switch lets a test make sealing fail on demand.
  a.fail_protect = true;
  EXPECT_FALSE(a.protect("x", "c").ok());
}

}  // namespace
