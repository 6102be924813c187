/*
 * Runs a headless shell in the test process and talks to it as outside clients would, over its
 * HTTP bridge on loopback. The fixture builds the shell in a fresh temporary directory, runs its
 * loop on a second thread and reads the port and token back from the info file; the tests then
 * send requests with them. Results are checked on three sides: the HTTP answers, the log lines
 * caught by a shared sink, and the arguments handed over by second launches. Teardown keeps an
 * order: stop the loop, join its thread, destroy the shell, and only then drop the log and the
 * directory. The last test uses no fixture and plays the dying instance itself by holding the
 * lock.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/bridge.h"
#include "platform/headless_shell.h"
#include "support/log.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;
using namespace tessaro_lib::platform;

namespace {

// Keeps a copy of each logged message for the tests to search. The shell's threads may log while a
// test is counting, so both methods take the mutex.
struct CaptureSink : support::log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(const support::log::Record& r) override {
    std::lock_guard lk(mu);
    lines.emplace_back(r.message);
  }
  size_t count(const std::string& needle) {
    std::lock_guard lk(mu);
    size_t n = 0;
    // The comparison adds 0 or 1, so this counts lines that contain the needle, not how often it
    // occurs: a line holding it twice still adds one.
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

struct Bridge : ::testing::Test {
  fs::path root;
  std::unique_ptr<Shell> shell;
  std::thread loop;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  // Guards second_launches, which the single-instance handler fills while the test thread polls
  // it.
  std::mutex seen_mu;
  std::vector<std::vector<std::string>> second_launches;
  bridge::Info info;

  // A failed ASSERT here returns early; gtest then skips the test body but still calls TearDown,
  // which is why TearDown checks the shell and the thread before using them.
  void SetUp() override {
    support::log::install("info", {sink});
    // The process id keeps test binaries running side by side apart. Tests within one process
    // reuse the same path, so leftovers are removed before the directory is made.
    root = fs::temp_directory_path() / ("vx_bridge_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    auto built = build_headless_shell(builder(), make_context(), root, {});
    ASSERT_TRUE(built.ok()) << built.error();
    ASSERT_FALSE(built->forwarded);
    shell = std::move(built->shell);
    // run() blocks until stop_loop, so it gets its own thread. The info file is read right after
    // without a retry: it has to exist once build_headless_shell has returned, not only when the
    // loop turns.
    loop = std::thread([this] { shell->run({}); });
    auto i = bridge::read_info(root);
    ASSERT_TRUE(i.ok()) << i.error();
    info = *i;
  }
  // The loop thread uses the shell, so it is joined before the shell is destroyed; a still
  // joinable std::thread would also end the process in its destructor. A test that already shut
  // down leaves a null shell and a joined thread, and both checks then skip.
  void TearDown() override {
    if (shell) shell->stop_loop(0);
    if (loop.joinable()) loop.join();
    shell.reset();
    support::log::uninstall();
    fs::remove_all(root);
  }
  virtual ShellContext make_context() { return ShellContext{}; }
  virtual ShellBuilder builder() {
    ShellBuilder b;
    b.invoke_handler([](Invocation& inv) {
       // Returning false leaves the command unclaimed, which the client sees as a 422 answer
       // saying the command was not found.
       if (inv.command != "echo_command") return false;
       // A JSON body is echoed as it came, since it is already a valid JSON answer. Other bytes
       // are wrapped into a JSON string: RAW comes back as "bytes:RAW" with the quotes.
       inv.respond(true, inv.body_kind == Invocation::BodyKind::Json ? inv.body : json_quote("bytes:" + inv.body));
       return true;
     }).single_instance([this](const std::vector<std::string>& args, const std::string&) {
      std::lock_guard lk(seen_mu);
      second_launches.push_back(args);
    });
    return b;
  }
  // Sends exactly the headers it is given and adds no token, unlike the calls through
  // bridge::post, so a test can leave the token out or forge the other headers.
  httplib::Result raw_post(const httplib::Headers& headers, const std::string& path = "/invoke/echo_command") {
    httplib::Client cli("127.0.0.1", info.port);
    return cli.Post(path.c_str(), headers, "{\"a\":1}", "application/json");
  }
};

}  // namespace

TEST_F(Bridge, InfoFileIsPrivate) {
  struct stat st {};
  ASSERT_EQ(::stat((root / bridge::kInfoFile).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(info.token.size(), 64u);
  EXPECT_GT(info.port, 0);
}

TEST_F(Bridge, InvokesCommandsWithTheToken) {
  auto r = bridge::post(info, "/invoke/echo_command", R"({"x":[1,2]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"x":[1,2]})");
  auto bytes = bridge::post(info, "/invoke/echo_command", "RAW", "application/octet-stream");
  EXPECT_EQ(bytes->body, "\"bytes:RAW\"");
  // The space has to be encoded to fit in a request path; the error text shows the name decoded
  // again.
  auto missing = bridge::post(info, "/invoke/" + bridge::encode_path_segment("no such"), "{}");
  EXPECT_EQ(missing->status, 422);
  EXPECT_EQ(missing->body, "\"Command no such not found\"");
}

// A browser accepts Brotli; the answers still go out uncompressed (compressing a large answer at
// the library's quality took most of a second on loopback).
TEST_F(Bridge, AnswersGoOutUncompressedToABrowser) {
  // Builds [0,1,...,19999], which is 88890 digits, 19999 commas and 2 brackets: 108891 bytes,
  // large enough to be worth compressing.
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += (i ? "," : "") + std::to_string(i);
  big += "]";
  httplib::Client cli("127.0.0.1", info.port);
  // With decoding on, the client would unpack a compressed answer and the body check below would
  // pass anyway.
  cli.set_decompress(false);
  auto r = cli.Post("/invoke/echo_command", {{bridge::kTokenHeader, info.token}, {"Accept-Encoding", "gzip, deflate, br"}}, big,
                    "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("Content-Encoding")) << r->get_header_value("Content-Encoding");
  EXPECT_EQ(r->body, big);
  // rfind with position 0 is a prefix test, so a charset after the type is accepted.
  EXPECT_EQ(r->get_header_value("Content-Type").rfind("application/json", 0), 0u);
}

// A front end keeps one connection for its calls: every call on it is answered on it, without
// the connection being closed after a few of them.
TEST_F(Bridge, OneKeptAliveConnectionCarriesManyCalls) {
  // A raw socket cannot reconnect behind the test's back as an HTTP client library may, so a
  // connection closed by the server shows up as a failure.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(info.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // After five seconds without data recv returns -1 and the assertion in the loop fails, instead
  // of the test hanging.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Holds received bytes that are not consumed yet. One recv may bring part of an answer, so the
  // loop reads on until the blank line and the whole body are there.
  std::string pending;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const std::string body = "{\"call\":" + std::to_string(i) + "}";
    const std::string request = "POST /invoke/echo_command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(info.port) +
                                "\r\n" + bridge::kTokenHeader + ": " + info.token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would kill the test process.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The answer: headers, then exactly the echoed body.
    while (pending.find("\r\n\r\n") == std::string::npos || pending.size() < pending.find("\r\n\r\n") + 4 + body.size()) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "the connection closed";
      pending.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t end = pending.find("\r\n\r\n");
    const std::string head = pending.substr(0, end);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
    EXPECT_EQ(pending.substr(end + 4, body.size()), body);
    // Drops just this answer. If it stayed, the next round would find the old head at once and
    // compare the old body.
    pending.erase(0, end + 4 + body.size());
  }
  ::close(fd);
}

TEST_F(Bridge, RefusesForeignRequestsAndLogsThem) {
  const std::string port = std::to_string(info.port);
  struct Case {
    httplib::Headers headers;
    const char* reason;
  };
  // The last three cases carry the right token, so their refusal has to come from the Host or
  // Origin check. Browsers send the Origin "null" for pages without an origin of their own, such
  // as sandboxed frames.
  const std::vector<Case> cases = {
      {{}, "missing token"},
      {{{bridge::kTokenHeader, std::string(64, '0')}}, "wrong token"},
      {{{bridge::kTokenHeader, info.token}, {"Host", "evil.example:" + port}}, "foreign Host header"},
      {{{bridge::kTokenHeader, info.token}, {"Origin", "http://evil.example"}}, "foreign Origin header"},
      {{{bridge::kTokenHeader, info.token}, {"Origin", "null"}}, "foreign Origin header"},
  };
  for (const auto& c : cases) {
    const std::string line = std::string("[BRIDGE] Refused request POST /invoke/echo_command from 127.0.0.1: ") + c.reason;
    // Two cases share the reason "foreign Origin header", so the count is compared with its value
    // before the request, not with 1.
    const size_t before = sink->count(line);
    auto r = raw_post(c.headers);
    ASSERT_TRUE(r) << c.reason;
    EXPECT_EQ(r->status, 403) << c.reason;
    EXPECT_EQ(sink->count(line), before + 1) << c.reason;
  }
  auto ok = raw_post({{bridge::kTokenHeader, info.token}, {"Origin", "http://127.0.0.1:" + port}});
  EXPECT_EQ(ok->status, 200) << "the bridge's own origin passes";
  EXPECT_EQ(sink->count(info.token), 0u) << "the token is never logged";
  httplib::Client cli("127.0.0.1", info.port);
  EXPECT_EQ(cli.Get("/events")->status, 403) << "the event stream needs the token too";
}

TEST_F(Bridge, RefusesOversizedBodiesAndGoesOnServing) {
  const std::string cap_error = "\"REQUEST_TOO_LARGE|limit=" + std::to_string(bridge::kMaxRequestBody) + "\"";
  const std::string line = "[BRIDGE] Refused request POST /invoke/echo_command from 127.0.0.1: body over";
  // The cap is inclusive: a body of exactly kMaxRequestBody bytes is served, and one byte more
  // below gets 413.
  auto at_cap = bridge::post(info, "/invoke/echo_command", std::string(bridge::kMaxRequestBody, 'x'),
                             "application/octet-stream");
  ASSERT_TRUE(at_cap.ok()) << at_cap.error();
  EXPECT_EQ(at_cap->status, 200);
  EXPECT_EQ(at_cap->body.size(), bridge::kMaxRequestBody + 8);  // "bytes:" in quotes

  auto over = bridge::post(info, "/invoke/echo_command", std::string(bridge::kMaxRequestBody + 1, '{'));
  ASSERT_TRUE(over.ok()) << over.error();
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, cap_error);
  EXPECT_EQ(sink->count(line), 1u);

  // A body without a length up front (chunked) could not be capped: it is refused before it is read.
  const std::string length_error = "\"REQUEST_LENGTH_REQUIRED|limit=" + std::to_string(bridge::kMaxRequestBody) + "\"";
  const std::string chunked_line =
      "[BRIDGE] Refused request POST /invoke/echo_command from 127.0.0.1: body without Content-Length";
  auto stream = [&](size_t total) {
    httplib::Client cli("127.0.0.1", info.port);
    size_t sent = 0;
    // A content provider without a length makes httplib send the body chunked, with no
    // Content-Length. Blocks are at most 1 MiB, so 3000 bytes go out as one block and the next
    // call ends the body.
    return cli.Post(
        "/invoke/echo_command", {{bridge::kTokenHeader, info.token}},
        [&, total](size_t, httplib::DataSink& sink) {
          if (sent >= total) {
            sink.done();
            return true;
          }
          const std::string block(std::min<size_t>(1 << 20, total - sent), 'y');
          sent += block.size();
          return sink.write(block.data(), block.size());
        },
        "application/json");
  };
  // The answer comes before the body is read, so the client may still be writing when the
  // connection closes: it sees either the refusal or a broken write, never a served call.
  for (size_t total : {size_t{3000}, bridge::kMaxRequestBody + (4u << 20)}) {
    auto r = stream(total);
    if (r) {
      EXPECT_EQ(r->status, 411) << total;
      EXPECT_EQ(r->body, length_error) << total;
    }
  }
  // Both chunked requests were refused and logged, whatever the client got to see. The oversize
  // count below stays at 1, so they were turned away for the absent length and not for their size.
  EXPECT_EQ(sink->count(chunked_line), 2u);
  EXPECT_EQ(sink->count(line), 1u);

  auto after = bridge::post(info, "/invoke/echo_command", R"({"still":"serving"})");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, R"({"still":"serving"})");
}

TEST_F(Bridge, StreamsEventsToConnectedClients) {
  // The client thread signals through these two flags. The received text has no lock, so the test
  // reads it only after the join.
  std::atomic<bool> connected{false}, got{false};
  std::string received;
  std::thread client([&] {
    httplib::Client cli("127.0.0.1", info.port);
    cli.set_read_timeout(5, 0);
    cli.Get("/events", {{bridge::kTokenHeader, info.token}}, [&](const char* data, size_t n) {
      received.append(data, n);
      connected = true;
      // A read may end in the middle of an event, so the search runs over all text so far.
      // Returning false then cancels the endless GET and lets the thread finish.
      if (received.find("data: {\"n\":1}\n\n") != std::string::npos) {
        got = true;
        return false;
      }
      return true;
    });
  });
  // Waits up to 2 seconds (200 times 10 ms) for the first bytes of the stream, so that the event
  // is emitted only once the client is listening.
  for (int i = 0; i < 200 && !connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(connected.load());
  ASSERT_TRUE(shell->emit("fts-progress", R"({"n":1})").ok());
  client.join();
  EXPECT_TRUE(got.load());
  EXPECT_NE(received.find("event: fts-progress\ndata: {\"n\":1}\n\n"), std::string::npos);
}

TEST_F(Bridge, SecondLaunchIsForwarded) {
  // An argument that is not UTF-8 (a Latin-1 name) goes as its lossy text, not as a crash.
  auto second = build_headless_shell(ShellBuilder{}, ShellContext{}, root, {"--hidden", "x", "caf\xe9"});
  ASSERT_TRUE(second.ok()) << second.error();
  // The launch on the same directory ends as a messenger: it gets no shell, and its arguments
  // reach the handler of the fixture's instance.
  EXPECT_TRUE(second->forwarded);
  EXPECT_EQ(second->shell, nullptr);
  for (int i = 0; i < 200; ++i) {
    {
      // The lock lives only in this inner block. Held through the sleep, it would keep the handler
      // from storing the launch most of the time.
      std::lock_guard lk(seen_mu);
      if (!second_launches.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lk(seen_mu);
  ASSERT_EQ(second_launches.size(), 1u);
  // The lone byte E9 begins a UTF-8 sequence that never continues, so it arrives as EF BF BD, the
  // replacement character U+FFFD.
  EXPECT_EQ(second_launches[0], (std::vector<std::string>{"--hidden", "x", "caf\xef\xbf\xbd"}));
}

TEST_F(Bridge, ShutdownRemovesTheInfoFile) {
  shell->stop_loop(0);
  loop.join();
  shell.reset();
  EXPECT_FALSE(fs::exists(root / bridge::kInfoFile));
  EXPECT_FALSE(bridge::read_info(root).ok());
}

namespace {

// An instance on its way out: its bridge is gone, its lock still held for a moment (by the last of
// its threads). The new launch takes over once the lock goes instead of giving up.
TEST(HeadlessStart, ALaunchWhileTheLastInstanceEndsTakesOverWhenItsLockGoes) {
  const fs::path root = fs::temp_directory_path() / ("vx_lock_handover_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // flock locks belong to the open file description, so this descriptor blocks the shell's own
  // open of the file even though both are in one process.
  const int held = ::open((root / "vornix.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  std::thread ending([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::close(held);
  });
  auto built = build_headless_shell(ShellBuilder{}, ShellContext{}, root, {"--hidden"});
  // Joined before the first assertion, because an early return with a joinable thread would end
  // the process.
  ending.join();
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_FALSE(built->forwarded);
  ASSERT_NE(built->shell, nullptr);
  // The loop was never run here, so the bridge info has to be published by the build itself.
  EXPECT_TRUE(bridge::read_info(root).ok()) << "it serves as the instance";
  built->shell.reset();
  fs::remove_all(root);
}

}  // namespace
