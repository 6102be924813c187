// The browser's way into the bridge: launch codes, the session cookie, the embedded front end
// with its policy, local files and the folder listing, and the main window's plugin grants.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_context/assets.h"
#include "app_context/context.h"
#include "platform/bridge.h"
#include "platform/fake/fake_opener.h"
#include "platform/file_scope.h"
#include "platform/headless_shell.h"
#include "support/clock.h"
#include "support/log.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;
using namespace tessaro_lib::platform;

namespace {

// The blanks and line breaks matter: a browser hashes the text between the script tags byte for
// byte, so page and hash are made from this one constant.
constexpr const char* kInline = "\n      window.x = 1;\n    ";
const std::string kPage = std::string("<!doctype html><html><body><script>") + kInline + "</script></body></html>";
const std::string kScript = "console.log('a')";

// Goes in with the buffer's capacity in n and comes out with the bytes written, to which the
// string is then cut.
std::string brotli(const std::string& s) {
  std::string out(BrotliEncoderMaxCompressedSize(s.size()) + 16, '\0');
  size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                        reinterpret_cast<const uint8_t*>(s.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// Builds a source expression for script-src. The 32 bytes of the digest become 44 Base64
// characters plus a closing zero byte, which fits the 64; the single quotes are part of the
// policy's syntax.
std::string csp_hash(const std::string& s) {
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, d, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// A two-file front end, compressed the way the program's table is.
struct Table {
  // Holds both compressed streams end to end. The members below keep bare pointers into this
  // string and the hash strings, so a Table must stay where it was built: a copy would still point
  // into the first one.
  std::string blob;
  std::vector<app_context::AssetEntry> entries;
  std::string script_hash = csp_hash(kScript), inline_hash = csp_hash(kInline);
  std::vector<const char*> scripts;
  std::vector<app_context::InlineHash> inlines;
  app_context::EmbeddedAssets assets;
  Table() {
    const std::string a = brotli(kScript), b = brotli(kPage);
    blob = a + b;
    // Each entry gives path, offset, stored size and original size. The script starts at 0, and
    // the page starts where the script's stream ends.
    entries = {{"/assets/a.js", 0, a.size(), kScript.size()}, {"/index.html", a.size(), b.size(), kPage.size()}};
    scripts = {script_hash.c_str()};
    inlines = {{"/index.html", inline_hash.c_str()}};
    // Comes last, because the blob and both lists must be complete before pointers to them are
    // taken.
    assets = {entries, reinterpret_cast<const unsigned char*>(blob.data()), scripts, inlines};
  }
};

// Gathers the log messages so a test can search them. The shell's threads may write while a test
// reads, so readers take mu as well.
struct CaptureSink : support::log::Sink {
  std::mutex mu;
  std::string all;
  void write(const support::log::Record& r) override {
    std::lock_guard lk(mu);
    all += std::string(r.message) + "\n";
  }
};

// Runs a real headless shell on a thread of its own and talks to it over HTTP on the loopback
// address. The table has to outlive the shell, whose context refers to its assets.
struct FrontEnd : ::testing::Test {
  Table table;
  fs::path root;
  std::unique_ptr<Shell> shell;
  std::thread loop;
  bridge::Info info;
  std::string origin;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();

  void SetUp() override {
    // Installed before the shell is built, so messages from its start are captured too.
    support::log::install("info", {sink});
    root = fs::canonical(fs::temp_directory_path()) / ("vx_front_end_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    ShellBuilder b;
    // The managed folder of these tests is root/lib.
    FileScopeSources scope;
    // The path is captured by value. The folder itself is made by the test that needs it.
    scope.managed_folders = [lib = (root / "lib").string()]() -> support::Result<std::vector<std::string>> {
      return std::vector<std::string>{lib};
    };
    b.manage(FileScope::kManagedKind, std::make_shared<FileScope>(std::move(scope)));
    // Answers with the label of the calling window, or "none", so a test can see whom the bridge
    // took the caller for.
    b.invoke_handler([](Invocation& inv) {
      inv.respond(true, json_quote(inv.window.value_or("none")));
      return true;
    });
    // Echoes the part after the bar: "plugin:window|show" answers "ran show".
    b.plugin("window", [](Invocation& inv) {
      inv.respond(true, json_quote("ran " + inv.command));
      return true;
    });
    auto built = build_headless_shell(std::move(b), app_context::build_application_context(&table.assets), root, {});
    ASSERT_TRUE(built.ok()) << built.error();
    shell = std::move(built->shell);
    // The loop blocks until stop_loop, so it needs its own thread.
    loop = std::thread([this] { shell->run({}); });
    // The port and credentials are read from the runtime folder without waiting for the loop, so
    // building the shell must already have put them there.
    info = *bridge::read_info(root);
    origin = "http://127.0.0.1:" + std::to_string(info.port);
  }
  void TearDown() override {
    // The order matters: the loop still uses the shell until it is joined, and the log and folder
    // must last until the shell is gone.
    shell->stop_loop(0);
    loop.join();
    shell.reset();
    support::log::uninstall();
    fs::remove_all(root);
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", info.port); }
  // The code is the last segment of the address.
  std::string code_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }
  // A session cookie from a fresh launch code.
  std::string session() {
    // Each call spends a new code and so opens another session. The result is the "name=value"
    // part before the first semicolon, which is what a Cookie header carries; the attributes stay
    // behind.
    auto url = bridge::launch_url(info);
    EXPECT_TRUE(url.ok()) << url.error();
    auto r = client().Get(("/launch/" + code_of(*url)).c_str());
    const std::string set = r->get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
};

}  // namespace

TEST_F(FrontEnd, LaunchCodeOpensOneSessionAndIsNeverLogged) {
  auto url = bridge::launch_url(info);
  ASSERT_TRUE(url.ok()) << url.error();
  // rfind with position 0 tests for a prefix.
  ASSERT_EQ(url->rfind(origin + "/launch/", 0), 0u) << *url;
  const std::string code = code_of(*url);
  auto cli = client();
  // The client does not follow redirects unless told to, so the 302 and its cookie can be seen
  // here.
  auto first = cli.Get(("/launch/" + code).c_str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->get_header_value("Location"), "/");
  const std::string cookie = first->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie.rfind(std::string(bridge::kSessionCookie) + "=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cli.Get(("/launch/" + code).c_str())->status, 403) << "a code is good once";
  // A code of plausible length that was not issued is refused like a used one.
  EXPECT_EQ(cli.Get(("/launch/" + std::string(64, 'a')).c_str())->status, 403);
  EXPECT_NE(code_of(*bridge::launch_url(info)), code) << "every request mints a new code";
  EXPECT_EQ(cli.Get(("/launch/" + code).c_str(), {{"Host", "evil.example"}})->status, 403);
  // The log so far includes both the use of the code and its refusals; neither may show it.
  std::lock_guard lk(sink->mu);
  EXPECT_EQ(sink->all.find(code), std::string::npos) << sink->all;
}

TEST(LaunchCodes, AreGoodOnceAndOnlyWithinTheirLifetime) {
  // The test moves this clock itself, so expiry is checked to the millisecond without waiting.
  auto clock = std::make_shared<support::ManualClock>();
  bridge::LaunchCodes codes(clock);
  codes.add("fresh");
  codes.add("late");
  EXPECT_FALSE(codes.redeem("unknown"));
  EXPECT_TRUE(codes.redeem("fresh"));
  EXPECT_FALSE(codes.redeem("fresh")) << "used";
  // "late" is added at 0 and "young" one millisecond before the lifetime ends. After the last step
  // "late" is exactly one lifetime old and refused, while "young" is 1 ms old and accepted: the
  // limit itself is already too late.
  clock->advance(bridge::kLaunchCodeLifetime - std::chrono::milliseconds(1));
  codes.add("young");
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(codes.redeem("late")) << "expired at its lifetime";
  EXPECT_TRUE(codes.redeem("young"));
  EXPECT_FALSE(codes.redeem(""));
}

TEST_F(FrontEnd, CookieRequestsAreCheckedLikeTokenRequests) {
  const std::string cookie = session();
  auto cli = client();
  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    int status;
  };
  // A cookie is enough for a GET, but a POST also needs the bridge's own Origin, and a foreign
  // Host is refused even with a valid cookie. The last two stay closed to a browser session even
  // when cookie and Origin are right.
  const std::vector<Case> cases = {
      {"no cookie", "GET", "/index.html", {}, 403},
      {"unknown session", "GET", "/index.html", {{"Cookie", "vornix_session=" + std::string(64, 'f')}}, 403},
      {"cookie", "GET", "/index.html", {{"Cookie", cookie}}, 200},
      {"cookie among others", "GET", "/", {{"Cookie", "a=b; " + cookie}}, 200},
      {"invoke with own Origin", "POST", "/invoke/x", {{"Cookie", cookie}, {"Origin", origin}}, 200},
      {"invoke without Origin", "POST", "/invoke/x", {{"Cookie", cookie}}, 403},
      {"invoke from a foreign Origin", "POST", "/invoke/x", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403},
      {"foreign Host", "GET", "/", {{"Cookie", cookie}, {"Host", "evil.example"}}, 403},
      {"second launch", "POST", "/second-launch", {{"Cookie", cookie}, {"Origin", origin}}, 403},
      {"launch codes", "POST", "/launch-code", {{"Cookie", cookie}, {"Origin", origin}}, 403},
  };
  for (const auto& c : cases) {
    auto r = c.method == "GET" ? cli.Get(c.path.c_str(), c.headers)
                               : cli.Post(c.path.c_str(), c.headers, "{}", "application/json");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 403) {
      // The body is a JSON string, so the expected text begins with its quote.
      EXPECT_EQ(r->body.rfind("\"forbidden: ", 0), 0u) << c.what << ": " << r->body;
    }
  }
  // The browser's calls are the main window's; the token holder's are no window's.
  auto browser = cli.Post("/invoke/x", {{"Cookie", cookie}, {"Origin", origin}}, "{}", "application/json");
  EXPECT_EQ(browser->body, "\"main\"");
  EXPECT_EQ(bridge::post(info, "/invoke/x", "{}")->body, "\"none\"");
}

TEST_F(FrontEnd, ServesTheEmbeddedFilesWithTheEntryPageFallbackAndItsPolicy) {
  const httplib::Headers h = {{"Cookie", session()}};
  auto cli = client();
  // A path without an embedded file gets the entry page, so the front end's own routes survive a
  // reload. In the last one %69 is the letter i, so the path is decoded before the look-up.
  for (const char* p : {"/", "/index.html", "/index.html/", "/settings", "/deep/path/", "/%69ndex.html"}) {
    auto r = cli.Get(p, h);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->status, 200) << p;
    EXPECT_EQ(r->body, kPage) << p;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html") << p;
  }
  auto js = cli.Get("/assets/a.js", h);
  EXPECT_EQ(js->body, kScript);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript");
  // The policy goes with the page and not with the script.
  EXPECT_FALSE(js->has_header("Content-Security-Policy"));

  const std::string policy = cli.Get("/", h)->get_header_value("Content-Security-Policy");
  const std::string literal(app_context::kContentSecurityPolicy);
  const size_t script_src = policy.find("script-src 'self' 'unsafe-eval' blob: 'nonce-");
  ASSERT_NE(script_src, std::string::npos) << policy;
  // Cuts out script-src up to its semicolon, so the hashes must stand in that directive and not
  // just somewhere in the policy.
  const std::string directive = policy.substr(script_src, policy.find(';', script_src) - script_src);
  EXPECT_NE(directive.find(table.script_hash), std::string::npos) << directive;
  EXPECT_NE(directive.find(table.inline_hash), std::string::npos) << directive;
  // With a nonce in style-src, browsers ignore 'unsafe-inline', and inline styles would stop
  // working.
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << "styles get no nonce: " << policy;
  // The first and last match are at the same place, so there is one nonce in the whole policy.
  EXPECT_EQ(policy.find("'nonce-"), policy.rfind("'nonce-")) << "one nonce, in script-src only";
  EXPECT_NE(cli.Get("/", h)->get_header_value("Content-Security-Policy"), policy) << "a fresh nonce per page";
  // Everything but script-src is the configured literal.
  std::string rest = policy;
  // Removes what follows "blob:" up to the end of the directive, that is the nonce and the hashes.
  // What is left must equal the configured text.
  rest.erase(script_src + std::string("script-src 'self' 'unsafe-eval' blob:").size(),
             directive.size() - std::string("script-src 'self' 'unsafe-eval' blob:").size());
  EXPECT_EQ(rest, literal);
}

TEST_F(FrontEnd, SendsTheStoredBrotliStreamToABrowserThatTakesBrotli) {
  auto cli = client();
  // Otherwise the client would unpack the body, and the stored bytes could not be compared.
  cli.set_decompress(false);
  // The script is the first entry and starts at offset 0, so its stored size alone marks its
  // stream.
  const std::string stored = table.blob.substr(0, table.entries[0].stored);
  auto br = cli.Get("/assets/a.js", {{"Cookie", session()}, {"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(br);
  EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(br->body, stored) << "the table's own stream, not compressed again";
  EXPECT_EQ(br->get_header_value("Content-Type"), "text/javascript");
  // Tells caches that the answer depends on the request header, so a packed body is not given to a
  // client that cannot read it.
  EXPECT_EQ(br->get_header_value("Vary"), "Accept-Encoding");
  auto page = cli.Get("/", {{"Cookie", session()}, {"Accept-Encoding", "br"}});
  EXPECT_EQ(page->get_header_value("Content-Encoding"), "br");
  EXPECT_FALSE(page->get_header_value("Content-Security-Policy").empty()) << "the page keeps its policy";
  // A client that takes no compression gets the script unpacked by the server, with no encoding
  // named.
  auto plain = cli.Get("/assets/a.js", {{"Cookie", session()}, {"Accept-Encoding", "identity"}});
  EXPECT_EQ(plain->body, kScript);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
}

TEST_F(FrontEnd, ReadsLocalFilesAndListsFoldersWithoutFollowingLinks) {
  const httplib::Headers h = {{"Cookie", session()}};
  auto cli = client();
  const fs::path lib = root / "lib";
  fs::create_directories(lib / "b-dir");
  fs::create_directories(lib / "a-dir");
  fs::create_directories(lib / ".hidden");
  // Names of an old archive, not UTF-8: left out, not a failed listing.
  fs::create_directories(lib / "caf\xe9");
  fs::create_directories(lib / "\xbe\xc9\xd5\xd5\xc6\xac");
  std::ofstream(lib / "file.txt") << "hello <b>";
  // A link to a folder that is itself listed: it must be left out because it is a link, not
  // because of where it leads.
  fs::create_directory_symlink(lib / "a-dir", lib / "link-dir");

  auto file = cli.Get(("/local-file?path=" + bridge::encode_path_segment((lib / "file.txt").string())).c_str(), h);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "hello <b>");
  // The file may contain markup, as this one does. Opened directly, the sandbox lets no script run
  // and the policy loads nothing.
  EXPECT_EQ(file->get_header_value("Content-Security-Policy"), "sandbox; default-src 'none'");
  // The folder and the missing file below lie in the managed folder, so the scope admits them and
  // the read itself answers 404. Text that is no valid path gives 400, and a path outside gives
  // 403.
  EXPECT_EQ(cli.Get(("/local-file?path=" + lib.string()).c_str(), h)->status, 404) << "a folder is no file";
  EXPECT_EQ(cli.Get(("/local-file?path=" + (lib / "gone.txt").string()).c_str(), h)->status, 404);
  EXPECT_EQ(cli.Get("/local-file?path=relative.txt", h)->status, 400);
  // Only what the file scope admits is read: the answer names the refusal, not the file.
  std::ofstream(root / "secret.txt") << "not for the page";
  // Lies in the managed folder but leads out of it, so the place of the link must not decide.
  fs::create_symlink(root / "secret.txt", lib / "link-out.txt");
  for (const std::string& p : {std::string("/etc/passwd"), (root / "secret.txt").string(), (lib / "link-out.txt").string(),
                               (lib / ".." / "secret.txt").string()}) {
    auto r = cli.Get(("/local-file?path=" + bridge::encode_path_segment(p)).c_str(), h);
    EXPECT_EQ(r->status, 403) << p;
    EXPECT_EQ(r->body, "\"PATH_OUTSIDE_MANAGED_FOLDERS\"") << p;
  }
  // The length 4 keeps the zero byte between a and b, which then travels as an encoded byte.
  auto nul = cli.Get(("/local-file?path=" + bridge::encode_path_segment(lib.string() + std::string("/a\0b", 4))).c_str(), h);
  EXPECT_EQ(nul->status, 400);
  EXPECT_EQ(nul->body, "\"INVALID_PATH|reason=nul\"");
  // Encoding turns the percent sign into %25, so after the server's one decoding the text still
  // holds "%2F" and is refused for it.
  auto encoded = cli.Get(("/local-file?path=" + bridge::encode_path_segment(lib.string() + "/..%2Fsecret.txt")).c_str(), h);
  EXPECT_EQ(encoded->body, "\"INVALID_PATH|reason=encoded_separator\"");
  EXPECT_EQ(cli.Get(("/local-file?path=" + (lib / "file.txt").string()).c_str())->status, 403) << "no cookie";

  auto list = cli.Get(("/fs/list?path=" + bridge::encode_path_segment(lib.string())).c_str(), h);
  ASSERT_EQ(list->status, 200) << list->body;
  auto j = nlohmann::json::parse(list->body);
  EXPECT_EQ(j["path"], lib.string());
  // The parent is named although it lies outside the managed folder: browsing is not bound to the
  // file scope.
  EXPECT_EQ(j["parent"], root.string());
  std::vector<std::string> names;
  for (auto& d : j["dirs"]) names.push_back(d["name"]);
  // The order is by name, not by creation, as b-dir was made first. The indexes below rely on it.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a-dir", "b-dir"})) << "no files, no symlinks";
  EXPECT_EQ(j["dirs"][0]["hidden"], true);
  EXPECT_EQ(j["dirs"][1]["path"], (lib / "a-dir").string());
  // Naming the link directly does not open it either.
  EXPECT_EQ(cli.Get(("/fs/list?path=" + (lib / "link-dir").string()).c_str(), h)->status, 404);
  EXPECT_EQ(cli.Get(("/fs/list?path=" + (lib / "missing").string()).c_str(), h)->status, 404);
  EXPECT_EQ(cli.Get("/fs/list?path=~", h)->status, 400);
  // The chooser browses outside the managed folders too, by folder names alone.
  auto top = nlohmann::json::parse(cli.Get("/fs/list?path=/", h)->body);
  // symlink_status looks at the entry itself, so a link to a folder, as /bin is on many systems,
  // would fail here if it were listed.
  for (auto& d : top["dirs"]) EXPECT_TRUE(fs::is_directory(fs::symlink_status(d["path"].get<std::string>()))) << d;
  // A listing outside the managed folders gives away folder names and nothing more, such as sizes
  // or files.
  for (auto& [key, value] : top["dirs"][0].items()) EXPECT_TRUE(key == "name" || key == "path" || key == "hidden") << key;
  // The root has no folder above it, so the chooser gets null and can stop there.
  EXPECT_EQ(nlohmann::json::parse(cli.Get("/fs/list?path=/", h)->body)["parent"], nullptr);
}

TEST_F(FrontEnd, MainWindowCallsOnlyItsGrantedPluginCommands) {
  // The calls below are POSTs, so the cookie needs the Origin beside it.
  const httplib::Headers h = {{"Cookie", session()}, {"Origin", origin}};
  auto cli = client();
  // The names hold a colon and a bar, which have to be encoded to form one path segment.
  auto call = [&](const std::string& name) {
    return cli.Post(("/invoke/" + bridge::encode_path_segment(name)).c_str(), h, "{}", "application/json");
  };
  for (const char* granted : {"plugin:window|show", "plugin:window|set_focus", "plugin:window|set_title"}) {
    auto r = call(granted);
    EXPECT_EQ(r->status, 200) << granted;
  }
  // The window plugin is registered and would answer minimize, so its refusal comes from the grant
  // table. The other two plugins are not registered here, yet they get the same answer.
  for (const char* refused : {"plugin:window|minimize", "plugin:window|maximize", "plugin:window|close",
                              "plugin:fs|write_file", "plugin:global-shortcut|register"}) {
    auto r = call(refused);
    EXPECT_EQ(r->status, 422) << refused;
    EXPECT_EQ(r->body, json_quote(std::string("Command ") + refused + " not allowed by ACL")) << refused;
  }
  // The token holder is no window: the table does not govern it.
  EXPECT_EQ(bridge::post(info, "/invoke/" + bridge::encode_path_segment("plugin:window|minimize"), "{}")->body,
            "\"ran minimize\"");
  // Pins the size of the table, so a grant added or removed has to be confirmed here.
  EXPECT_EQ(app_context::main_window_plugin_commands().size(), 111u);
}

// Showing "main" on a desktop with no page connected hands a fresh, working address to the
// system opener, once while that browser starts; without a display, or with a page, nothing opens.
TEST_F(FrontEnd, ShowingMainOpensNoBrowserWithoutADisplayOrWithAPage) {
  // Records the targets it is given, so no browser starts.
  auto opener = std::make_shared<fake::FakeOpener>();
  shell->manage_service<Opener>(opener);
  ASSERT_TRUE(shell->create_window(WindowSpec{"main", "Vornix", "index.html"}).ok());
  const char* had = std::getenv("DISPLAY");
  // Copied at once, because setenv and unsetenv may invalidate the pointer from getenv. Afterwards
  // had only tells whether the variable was set.
  const std::string saved = had ? had : "";
  auto restore = [&] { had ? ::setenv("DISPLAY", saved.c_str(), 1) : ::unsetenv("DISPLAY"); };
  // Waits up to 200 times 10 ms for n targets and returns what is there. Where nothing should open
  // it runs the full 2 seconds, which gives a late opening time to show.
  auto wait_opened = [&](std::size_t n) {
    for (int i = 0; i < 200 && opener->opened_targets().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return opener->opened_targets();
  };

  ::unsetenv("DISPLAY");
  shell->show_window("main");
  EXPECT_TRUE(wait_opened(1).empty()) << "no display, no browser";

  // A connected page keeps the browser closed.
  ::setenv("DISPLAY", ":99", 1);
  // Shared between the page's thread and the test, hence atomic.
  std::atomic<bool> connected{false}, release{false};
  std::thread page([&] {
    auto cli = client();
    // The callback runs when the first bytes of the event stream arrive, so the connection is then
    // known to stand. It holds there until release, and returning false ends the request.
    cli.Get("/events", {{"Cookie", session()}}, [&](const char*, size_t) {
      connected = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    });
  });
  // Without this wait the window could be shown before the page is connected, and a browser would
  // rightly open.
  for (int i = 0; i < 500 && !connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(connected);
  shell->show_window("main");
  EXPECT_TRUE(wait_opened(1).empty()) << "a page is connected";
  // Has to come before join, since the page's thread waits for it.
  release = true;
  page.join();
  restore();
}

TEST_F(FrontEnd, ShowingMainOnADesktopOpensOneWorkingAddress) {
  auto opener = std::make_shared<fake::FakeOpener>();
  shell->manage_service<Opener>(opener);
  ASSERT_TRUE(shell->create_window(WindowSpec{"main", "Vornix", "index.html"}).ok());
  const char* had = std::getenv("DISPLAY");
  const std::string saved = had ? had : "";
  ::setenv("DISPLAY", ":99", 1);
  shell->show_window("main");
  std::vector<std::string> opened;
  // The address arrives some time after show_window returns, so the loop fetches the list again
  // until it is filled or 2 seconds have passed.
  for (int i = 0; i < 200 && (opened = opener->opened_targets()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // No page has connected yet, so this second call must see that a browser is already on its way.
  // The pause gives a wrong second opening time to appear.
  shell->show_window("main");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Restored before the assertions, which can leave the test early and would otherwise pass the
  // changed display on to later tests.
  had ? ::setenv("DISPLAY", saved.c_str(), 1) : ::unsetenv("DISPLAY");
  ASSERT_EQ(opener->opened_targets().size(), 1u) << "one browser while it starts";
  ASSERT_EQ(opened[0].rfind(origin + "/launch/", 0), 0u) << opened[0];
  // Uses the address as the browser would: its code must still be unspent and open a session.
  auto r = client().Get(("/launch/" + code_of(opened[0])).c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  // The code also passes through the opener on this way, and must stay out of the log there too.
  std::lock_guard lk(sink->mu);
  EXPECT_EQ(sink->all.find(code_of(opened[0])), std::string::npos) << sink->all;
}
