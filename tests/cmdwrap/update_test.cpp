// The update hand-over starts only the installer the updater verified, with an argument vector.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/runtime_paths.h"
#include "platform/fake/fake_process.h"
#include "support/hash.h"
#include "system_cmds/system_cmds.h"
#include "tests/cmdwrap/fixture.h"

namespace {

using namespace tessaro_lib;
using cmdtest::answer;
using cmdtest::json;
using cmdtest::rejection;
namespace fs = std::filesystem;

TEST(UpdaterScript, IsTheNinetyTwoByteBatchFile) {
  const std::string s = system_cmds::updater_script();
  EXPECT_EQ(s.size(), 92u);
  EXPECT_EQ(s,
            "@echo off\r\nping 127.0.0.1 -n 3 > nul\r\nstart /wait \"\" /D \"%~2\" \"%~1\"\r\ndel \"%~1\"\r\n"
            "del \"%~f0\"\r\n");
}

struct UpdateHandOver : cmdtest::Bound {
  void SetUp() override {
    cmdtest::Bound::SetUp();
    dir = database::current_locations().temp_update_dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    installer = dir / "vornix_setup_1.4.0.exe";
    write(installer, "#!/bin/sh\nexit 0\n");
    accept("1.4.0", support::hash::sha256_hex("#!/bin/sh\nexit 0\n"));
    platform::ShellBuilder b;
    b.invoke_handler(commands::invoke_handler);
    b.manage(platform::ProcessControl::kManagedKind, process);
    with_process = std::make_unique<cmdtest::FakeShell>(std::move(b));
  }
  void TearDown() override { fs::remove_all(dir); }
  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  void accept(const std::string& version, const std::string& sha) {
    write(dir / "accepted-release-manifest.json",
          json{{"version", version}, {"manifest_sha256", std::string(64, 'a')}, {"package_sha256", sha}, {"key_id", "k1"}}
              .dump());
  }
  cmdtest::CallResult update(const std::string& path) {
    return with_process->call("execute_update", json{{"installerPath", path}}.dump());
  }
  fs::path dir, installer;
  std::shared_ptr<platform::fake::FakeProcessControl> process = std::make_shared<platform::fake::FakeProcessControl>();
  std::unique_ptr<cmdtest::FakeShell> with_process;
};

TEST_F(UpdateHandOver, StartsTheVerifiedInstallerAndEnds) {
  EXPECT_TRUE(answer(update((dir / "." / installer.filename()).string())).is_null());
  ASSERT_EQ(process->spawned.size(), 1u);
  EXPECT_EQ(process->spawned[0], std::vector<std::string>{installer.string()});
  EXPECT_EQ(process->spawned_in, config::app_base_dir());
  EXPECT_EQ(process->exit_code, 0);
  EXPECT_TRUE(fs::exists(installer)) << "nothing is deleted";
}

TEST_F(UpdateHandOver, AnyOtherFileIsRefusedAndTheProgramKeepsRunning) {
  write(dir / "other.exe", "#!/bin/sh\nexit 0\n");
  for (const std::string& path : {std::string("/tmp/evil.sh"), (dir / "other.exe").string(),
                                  std::string("\"") + installer.string() + "\" & del C:\\*", std::string("")}) {
    EXPECT_EQ(rejection(update(path)), "UPDATE_INSTALLER_NOT_VERIFIED") << path;
  }
  // The named file with other bytes than the accepted digest.
  write(installer, "#!/bin/sh\nrm -rf /\n");
  EXPECT_EQ(rejection(update(installer.string())), "UPDATE_INSTALLER_NOT_VERIFIED");
  // A link in its place, even to bytes that match.
  fs::remove(installer);
  write(dir / "copy", "#!/bin/sh\nexit 0\n");
  fs::create_symlink(dir / "copy", installer);
  EXPECT_EQ(rejection(update(installer.string())), "UPDATE_INSTALLER_NOT_VERIFIED");
  // A version that would lead out of the directory, and no accepted state at all.
  accept("../../x", support::hash::sha256_hex("#!/bin/sh\nexit 0\n"));
  EXPECT_EQ(rejection(update((dir / "vornix_setup_../../x.exe").string())), "UPDATE_INSTALLER_NOT_VERIFIED");
  fs::remove(dir / "accepted-release-manifest.json");
  EXPECT_EQ(rejection(update(installer.string())), "UPDATE_INSTALLER_NOT_VERIFIED");

  EXPECT_TRUE(process->spawned.empty());
  EXPECT_FALSE(process->exit_code.has_value());
  EXPECT_TRUE(fs::exists(dir / "other.exe"));
}

TEST_F(UpdateHandOver, AFailedStartIsAnsweredAndTheProgramKeepsRunning) {
  process->fail_spawn = true;
  EXPECT_EQ(rejection(update(installer.string())), "Failed to spawn updater: spawn refused");
  EXPECT_FALSE(process->exit_code.has_value());
}

}  // namespace
