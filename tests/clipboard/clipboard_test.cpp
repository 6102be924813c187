#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clipboard_cmds/clipboard_cmds.h"
#include "commands/bindings.h"
#include "commands/dispatch.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_shell.h"

namespace {

using namespace tessaro_lib;
namespace cb = clipboard_cmds;
namespace fs = std::filesystem;
using platform::fake::FakeClipboard;
using namespace std::string_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The 10-digit number after `key` in a payload header.
std::size_t header_number(const std::string& payload, const std::string& key) {
  const auto at = payload.find(key + ":");
  return at == std::string::npos ? 0 : std::stoul(payload.substr(at + key.size() + 1, 10));
}

TEST(HtmlFormat, OffsetsCountUtf8BytesAndMarkersStayWhereTheyAre) {
  const std::string doc = "<html><body><p>前</p><!--StartFragment-->中文<!--EndFragment--></body></html>";
  auto payload = cb::build_html_clipboard_payload(doc, "file:///x/");
  ASSERT_TRUE(payload.ok()) << payload.error();
  const std::size_t h = header_number(*payload, "StartHTML");
  EXPECT_EQ(payload->substr(0, h),
            "Version:1.0\r\nStartHTML:0000000127\r\nEndHTML:0000000207\r\nStartFragment:0000000169\r\n"
            "EndFragment:0000000175\r\nSourceURL:file:///x/\r\n");
  EXPECT_EQ(header_number(*payload, "EndHTML"), h + doc.size());
  EXPECT_EQ(payload->size(), h + doc.size() + 1);
  EXPECT_EQ(payload->back(), '\0');
  EXPECT_EQ(payload->substr(header_number(*payload, "StartFragment"), 6), "中文");
  EXPECT_EQ(payload->substr(header_number(*payload, "EndFragment"), 18), "<!--EndFragment-->");

  // Without both markers the document is wrapped whole.
  for (const std::string d : {"<b>x</b>", "<!--StartFragment--><b>x</b>"}) {
    auto p = cb::build_html_clipboard_payload(d, "u");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(cb::document_from_html_format(*p),
              "<html><body><!--StartFragment-->" + d + "<!--EndFragment--></body></html>");
  }
}

TEST(HtmlFormat, TheDocumentIsTakenFromTheFirstHtmlTag) {
  EXPECT_EQ(cb::document_from_html_format("Version:1.0\r\nStartHTML:1\r\n<HTML><b>x</b></HTML>\0\0"s),
            "<HTML><b>x</b></HTML>");
  EXPECT_EQ(cb::document_from_html_format("Version:1.0\r\n<b>no html tag</b>"), "Version:1.0\r\n<b>no html tag</b>");
}

TEST(RichPictures, Base64MustBeCanonical) {
  EXPECT_EQ(cb::decode_base64("aGk="), "hi");
  EXPECT_EQ(cb::decode_base64("aGVsbG8h"), "hello!");
  for (const char* bad : {"aGl=", "aGk", "a=Gk", "aG==x===", "aGk*", "aGw=aGk="}) EXPECT_FALSE(cb::decode_base64(bad)) << bad;
}

TEST(RichPictures, BaseUrlLeaseNamesAndFileUrls) {
  const std::string e = "<base href=\"file:///l/\">";
  EXPECT_EQ(cb::inject_base_href("<html><HEAD><title>t</title></head></html>", "file:///l/"),
            "<html><HEAD>" + e + "<title>t</title></head></html>");
  EXPECT_EQ(cb::inject_base_href("<html lang=\"zh\"><body>x</body></html>", "file:///l/"),
            "<html lang=\"zh\"><head>" + e + "</head><body>x</body></html>");
  EXPECT_EQ(cb::inject_base_href("<p>x</p>", "file:///l/"), "<html><head>" + e + "</head><body><p>x</p></body></html>");

  EXPECT_EQ(cb::file_url_from_path("/home/u/data/temp/rich-clipboard/copy-7-1"),
            "file:///home/u/data/temp/rich-clipboard/copy-7-1");
  EXPECT_EQ(cb::file_url_from_path("/tmp/a b/数"), "file:///tmp/a%20b/%E6%95%B0");
  EXPECT_EQ(cb::file_url_from_path("C:\\Program Files\\app"), "file:///C:/Program%20Files/app");
  // In a native path a backslash is a letter of the name, and a name's bytes are its own.
  EXPECT_EQ(cb::file_url_from_path("/tmp/back\\slash.txt"), "file:///tmp/back%5Cslash.txt");
  EXPECT_EQ(cb::file_url_from_path("/tmp/latin\xe9.txt"), "file:///tmp/latin%E9.txt");

  EXPECT_EQ(cb::lease_from_html("<img src=\"file:///d/RICH-CLIPBOARD/copy-7-1/image-001.png\">").value(), "copy-7-1");
  EXPECT_EQ(cb::lease_from_html("<p>nothing</p>").value(), std::nullopt);
}

// A PNG and a GIF header are enough for the type checks; the bytes are written as they are.
const std::string kPng = "\x89PNG\r\n\x1A\n-png-bytes"s;
const std::string kGif = "GIF89a-gif"s;
std::string b64(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += a[(v >> (6 * k)) & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += a[(v >> 18) & 63], out += a[(v >> 12) & 63], out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += a[(v >> 18) & 63], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += '=';
  }
  return out;
}
std::string img(const std::string& mime, const std::string& data, const std::string& marker = "m-1") {
  return "<img data-vornix-rich-copy=\"" + marker + "\" src=\"data:" + mime + ";base64," + data + "\">";
}

struct Normalize : ::testing::Test {
  void SetUp() override {
    data = fs::temp_directory_path() / ("vx_clip_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data);
    clip.sequence = 5127;
  }
  void TearDown() override { fs::remove_all(data); }
  void copy(const std::string& body) {
    auto p = cb::build_html_clipboard_payload("<html><body>" + body + "</body></html>", "about:blank");
    ASSERT_TRUE(p.ok());
    clip.html = *p;
    clip.text = "plain text";
  }
  // The error text, or "ok:<n>".
  std::string run(uint64_t count, const std::string& marker = "m-1") {
    auto r = cb::normalize_rich_clipboard(clip, data, marker, count, "main");
    return r.ok() ? "ok:" + std::to_string(*r) : r.error();
  }
  std::vector<std::string> leases() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(cb::rich_clipboard_root(data), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    return out;
  }
  fs::path data;
  FakeClipboard clip;
};

TEST_F(Normalize, TwoPicturesBecomeFilesOfOneLeaseNamedByTheNewClipboard) {
  // The second picture's Base64 is broken over lines and its type written in capitals.
  std::string gif = b64(kGif);
  gif.insert(4, "\r\n");
  copy("<p>a</p>" + img("image/png", b64(kPng)) + img("IMAGE/GIF", gif));
  ASSERT_EQ(run(2), "ok:2");
  const auto names = leases();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("copy-5127-", 0), 0u) << names[0];
  const fs::path lease = cb::rich_clipboard_root(data) / names[0];
  EXPECT_EQ(read_file(lease / "image-001.png"), kPng);
  EXPECT_EQ(read_file(lease / "image-002.gif"), kGif);

