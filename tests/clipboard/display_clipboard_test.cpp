// The rich clipboard on the display: on X (Xvfb) a copy another program made is read, normalized
// and written back, and xclip reads the HTML, the plain text and the PNG picture from it (skipped
// without Xvfb, xclip or python3-tk); on Wayland through wl-paste and wl-copy.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clipboard_cmds/clipboard_cmds.h"
#include "platform/clipboard.h"
#include "tests/fixtures/desktop_peers.h"
#include "tests/fixtures/test_paths.h"

using namespace tessaro_lib;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A 1x1 PNG as the front end's copy holds it.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

class X11Clipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vx_test::shell_ok("command -v Xvfb") || !vx_test::shell_ok("command -v xclip") ||
        !vx_test::shell_ok("/usr/bin/python3 -c 'import tkinter'"))
      return;
    dir_ = fs::temp_directory_path() / ("vx_x11_clipboard_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    xvfb_ = vx_test::spawn_logged({"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                                  dir_ / "xvfb");
    std::string number;
    // The display number is the line of digits (its error lines share the file).
    vx_test::wait_until([&] {
      std::istringstream out(vx_test::read_all(dir_ / "xvfb"));
      for (std::string line; std::getline(out, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) number = line;
      return !number.empty();
    }, 10s);
    if (number.empty()) return;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ready_ = true;
  }
  static void TearDownTestSuite() {
    vx_test::stop_child(xvfb_);
    ::unsetenv("DISPLAY");
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "Xvfb, xclip or python3-tk is missing";
  }
  void TearDown() override {
    for (pid_t p : children_) vx_test::stop_child(p);
  }
  // Another program copies `html` (and `text`).
  void copy_elsewhere(const std::string& html, const std::string& text) {
    const fs::path file = dir_ / "copy.html", out = dir_ / ("fill" + std::to_string(children_.size()));
    std::ofstream(file) << html;
    pid_t p = vx_test::start_ready(
        {"/usr/bin/python3", (fs::path(VX_SOURCE_DIR) / "tests/clipboard/x11_fill.py").string(), file.string(), text}, out);
    ASSERT_GT(p, 0) << vx_test::read_all(out);
    children_.push_back(p);
  }
  // What xclip reads of the clipboard as `type`; bounded, since xclip waits for an owner's answer
  // for ever and a test that hangs says nothing of where.
  std::string xclip(const std::string& type) {
    const fs::path out = dir_ / "xclip.out";
    pid_t p = vx_test::spawn_logged(
        {"/usr/bin/timeout", "30", "/usr/bin/xclip", "-selection", "clipboard", "-t", type, "-o"}, out);
    EXPECT_NE(vx_test::wait_exit(p), 124) << "xclip got no answer for " << type << " in 30 s";
    return vx_test::read_all(out);
  }

  static inline fs::path dir_;
  static inline pid_t xvfb_ = -1;
  static inline bool ready_ = false;
  std::vector<pid_t> children_;
};

}  // namespace

