/*
 * Checks the parsing of run commands, the reading of approval bytes, the desktop entry that starts
 * a program at login, and the detached start of a child process. The entry tests drive a backend
 * from make_autostart through writing, reading, removing and restoring, and compare the state it
 * reports with the bytes in the file. Their fixture points XDG_CONFIG_HOME at a private directory
 * before the test body makes its backend. That variable belongs to the whole process, so two of
 * these tests cannot run at once in threads of one process.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace fs = std::filesystem;
using namespace tessaro_lib::platform;
using Kind = AutostartState::Kind;

namespace {

// A shell that drops whatever is sent to the front end, so a test can build one from a
// ShellBuilder without a page or window.
class TestShell final : public Shell {
 public:
  TestShell(ShellBuilder b, ShellContext c) : Shell(std::move(b), std::move(c)) {}
  void deliver_to_front_end(std::string_view, std::string_view) override {}
};

// XDG_CONFIG_HOME in a fresh temporary directory for the test's life: no real entry is touched.
struct ConfigHome : ::testing::Test {
  void SetUp() override {
    // The process id keeps two runs of the binary apart, and the test name keeps the tests of one
    // run apart.
    dir = fs::temp_directory_path() / ("vx_xdg_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left. The directory is not made
    // again here, so write_current has to create the missing parents itself.
    fs::remove_all(dir);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir);
  }
  fs::path entry() const { return dir / "autostart" / "vornix.desktop"; }
  void write_entry(const std::string& text) const {
    fs::create_directories(entry().parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next read_state.
    std::ofstream(entry(), std::ios::binary) << text;
  }
  // Returns the whole file unchanged; an entry that cannot be opened reads as an empty string.
  std::string read_entry() const {
    std::ifstream in(entry(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir;
};

using XdgEntry = ConfigHome;

}  // namespace

TEST(AutostartRules, RunCommandsSplitIntoProgramAndArguments) {
  struct Case {
    std::string text, program;
    std::vector<std::string> args;
  };
  // In the second case the leading blanks are skipped, the program runs up to ".EXE" in spite of
  // the space in the path, and the two blanks before x make no empty argument. With a quote that
  // is not closed, the first word, quote included, is the program.
  const std::vector<Case> cases = {
      {R"("C:\Program Files\Vornix\vornix.exe" --autostart)", R"(C:\Program Files\Vornix\vornix.exe)", {"--autostart"}},
      {R"(  C:\Program Files\Vornix\Vornix.EXE --autostart  x)", R"(C:\Program Files\Vornix\Vornix.EXE)", {"--autostart", "x"}},
      {R"(C:\Program Files\Vornix\vornix.exe)", R"(C:\Program Files\Vornix\vornix.exe)", {}},
      // ".exe" inside a longer word is no program end: the first word is the program.
      {R"(C:\tools\a.exec --autostart)", R"(C:\tools\a.exec)", {"--autostart"}},
      {R"(/opt/vornix/vornix --autostart)", "/opt/vornix/vornix", {"--autostart"}},
      {R"("unterminated --autostart)", R"("unterminated)", {"--autostart"}},
      {"   ", "", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_run_command(c.text);
    EXPECT_EQ(r.program, c.program) << c.text;
    EXPECT_EQ(r.args, c.args) << c.text;
  }
}

TEST(AutostartRules, ApprovalBytesAndTheAutostartArgument) {
  using namespace std::string_literals;
  EXPECT_TRUE(approval_bytes_on(""));
  // The s suffix keeps the zero bytes; a plain literal would end at the first of them when turned
  // into a string.
  EXPECT_TRUE(approval_bytes_on("\x02\0\0\0\0\0\0\0\0\0\0\0"s));
  EXPECT_FALSE(approval_bytes_on("\x03\0\0\0\0\0\0\0\0\0\0\0"s));      // switched off in the shell
  EXPECT_FALSE(approval_bytes_on("\x02\0\0\0\0\0\0\0\0\0\0\x01"s));    // a time stamp of switching off
  EXPECT_TRUE(approval_bytes_on("\x02\x05\0\0"s));                       // short: only the first byte counts
  EXPECT_FALSE(approval_bytes_on("\x01"s));

  const fs::path exe = "/opt/vornix/vornix";
  EXPECT_EQ(classify_command(parse_run_command("\"/opt/vornix/vornix\" --autostart"), exe), Kind::Current);
  // The doubled and trailing slashes do not make another path, and an extra argument does not
  // matter as long as --autostart is among them.
  EXPECT_EQ(classify_command(parse_run_command("/opt//vornix/vornix/ --hidden --autostart"), exe), Kind::Current);
  // The argument has to match exactly: another letter case or an added value makes the command a
  // different one.
  EXPECT_EQ(classify_command(parse_run_command("\"/opt/vornix/vornix\" --Autostart"), exe), Kind::Other);
  EXPECT_EQ(classify_command(parse_run_command("\"/opt/vornix/vornix\" --autostart=1"), exe), Kind::Other);
  EXPECT_EQ(classify_command(parse_run_command("\"/opt/vornix/Vornix\" --autostart"), exe), Kind::Other)
      << "Linux paths keep their case";
  EXPECT_EQ(classify_command(parse_run_command("\"/usr/bin/other\" --autostart"), exe), Kind::Other);
  EXPECT_EQ(classify_command(parse_run_command(""), exe), Kind::Other);
}

TEST_F(XdgEntry, WritesReadsAndRemovesTheProgramsEntry) {
  // Unquoted, the blank would split this path into two words, so the read below finds the program
  // only if the quotes were written and understood.
  const fs::path exe = "/opt/my apps/vornix";
  auto backend = make_autostart("Vornix", {"--autostart"}, exe);
  auto st = backend->read_state();
  ASSERT_TRUE(st.ok()) << st.error();
  // No entry is an ordinary state, not an error.
  EXPECT_EQ(st->kind, Kind::Missing);

  ASSERT_TRUE(backend->write_current().ok());
  // Compares the whole file, so a change to the written keys or their order has to be made here
  // too.
  EXPECT_EQ(read_entry(),
            "[Desktop Entry]\nType=Application\nName=Vornix\nExec=\"/opt/my apps/vornix\" --autostart\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  st = backend->read_state();
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->kind, Kind::Current);
  EXPECT_TRUE(st->enabled());
  // The command is the Exec value as it stands, quotes included.
  EXPECT_EQ(st->command, "\"/opt/my apps/vornix\" --autostart");

  ASSERT_TRUE(backend->remove_current().ok());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(backend->remove_current().ok()) << "a missing entry is already removed";
}

// Writer and reader have to agree on quoting, backslash escapes and the percent sign, which starts
// a field code such as %f in an Exec line. If only one side changed, the path read back would
// differ and the kind would be Other.
TEST_F(XdgEntry, ReservedCharactersInThePathSurviveTheQuoting) {
  for (const fs::path exe : {"/a$b\\c%d/v\"o`x", "/tmp/x y/%f/vornix"}) {
    auto backend = make_autostart("Vornix", {"--autostart"}, exe);
    ASSERT_TRUE(backend->write_current().ok());
    auto st = backend->read_state();
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(st->kind, Kind::Current) << read_entry();
  }
}

TEST_F(XdgEntry, SwitchedOffAndDamagedEntries) {
  auto backend = make_autostart("Vornix", {"--autostart"}, "/opt/vornix/vornix");
  const std::string head = "[Desktop Entry]\nType=Application\nExec=/opt/vornix/vornix --autostart\n";
  struct Case {
    std::string text;
    // The enabled value is compared only for a readable entry.
    bool readable, enabled;
  };
  // The unreadable ones lack an Exec key, lack the group header, leave a quote open, use an
  // unknown escape, or hold a byte that is not UTF-8. Each must give an error rather than pass for
  // a missing entry.
  const std::vector<Case> cases = {
      {head, true, true},
      {head + "Hidden=true\n", true, false},
      {head + "X-GNOME-Autostart-enabled=false\n", true, false},
      {head + "Hidden=false\nX-GNOME-Autostart-enabled=true\n", true, true},
      // Keys of another group do not count.
      {head + "[Desktop Action x]\nHidden=true\n", true, true},
      {"[Desktop Entry]\nType=Application\n", false, false},
      {"Exec=/opt/vornix/vornix --autostart\n", false, false},
      {"[Desktop Entry]\nExec=\"/opt/vornix/vornix --autostart\n", false, false},
      {"[Desktop Entry]\nExec=/opt/vornix/vornix \\q\n", false, false},
      {"[Desktop Entry]\nExec=/opt/vornix/vornix --autostart\n\xff\n", false, false},
  };
  for (const auto& c : cases) {
    // One backend reads all the cases, so read_state must go to the file on each call.
    write_entry(c.text);
    auto st = backend->read_state();
    EXPECT_EQ(st.ok(), c.readable) << c.text;
    if (st.ok()) {
      EXPECT_EQ(st->enabled(), c.enabled) << c.text;
    }
  }
}

TEST_F(XdgEntry, RestoreWritesTheSavedBytesBack) {
  auto backend = make_autostart("Vornix", {"--autostart"}, "/opt/vornix/vornix");
  // The comment line belongs to no key, so the final comparison holds only if the state carries
  // the file's own text and not one rebuilt from its keys.
  const std::string other = "[Desktop Entry]\n# kept as it was\nExec=/usr/bin/other --autostart\nHidden=true\n";
  write_entry(other);
  // The state has to be taken before write_current replaces the file.
  auto before = backend->read_state();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->kind, Kind::Other);
  ASSERT_TRUE(backend->write_current().ok());
  ASSERT_TRUE(backend->restore_previous(*before).ok());
  EXPECT_EQ(read_entry(), other);

  ASSERT_TRUE(backend->restore_previous(AutostartState{}).ok());
  EXPECT_FALSE(fs::exists(entry())) << "restoring a missing entry removes it";
}

TEST_F(XdgEntry, TheShellGivesAFreshBackendPerCall) {
  ShellBuilder b;
  b.autostart("Vornix", {"--autostart"});
  TestShell shell(std::move(b), ShellContext{});
  auto first = shell.autostart();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->write_current().ok());
  // The test does not name the program's path, so it looks for the closing quote followed by the
  // argument.
  EXPECT_NE(read_entry().find("\" --autostart\n"), std::string::npos) << "the program is quoted: " << read_entry();
  // This second backend sees what the first one wrote: the state lives in the file, not in the
  // object.
  EXPECT_TRUE(shell.autostart()->read_state().value().enabled());
  TestShell bare(ShellBuilder{}, ShellContext{});
  // Without a registration in the builder there is no backend, and callers get null.
  EXPECT_EQ(bare.autostart(), nullptr);
}

TEST(ProcessControl, StartsADetachedChildInItsDirectoryWithoutAShell) {
  const fs::path dir = fs::temp_directory_path() / ("vx_spawn_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Here /bin/sh is itself the program started. With -c, the word after the script becomes $0, so
  // printf writes the last argument back, and the relative name "out" shows the working directory.
  auto p = tessaro_lib::platform::make_process_control();
  // The argument reaches the program as one word: no shell splits or expands it.
  ASSERT_TRUE(p->spawn_detached({"/bin/sh", "-c", "printf '%s' \"$0\" > out", "a b;$(x)"}, dir).ok());
  // A detached child cannot be waited for, so the test polls for up to 200 times 10 ms, or 2
  // seconds. The shell creates "out" before printf fills it, hence the further 20 ms.
  for (int i = 0; i < 200 && !fs::exists(dir / "out"); ++i) ::usleep(10000);
  ::usleep(20000);
  std::ifstream in(dir / "out");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a b;$(x)");
  // A program that cannot be started has to be reported by the call itself, although the child is
  // detached.
  EXPECT_FALSE(p->spawn_detached({(dir / "missing").string()}, dir).ok());
  fs::remove_all(dir);
}
