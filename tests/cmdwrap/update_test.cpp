// The update hand-over installs only the package the updater verified, and never through a shell.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/runtime_paths.h"
#include "platform/fake/fake_installer.h"
#include "platform/fake/fake_process.h"
#include "support/hash.h"
#include "system_cmds/system_cmds.h"
#include "tests/cmdwrap/fixture.h"
#include "updater/handover.h"

namespace {

using namespace tessaro_lib;
using cmdtest::answer;
using cmdtest::json;
using cmdtest::rejection;
namespace fs = std::filesystem;

// The size counts each \r\n as two bytes: the five lines have 11 + 27 + 31 + 11 + 12 = 92. In a
// batch file %~1 is the first argument without its quotes and %~f0 the script's own full path, so
// the script deletes itself in its last line.
TEST(UpdaterScript, IsTheNinetyTwoByteBatchFile) {
  const std::string s = system_cmds::updater_script();
  EXPECT_EQ(s.size(), 92u);
  EXPECT_EQ(s,
            "@echo off\r\nping 127.0.0.1 -n 3 > nul\r\nstart /wait \"\" /D \"%~2\" \"%~1\"\r\ndel \"%~1\"\r\n"
            "del \"%~f0\"\r\n");
}

// Sets up a running 1.3.0 with an accepted, downloaded 1.4.0. Each test starts from this state, in
// which the update would succeed, and then changes the one thing it is about.
struct UpdateHandOver : cmdtest::Bound {
  // Written as the package and also hashed for the accepted state, so the two agree until a test
  // overwrites one of them.
  static constexpr const char* kBytes = "a package's bytes";
  void SetUp() override {
    cmdtest::Bound::SetUp();
    dir = database::current_locations().temp_update_dir;
    // Emptied first, so that no package or accepted state left by an earlier run can decide a
    // test.
    fs::remove_all(dir);
    fs::create_directories(dir);
    package = dir / "vornix_setup_1.4.0.tar.gz";
    write(package, kBytes);
    accept("1.4.0", support::hash::sha256_hex(kBytes));
    platform::ShellBuilder b;
    b.invoke_handler(commands::invoke_handler);
    // The shell and the fixture share the fakes, which lets a test read what was recorded after
    // the command has answered.
    b.manage(platform::ProcessControl::kManagedKind, process);
    b.manage(updater::UpdateHandover::kManagedKind,
             std::make_shared<updater::UpdateHandover>(installer, "/opt/vornix", dir, "1.3.0"));
    // The builder is moved from here, so everything the command needs must be registered above.
    with_process = std::make_unique<cmdtest::FakeShell>(std::move(b));
  }
  void TearDown() override { fs::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the bytes can be read once this
  // returns. An existing file is replaced, which the changed-bytes case depends on.
  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // Writes the state that names the accepted version and the digest of its package. A second call
  // replaces the first, and the manifest digest is only filler of 64 characters.
  void accept(const std::string& version, const std::string& sha) {
    write(dir / "accepted-release-manifest.json",
          json{{"version", version}, {"manifest_sha256", std::string(64, 'a')}, {"package_sha256", sha}, {"key_id", "k1"}}
              .dump());
  }
  // Building the arguments through json escapes quotes in the path, so odd paths reach the command
  // unchanged.
  cmdtest::CallResult update(const std::string& path) {
    return with_process->call("execute_update", json{{"installerPath", path}}.dump());
  }
  fs::path dir, package;
  // Both fakes exist before SetUp hands them out, and since the framework builds a new fixture for
  // each test, their records start empty.
  std::shared_ptr<platform::fake::FakeProcessControl> process = std::make_shared<platform::fake::FakeProcessControl>();
  std::shared_ptr<platform::fake::FakeInstaller> installer = std::make_shared<platform::fake::FakeInstaller>();
  std::unique_ptr<cmdtest::FakeShell> with_process;
};

TEST_F(UpdateHandOver, InstallsTheVerifiedPackageStartsTheSupervisorAndEnds) {
  EXPECT_TRUE(answer(update(package.string())).is_null());
  EXPECT_EQ(installer->calls, std::vector<std::string>{"install " + package.string() + " 1.4.0 over 1.3.0"});
  ASSERT_EQ(process->spawned.size(), 1u);
  // The supervisor is the program in previous-1.3.0, not the one just installed. It gets the
  // install directory, the update directory and this process's id, each as an argument of its own
  // and not as one command string.
  const std::vector<std::string> want = {(dir / "previous-1.3.0" / "vornix").string(), "--update-supervise",
                                         "/opt/vornix", dir.string(), std::to_string(::getpid())};
  EXPECT_EQ(process->spawned[0], want);
  EXPECT_EQ(process->exit_code, 0);
  EXPECT_TRUE(fs::exists(package)) << "nothing is deleted";
}

TEST_F(UpdateHandOver, AnyOtherFileIsRefusedAndTheProgramKeepsRunning) {
  write(dir / "other.tar.gz", kBytes);
  // Holds the accepted bytes, so a matching digest under another name is shown not to be enough.
  // It is also the target of the link further down.
  write(dir / "copy.tar.gz", kBytes);
  write(fs::path(package.string() + ".part"), kBytes);
  for (const std::string& path :
       {std::string("/tmp/evil.sh"), std::string("/bin/true"), (dir / "other.tar.gz").string(), (dir / "copy.tar.gz").string(),
        package.string() + ".part", (dir / "." / package.filename()).string(),
        (dir / ".." / dir.filename() / package.filename()).string(), std::string("temp_update/vornix_setup_1.4.0.tar.gz"),
        package.filename().string(), std::string("\"") + package.string() + "\" & rm -rf /", std::string(""),
        (dir / "vornix_setup_1.4.0.exe").string()}) {
    // The spellings through "." and ".." lead to the accepted package itself and are still
    // refused: the path has to match as written, not just the file it reaches.
    EXPECT_EQ(rejection(update(path)), "UPDATE_INSTALLER_NOT_VERIFIED") << path;
  }
  // The named file with other bytes than the accepted digest.
  write(package, "other bytes");
  EXPECT_EQ(rejection(update(package.string())), "UPDATE_INSTALLER_NOT_VERIFIED");
  // A link in its place, even to bytes that match.
  fs::remove(package);
  // The name must be free first, as create_symlink fails on an existing one.
  fs::create_symlink(dir / "copy.tar.gz", package);
  EXPECT_EQ(rejection(update(package.string())), "UPDATE_INSTALLER_NOT_VERIFIED");
  // A version that would lead out of the directory, and no accepted state at all.
  accept("../../x", support::hash::sha256_hex(kBytes));
  EXPECT_EQ(rejection(update((dir / "vornix_setup_../../x.tar.gz").string())), "UPDATE_INSTALLER_NOT_VERIFIED");
  // Comes last because the cases above need an accepted state to be measured against.
  fs::remove(dir / "accepted-release-manifest.json");
  EXPECT_EQ(rejection(update(package.string())), "UPDATE_INSTALLER_NOT_VERIFIED");

  // Nothing resets the fakes in between, so these three checks cover all the refusals above at
  // once.
  EXPECT_TRUE(installer->calls.empty());
  EXPECT_TRUE(process->spawned.empty());
  EXPECT_FALSE(process->exit_code.has_value());
}

TEST_F(UpdateHandOver, AFailedInstallOrStartIsAnsweredAndTheProgramKeepsRunning) {
  installer->fail_install = "package holds no vornix program";
  EXPECT_EQ(rejection(update(package.string())), "package holds no vornix program");
  EXPECT_TRUE(process->spawned.empty());
  // Lets the install succeed again, so the second attempt gets as far as the spawn.
  installer->fail_install.reset();
  process->fail_spawn = true;
  EXPECT_EQ(rejection(update(package.string())), "Failed to spawn updater: spawn refused");
  // The earlier install lines are still in the list; back() looks at the latest step alone.
  EXPECT_EQ(installer->calls.back(), "roll_back") << "the swap is undone";
  EXPECT_FALSE(process->exit_code.has_value());
}

}  // namespace