  const std::string doc = cb::document_from_html_format(*clip.html);
  EXPECT_NE(doc.find("<base href=\"" + cb::file_url_from_path(lease) + "/\">"), std::string::npos) << doc;
  EXPECT_NE(doc.find("src=\"image-001.png\""), std::string::npos);
  EXPECT_NE(doc.find("src=\"image-002.gif\""), std::string::npos);
  EXPECT_EQ(doc.find("data:"), std::string::npos);
  EXPECT_EQ(clip.text, "plain text");
  EXPECT_EQ(cb::lease_from_html(*clip.html).value(), names[0]);
}

TEST_F(Normalize, AChangedClipboardIsLeftAloneAndTheLeaseRemoved) {
  copy(img("image/png", b64(kPng)));
  clip.change_before_write = true;
  EXPECT_EQ(run(1), "RICH_CLIPBOARD_SEQUENCE_CHANGED");
  EXPECT_EQ(clip.html, "<p>theirs</p>");
  EXPECT_TRUE(leases().empty());
}

TEST_F(Normalize, RefusedCopiesLeaveNoLeaseAndTheClipboardUnchanged) {
  const std::string png = b64(kPng);
  std::string many;
  for (int i = 0; i < 33; ++i) many += img("image/png", png);
  const std::string ico = b64("\0\0\1\0icon"s);
  struct Case {
    std::string body;
    uint64_t count;
    std::string marker, error;
  };
  const std::vector<Case> cases = {
      {img("image/png", png) + img("image/png", png) + img("image/png", png), 2, "m-1", "RICH_CLIPBOARD_MARKER_MISMATCH"},
      {img("image/png", png) + "<img data-vornix-rich-copy='m-1' src='x.png'>", 2, "m-1", "RICH_CLIPBOARD_IMAGES_MISSING"},
      {many, 33, "m-1", "RICH_CLIPBOARD_TOO_MANY_IMAGES"},
      {img("image/png", png.substr(0, png.size() - 1)), 1, "m-1", "RICH_CLIPBOARD_IMAGE_BASE64_INVALID"},
      {img("image/png", b64("ab").substr(0, 2) + "j="), 1, "m-1", "RICH_CLIPBOARD_IMAGE_BASE64_INVALID"},
      {img("application/octet-stream", ico), 1, "m-1", "RICH_CLIPBOARD_IMAGE_TYPE_UNSUPPORTED"},
      {img("image/png", png), 1, std::string(129, 'a'), "RICH_CLIPBOARD_MARKER_INVALID"},
      {img("image/png", png), 1, "m_1", "RICH_CLIPBOARD_MARKER_INVALID"},
      {img("image/png", png), 1, "", "RICH_CLIPBOARD_MARKER_INVALID"},
  };
  for (const auto& c : cases) {
    copy(c.body);
    const auto before = clip.html;
    EXPECT_EQ(run(c.count, c.marker), c.error) << c.error;
    EXPECT_EQ(clip.html, before) << c.error;
    EXPECT_TRUE(leases().empty()) << c.error;
  }
  // Over 32 MiB of HTML.
  clip.html = "<html>" + std::string(cb::kMaxHtmlBytes, 'x');
  EXPECT_EQ(run(1), "RICH_CLIPBOARD_HTML_TOO_LARGE");
  // Nothing asked for: no clipboard access at all.
  clip.busy = true;
  EXPECT_EQ(run(0, ""), "ok:0");
  EXPECT_EQ(run(1), "RICH_CLIPBOARD_BUSY");
}

TEST_F(Normalize, SweepsKeepTheNamedLeaseAndYoungEntries) {
  const fs::path root = cb::rich_clipboard_root(data);
  const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(700);
  for (const char* d : {"copy-1-1", "copy-2-2", "copy-3-3"}) fs::create_directories(root / d);
  std::ofstream(root / "stray.tmp") << "x";
  for (const char* e : {"copy-1-1", "copy-2-2", "stray.tmp"}) fs::last_write_time(root / e, old);
  clip.html = "<img src=\"file:///x/rich-clipboard/copy-1-1/image-001.png\">";
  ASSERT_TRUE(cb::rich_clipboard_cleanup_once(clip, root).ok());
  EXPECT_TRUE(fs::exists(root / "copy-1-1")) << "named by the clipboard";
  EXPECT_FALSE(fs::exists(root / "copy-2-2"));
  EXPECT_TRUE(fs::exists(root / "copy-3-3")) << "younger than 600 s";
  EXPECT_FALSE(fs::exists(root / "stray.tmp"));
  // Nothing on the clipboard: nothing is protected.
  clip.html.reset();
  ASSERT_TRUE(cb::rich_clipboard_cleanup_once(clip, root).ok());
  EXPECT_FALSE(fs::exists(root / "copy-1-1"));
  // A clipboard that cannot be read removes nothing.
  fs::create_directories(root / "copy-4-4");
  fs::last_write_time(root / "copy-4-4", old);
  clip.busy = true;
  EXPECT_EQ(cb::rich_clipboard_cleanup_once(clip, root).error(), "RICH_CLIPBOARD_BUSY");
  EXPECT_TRUE(fs::exists(root / "copy-4-4"));
}

TEST(RichClipboardCommand, TheHeadlessClipboardAnswersItsCode) {
  commands::clear_bindings();
  ASSERT_TRUE(commands::bind_all().ok());
  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler);
  b.manage(platform::Clipboard::kManagedKind, platform::make_headless_clipboard());
  platform::fake::FakeShell shell(std::move(b));
  ASSERT_TRUE(shell.create_window({"main", "Vornix", "/", 800, 600, false, true}).ok());
  const std::string args = R"({"expectedMarker":"m-1","expectedImageCount":1})";
  auto r = shell.call("normalize_rich_clipboard_images", args, std::string("main"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(nlohmann::json::parse(r.json), "RICH_CLIPBOARD_HTML_FORMAT_UNAVAILABLE");
  r = shell.call("normalize_rich_clipboard_images", args, std::string("gone"));
  EXPECT_EQ(nlohmann::json::parse(r.json), "RICH_CLIPBOARD_WINDOW_HANDLE_FAILED: no window gone");
}

}  // namespace
