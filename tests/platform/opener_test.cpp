// The desktop opener starts xdg-open with an argument vector: a script standing in for it records
// what it was given. (ShowItems on a session bus: tests/desktop/desktop_bus_test.cpp.)
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/opener.h"
#include "support/file_mask.h"

namespace fs = std::filesystem;
using namespace tessaro_lib::platform;

namespace {

struct OpenerWithStandIns : ::testing::Test {
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vx_opener_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
  }
  // A stand-in that writes its arguments, one per line, to <name>.args and exits with `code`.
  void stand_in(const std::string& name, int code) {
    const fs::path p = dir / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir / (name + ".args")).string()
                     << "'\nexit " << code << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string args_of(const std::string& name) {
    std::ifstream in(dir / (name + ".args"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir;
  std::string old_path;
};

TEST_F(OpenerWithStandIns, OpensWithXdgOpenAndNeverThroughAShell) {
  auto opener = make_opener();
  EXPECT_EQ(opener->open("x").error(), "no default handler: xdg-open is not installed");
  stand_in("xdg-open", 0);
  ASSERT_TRUE(opener->open("-rf; echo $HOME 'q'").ok());
  EXPECT_EQ(args_of("xdg-open"), "./-rf; echo $HOME 'q'\n");
  stand_in("xdg-open", 3);
  auto failed = opener->open("https://example.com/");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("exit status 3"), std::string::npos) << failed.error();
  // A file gone since it was listed is named as gone, not as lacking a handler.
  stand_in("xdg-open", 2);
  EXPECT_EQ(opener->open("/home/u/gone.txt").error(), "/home/u/gone.txt: No such file or directory");
  stand_in("xdg-open", 4);
  EXPECT_EQ(opener->open("/home/u/a.txt").error(), "the default handler failed to open /home/u/a.txt (xdg-open exit status 4)");
}

TEST_F(OpenerWithStandIns, RevealWithoutASessionBusOpensTheFolder) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string old_bus = bus ? bus : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  stand_in("xdg-open", 0);
  auto opener = make_opener();
  EXPECT_FALSE(opener->reveal((dir / "missing").string()).ok());
  std::ofstream(dir / "a b'.txt") << "x";
  ASSERT_TRUE(opener->reveal((dir / "a b'.txt").string()).ok());
  EXPECT_EQ(args_of("xdg-open"), dir.string() + "\n");
  if (!old_bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus.c_str(), 1);
}

TEST_F(OpenerWithStandIns, TheHandlerGetsTheUsersFileMaskNotTheProgramsPrivateOne) {
  const mode_t before = ::umask(022);
  tessaro_lib::support::narrow_file_mask();  // what start-up does; first call keeps 022
  const fs::path p = dir / "bin" / "xdg-open";
  std::ofstream(p) << "#!/bin/sh\numask > '" << (dir / "mask").string() << "'\n";
  fs::permissions(p, fs::perms::owner_all);
  ASSERT_TRUE(make_opener()->open("x").ok());
  std::ifstream in(dir / "mask");
  std::string mask;
  in >> mask;
  EXPECT_EQ(mask, "0022");
  ::umask(before);
}

}  // namespace