TEST_F(X11Clipboard, ACopyWithAPictureIsNormalizedAndReadBackByOtherPrograms) {
  auto clipboard = platform::make_desktop_clipboard();
  auto empty = clipboard->read_html_format_text();
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_FALSE(*empty) << "an empty clipboard holds no HTML";

  const std::string html = std::string("<meta charset='utf-8'><p>Notes <img data-vornix-rich-copy=\"m-1\" src=\"data:image/png;base64,") +
                           kPngBase64 + "\"></p>";
  copy_elsewhere(html, "Notes on the spring term");
  auto snap = clipboard->read_rich();
  ASSERT_TRUE(snap.ok()) << snap.error();
  EXPECT_EQ(snap->html, html);
  EXPECT_EQ(snap->text, "Notes on the spring term");

  const fs::path data = dir_ / "data";
  auto n = clipboard_cmds::normalize_rich_clipboard(*clipboard, data, "m-1", 1, "main");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1u);
  const std::string back = xclip("text/html");
  EXPECT_NE(back.find("<base href=\"file://"), std::string::npos) << back;
  EXPECT_NE(back.find("src=\"image-001.png\""), std::string::npos) << back;
  EXPECT_EQ(back.find("Version:1.0"), std::string::npos) << "the display clipboard holds the document, not the header";
  EXPECT_EQ(xclip("UTF8_STRING"), "Notes on the spring term");
  const std::string png = xclip("image/png");
  ASSERT_EQ(clipboard_cmds::decode_base64(kPngBase64), png);
  auto lease = clipboard_cmds::lease_from_html(back);
  ASSERT_TRUE(lease.ok() && *lease);
  EXPECT_TRUE(fs::exists(clipboard_cmds::rich_clipboard_root(data) / **lease / "image-001.png"));

  // Our own content reads back the same way it was written; the filler lost the selection to us.
  auto own = clipboard->read_html_format_text();
  ASSERT_TRUE(own.ok() && *own);
  EXPECT_EQ(**own, back);
  auto again = clipboard_cmds::normalize_rich_clipboard(*clipboard, data, "m-1", 1, "main");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "RICH_CLIPBOARD_IMAGES_MISSING") << "its pictures are files already";
}

TEST_F(X11Clipboard, ACopyInBetweenOrWithoutPlainTextIsLeftAlone) {
  auto clipboard = platform::make_desktop_clipboard();
  copy_elsewhere("<p>first</p>", "first");
  auto snap = clipboard->read_rich();
  ASSERT_TRUE(snap.ok()) << snap.error();
  copy_elsewhere("<p>second</p>", "second");
  auto payload = clipboard_cmds::build_html_clipboard_payload("<p>mine</p>", "file:///x/");
  ASSERT_TRUE(payload.ok());
  auto wrote = clipboard->write_rich(*payload, "mine", snap->sequence, "main", "");
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error(), "RICH_CLIPBOARD_SEQUENCE_CHANGED");
  EXPECT_EQ(xclip("text/html"), "<p>second</p>") << "the other program's copy stays";

  // A write larger than one X request goes to the reader in chunks.
  auto now = clipboard->read_rich();
  ASSERT_TRUE(now.ok()) << now.error();
  const std::string large = "<p>" + std::string(12u << 20, 'y') + "</p>";
  auto big = clipboard_cmds::build_html_clipboard_payload(large, "file:///x/");
  ASSERT_TRUE(big.ok());
  auto wrote_big = clipboard->write_rich(*big, "large", now->sequence, "main", "");
  ASSERT_TRUE(wrote_big.ok()) << wrote_big.error();
  EXPECT_NE(xclip("text/html").find(large), std::string::npos);

  // xclip offers the HTML alone: the snapshot needs the plain text too.
  const fs::path file = dir_ / "only.html";
  std::ofstream(file) << "<b>only html</b>";
  pid_t p = vx_test::spawn_logged({"/usr/bin/xclip", "-selection", "clipboard", "-t", "text/html", "-i", file.string()},
                                  dir_ / "xclip.in");
  ASSERT_EQ(vx_test::wait_exit(p), 0);  // xclip serves from a child of its own
  ASSERT_TRUE(vx_test::wait_until([&] {
    auto h = clipboard->read_html_format_text();
    return h.ok() && *h && **h == "<b>only html</b>";
  }));
  auto no_text = clipboard->read_rich();
  ASSERT_FALSE(no_text.ok());
  EXPECT_EQ(no_text.error().rfind("RICH_CLIPBOARD_TEXT_READ_FAILED: ", 0), 0u) << no_text.error();
  EXPECT_FALSE(clipboard->write_rich(*payload, "mine", 0, "", "").ok()) << "no owner window";

  // An HTML copy over the limit arrives in chunks and is refused once it passes it, unread.
  {
    std::ofstream big(file, std::ios::trunc);
    big << "<p>" << std::string(platform::kMaxRichClipboardBytes + 1024, 'x') << "</p>";
  }
  p = vx_test::spawn_logged({"/usr/bin/xclip", "-selection", "clipboard", "-t", "text/html", "-i", file.string()},
                            dir_ / "xclip.in");
  ASSERT_EQ(vx_test::wait_exit(p), 0);
  ASSERT_TRUE(vx_test::wait_until([&] {
    auto h = clipboard->read_html_format_text();
    return !h.ok() && h.error() == "RICH_CLIPBOARD_HTML_TOO_LARGE";
  }, 20s));
  auto n = clipboard_cmds::normalize_rich_clipboard(*clipboard, dir_ / "data", "m-1", 1, "main");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "RICH_CLIPBOARD_HTML_TOO_LARGE");
}

// Wayland through wl-paste and wl-copy; scripts stand in for them (no compositor needed).
TEST(WaylandClipboard, ReadsWithWlPasteAndWritesTheHtmlWithWlCopy) {
  const fs::path dir = fs::temp_directory_path() / ("vx_wl_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  auto script = [&](const char* name, const std::string& body) {
    std::ofstream(dir / "bin" / name) << "#!/bin/sh\nD='" << dir.string() << "'\n" << body;
    fs::permissions(dir / "bin" / name, fs::perms::owner_all);
  };
  // The clipboard is a folder: one file per type, named by the type with '/' as '_'.
  script("wl-paste", "[ \"$1\" = --list-types ] && { ls \"$D/offer\" | tr _ /; exit 0; }\n"
                     "t=$(printf %s \"$3\" | tr / _); [ -f \"$D/offer/$t\" ] || exit 1; cat \"$D/offer/$t\"\n");
  script("wl-copy", "rm -rf \"$D/offer\"; mkdir \"$D/offer\"; cat > \"$D/offer/$(printf %s \"$2\" | tr / _)\"\n");
  auto offer = [&](const std::string& html, const std::string& text) {
    fs::remove_all(dir / "offer");
    fs::create_directories(dir / "offer");
    std::ofstream(dir / "offer" / "text_html") << html;
    std::ofstream(dir / "offer" / "text_plain;charset=utf-8") << text;
  };
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const std::string old_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
  ::unsetenv("DISPLAY");
  auto clipboard = platform::make_desktop_clipboard();

  offer(std::string("<p>Plan <img data-vornix-rich-copy=\"w-1\" src=\"data:image/png;base64,") + kPngBase64 + "\"></p>",
        "Plan");
  auto snap = clipboard->read_rich();
  ASSERT_TRUE(snap.ok()) << snap.error();
  EXPECT_EQ(snap->text, "Plan");
  // Someone copies in between: the write is refused and their copy stays.
  offer("<p>theirs</p>", "theirs");
  auto payload = clipboard_cmds::build_html_clipboard_payload("<p>mine</p>", "file:///x/");
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(clipboard->write_rich(*payload, "mine", snap->sequence, "main", "").error(), "RICH_CLIPBOARD_SEQUENCE_CHANGED");
  EXPECT_EQ(vx_test::read_all(dir / "offer" / "text_html"), "<p>theirs</p>");

  offer(std::string("<p>Plan <img data-vornix-rich-copy=\"w-1\" src=\"data:image/png;base64,") + kPngBase64 + "\"></p>",
        "Plan");
  auto n = clipboard_cmds::normalize_rich_clipboard(*clipboard, dir / "data", "w-1", 1, "main");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1u);
  const std::string html = vx_test::read_all(dir / "offer" / "text_html");
  EXPECT_NE(html.find("src=\"image-001.png\""), std::string::npos) << html;
  EXPECT_EQ(html.find("Version:1.0"), std::string::npos) << html;

  fs::remove_all(dir / "offer");
  fs::create_directories(dir / "offer");
  auto none = clipboard->read_html_format_text();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(*none);
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  if (!old_display.empty()) ::setenv("DISPLAY", old_display.c_str(), 1);
  fs::remove_all(dir);
}
