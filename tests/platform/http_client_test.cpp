// The web service client against a local https server whose certificate comes from a CA made
// here (handed over through SSL_CERT_FILE), and raw sockets for peers that stall.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/fake/fake_http_client.h"
#include "platform/http_client.h"
#include "tests/fixtures/test_ca.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;
using platform::HttpRequest;
using platform::http_failed_with;
namespace hf = platform::http_failure;

namespace {

// A listening socket on 127.0.0.1 and a free port.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
  // below reads back the port it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A TCP listener that accepts and then says nothing (or closes at once) until it is stopped.
class SilentPeer {
 public:
  explicit SilentPeer(bool close_at_once = false) {
    // The socket listens before the thread starts, so port() is valid and clients can connect as
    // soon as the constructor returns.
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this, close_at_once] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // The way out of the loop: the destructor shuts the listening socket down, which makes the
        // blocked accept fail.
        if (c < 0) return;
        accepted_++;
        if (close_at_once) ::close(c);
        else held_.push_back(c);
      }
    });
  }
  ~SilentPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread adds to held_ without a lock, so the held connections are closed only after it
    // has ended.
    thread_.join();
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  // Connections kept open so that the client meets silence and has to time out; closing them would
  // look like an ended connection instead.
  std::vector<int> held_;
  std::thread thread_;
};

// An https server on loopback running on its own thread. Tests register handlers through srv(),
// then call start(); url() needs the port that start() sets.
class HttpsServer {
 public:
  HttpsServer(const std::string& cert, const std::string& key) : srv_(cert.c_str(), key.c_str()) {}
  ~HttpsServer() {
    srv_.stop();
    // A server that was never started has no thread to join.
    if (thread_.joinable()) thread_.join();
  }
  httplib::SSLServer& srv() { return srv_; }
  // Binds first, so the port is known before the thread serves, and returns only when the server
  // reports that it is running; a test's first request cannot come too early.
  int start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
    return port_;
  }
  // The host can be changed to reach the same server under a name its certificate does not list.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  httplib::SSLServer srv_;
  std::thread thread_;
  int port_ = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // Keys and certificates are made once for the whole suite. The order matters: the directory
  // comes first, then the two authorities in it, then the certificates they issue.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("vx-http-" + std::to_string(::getpid())));
    ca_ = new vx_test::TestCa(vx_test::TestCa::make(*dir_));
    other_ca_ = new vx_test::TestCa(vx_test::TestCa::make(*dir_, "other"));
    server_ = new std::pair<std::string, std::string>(ca_->issue("server", "IP:127.0.0.1"));
    // Names the same address as the good certificate, so a client that refuses it can only be
    // objecting to the issuer.
    stranger_ = new std::pair<std::string, std::string>(other_ca_->issue("stranger", "IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing.
    fs::remove_all(*dir_, ec);
    delete dir_;
    delete ca_;
    delete other_ca_;
    delete server_;
    delete stranger_;
  }
  // client_ is a member and is built before SetUp runs, so the client has to look at the variable
  // when it sends, not when it is made.
  void SetUp() override { ::setenv("SSL_CERT_FILE", ca_->cert().c_str(), 1); }
  // Clears the variable even when a test has pointed it at the other authority, so the choice does
  // not leak into the next test.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  static HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    r.timeout = std::chrono::milliseconds(5000);
    return r;
  }

  static inline fs::path* dir_ = nullptr;
  static inline vx_test::TestCa* ca_ = nullptr;
  static inline vx_test::TestCa* other_ca_ = nullptr;
  static inline std::pair<std::string, std::string>* server_ = nullptr;
  static inline std::pair<std::string, std::string>* stranger_ = nullptr;
  std::shared_ptr<platform::HttpClient> client_ = platform::make_linux_http_client();
};

TEST_F(HttpClientTest, PostsAndReadsTheAnswerWithHeadersAndStatus) {
  HttpsServer s(server_->first, server_->second);
  // Filled by the handlers on the server's threads and read after send() has returned, when the
  // answer shows that the handler is done.
  std::string seen_body, seen_auth, seen_type, seen_method;
  s.srv().Post("/v1/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    seen_auth = req.get_header_value("Authorization");
    seen_type = req.get_header_value("Content-Type");
    res.status = 201;
    res.set_header("X-Thing", "yes");
    res.set_content("{\"ok\":true}", "application/json");
  });
  s.srv().Delete("/v1/devices/x", [&](const httplib::Request& req, httplib::Response& res) {
    seen_method = req.method;
    res.status = 404;
    res.set_content("<html>no</html>", "text/html");
  });
  s.start();

  HttpRequest r = get(s.url("/v1/echo"));
  r.method = "POST";
  r.body = R"({"a":1})";
  r.headers = {{"Authorization", "Bearer secret-token", true}, {"Content-Type", "application/json", false}};
  int head_status = 0;
  // Reports the status from the answer's head; it has to match the status of the finished
  // response.
  r.on_head = [&](int status, const auto&) { head_status = status; };
  auto a = client_->send(r);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(head_status, 201);
  EXPECT_EQ(a->body, "{\"ok\":true}");
  // The server set X-Thing: header names are looked up without regard to case.
  EXPECT_EQ(a->header("x-thing").value_or(""), "yes");
  EXPECT_EQ(seen_body, R"({"a":1})");
  EXPECT_EQ(seen_auth, "Bearer secret-token");
  EXPECT_EQ(seen_type, "application/json");

  HttpRequest d = get(s.url("/v1/devices/x"));
  d.method = "DELETE";
  auto b = client_->send(d);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->status, 404);  // every status is an answer: the caller decides
  EXPECT_EQ(seen_method, "DELETE");
}

TEST_F(HttpClientTest, RedirectsAreAnswersAndNeverFollowed) {
  HttpsServer s(server_->first, server_->second);
  std::atomic<int> target_hits{0};
  s.srv().Get("/from", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to"); });
  s.srv().Get("/to", [&](const httplib::Request&, httplib::Response& res) {
    // Counts visits to the redirect's target. It has to stay 0, which tells an untouched 302 from
    // one that was followed.
    target_hits++;
    res.set_content("x", "text/plain");
  });
  s.start();
  auto a = client_->send(get(s.url("/from")));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->status, 302);
  EXPECT_EQ(target_hits.load(), 0);
}

TEST_F(HttpClientTest, RefusesAddressesAndPeersItCannotTrust) {
  HttpsServer good(server_->first, server_->second);
  good.srv().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  good.start();
  HttpsServer stranger(stranger_->first, stranger_->second);
  stranger.srv().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  stranger.start();
  // Listens where the malformed and non-https addresses point, so that any connection made for
  // them would be counted.
  SilentPeer plain;
  // Hangs up right after accepting, which breaks the TLS handshake: the client has to report a
  // transport failure, not a time-out.
  SilentPeer closed(true);

  struct Case {
    std::string url;
    std::string_view code;
  };
  // The first three fail on the scheme, with HTTP in capitals treated like http. The bad addresses
  // cover user info (even an empty one), a space, a control character, a port above 65535, no
  // scheme and no host. The rest are well formed and fail on the connection; names under .invalid
  // are reserved and never resolve.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(plain.port()) + "/", hf::kHttpsRequired},
      {"HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/", hf::kHttpsRequired},
      {"ftp://127.0.0.1:" + std::to_string(plain.port()) + "/", hf::kHttpsRequired},
      {"https://user:pw@127.0.0.1:" + std::to_string(plain.port()) + "/", hf::kBadAddress},
      {"https://@127.0.0.1:" + std::to_string(plain.port()) + "/", hf::kBadAddress},
      {"https://127.0.0.1:" + std::to_string(plain.port()) + "/a b", hf::kBadAddress},
      {"https://127.0.0.1:" + std::to_string(plain.port()) + "/\x01", hf::kBadAddress},
      {"https://127.0.0.1:99999/", hf::kBadAddress},
      {"127.0.0.1/", hf::kBadAddress},
      {"https:///path", hf::kBadAddress},
      {stranger.url("/"), hf::kTransport},                 // a certificate of another CA
      {good.url("/", "localhost"), hf::kTransport},        // the name is not in the certificate
      {"https://127.0.0.1:" + std::to_string(closed.port()) + "/", hf::kTransport},
      {"https://service.invalid/", hf::kTransport},
  };
  for (const auto& c : cases) {
    auto r = client_->send(get(c.url));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_TRUE(http_failed_with(r.error(), c.code)) << c.url << " -> " << r.error();
  }
  // Shows that the address check comes before any connection, not merely before the request is
  // sent.
  EXPECT_EQ(plain.accepted(), 0);  // nothing reached the plain listener
  // The error names scheme and host only: the port 8 and the path are left out.
  EXPECT_EQ(platform::check_service_address("http://127.0.0.1:8/").error(), "HTTPS_REQUIRED|http://127.0.0.1");

  auto ok = client_->send(get(good.url("/")));  // the same client still trusts the test CA
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->body, "hi");

  ::setenv("SSL_CERT_FILE", other_ca_->cert().c_str(), 1);  // trust follows the environment
  // With the other authority trusted, the two servers swap roles for the same client object: the
  // good one is now refused and the stranger accepted.
  EXPECT_TRUE(http_failed_with(client_->send(get(good.url("/"))).error(), hf::kTransport));
  ASSERT_TRUE(client_->send(get(stranger.url("/"))).ok());
}

TEST_F(HttpClientTest, CapsTheAnswerBody) {
  HttpsServer s(server_->first, server_->second);
  s.srv().Get("/declared", [&](const httplib::Request&, httplib::Response& res) {
    // Declares 40 MiB (41943040 bytes) against the 32 MiB (33554432 bytes) cap used below.
    res.set_content_provider(40u << 20, "application/json", [&](size_t, size_t length, httplib::DataSink& sink) {
      std::string piece(std::min<size_t>(length, 65536), 'x');
      // Sends up to 64 KiB per call and is called again until the declared length is out. A failed
      // write, as when the client has hung up, returns false and ends the answer.
      return sink.write(piece.data(), piece.size());
    });
  });
  s.srv().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      // Calls at offsets 0, 1000 and 2000 write 1000 bytes each; the call at 3000 ends the body.
      // No length is announced, so the client has to count what arrives.
      if (offset >= 3000) {
        sink.done();
        return true;
      }
      std::string piece(1000, 'a');
      sink.write(piece.data(), piece.size());
      return true;
    });
  });
  s.srv().Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3000, 'b'), "text/plain");
  });
  s.start();

  auto capped = [&](const std::string& path, std::uint64_t cap) {
    HttpRequest r = get(s.url(path));
    r.max_body_bytes = cap;
    return client_->send(r);
  };
  auto declared = capped("/declared", 32u << 20);
  ASSERT_FALSE(declared.ok());
  EXPECT_TRUE(http_failed_with(declared.error(), hf::kTooLarge)) << declared.error();
  // One byte below the body's 3000 is refused and 3000 itself fits, so the cap is inclusive. The
  // /exact path checks the same limit for an answer with a declared length.
  auto chunked = capped("/chunked", 2999);
  ASSERT_FALSE(chunked.ok());
  EXPECT_TRUE(http_failed_with(chunked.error(), hf::kTooLarge)) << chunked.error();
  auto chunked_fits = capped("/chunked", 3000);
  ASSERT_TRUE(chunked_fits.ok()) << chunked_fits.error();
  EXPECT_EQ(chunked_fits->body.size(), 3000u);
  auto exact = capped("/exact", 3000);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_TRUE(http_failed_with(capped("/exact", 2999).error(), hf::kTooLarge));
}

TEST_F(HttpClientTest, StallsEndInATimeOutBeforeOrAfterTheHead) {
  SilentPeer silent;  // accepts, never answers the TLS hello
  HttpRequest r = get("https://127.0.0.1:" + std::to_string(silent.port()) + "/");
  // The limit has to cover the TLS handshake too, since this peer never gets beyond accepting the
  // connection.
  r.timeout = std::chrono::milliseconds(300);
  bool head = false;
  r.on_head = [&](int, const auto&) { head = true; };
  auto a = client_->send(r);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(http_failed_with(a.error(), hf::kTimedOut)) << a.error();
  EXPECT_FALSE(head);

  HttpsServer s(server_->first, server_->second);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  s.srv().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      // The first call sends one byte, so the client has the head and the start of a body. The
      // next call blocks until the test lets go, which places the stall after the head.
      if (offset == 0) {
        sink.write("{", 1);
        return true;
      }
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      return false;
    });
  });
  s.start();
  HttpRequest b = get(s.url("/stall"));
  b.timeout = std::chrono::milliseconds(400);
  int status = 0;
  b.on_head = [&](int st, const auto&) { status = st; };
  auto stalled = client_->send(b);
  {
    // The handler is released before the assertions: an early return would leave it waiting, and
    // the server's destructor would wait for it in turn.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(http_failed_with(stalled.error(), hf::kTimedOut)) << stalled.error();
  // The head had arrived and was reported, yet the request as a whole still counts as timed out.
  EXPECT_EQ(status, 200);
}

// One TLS exchange on a raw socket: the request's bytes as they came, then a fixed answer.
std::string capture_one_request(const std::string& cert, const std::string& key, int& port_out,
                                std::function<void()> client) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
  // Sets port_out before client() runs, so a client that holds the port by reference reads the
  // real number.
  const int fd = listen_on_loopback(port_out);
  // Written by the server thread and read by this one only after the join.
  std::string got;
  std::thread server([&] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      char buf[16384];
      // Up to the end of the head, then up to the last chunk.
      while (got.find("\r\n\r\n") == std::string::npos ||
             got.find("\r\n0\r\n\r\n") == std::string::npos) {
        // Reading stops once both the end of the head and the last chunk have been seen, so this
        // suits chunked requests. It also stops when the client closes or the read fails, and the
        // text so far is kept.
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  });
  // Runs on the calling thread while the server thread answers. If it never connects, the shutdown
  // that follows wakes the waiting accept, so the join cannot hang on it.
  client();
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  server.join();
  SSL_CTX_free(ctx);
  return got;
}

// Joins the data of a chunked body. For "3\r\nabc\r\n0\r\n\r\n" the size line ends at 1, three
// bytes are taken from 3, and the next size is read at 1 + 2 + 3 + 2 = 8, where 0 ends the body.
// If no further size line is found, it returns what it has.
std::string dechunk(const std::string& body) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) return out;
    // Chunk sizes are hexadecimal, so "10" means 16 bytes.
    const size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (n == 0) return out;
    out += body.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
}

TEST_F(HttpClientTest, StreamsABodyOfNoLengthWithProgressAndStopsOnASourceFailure) {
  std::string payload;
  for (int i = 0; i < 50000; ++i) payload += static_cast<char>('a' + i % 26);
  size_t at = 0;
  std::uint64_t last_progress = 0;
  int port = 0;
  // Starts as an error, so the check below fails with "not sent" if the client callback never
  // assigns it.
  support::Result<platform::HttpResponse> a = support::err("not sent");
  const std::string raw = capture_one_request(server_->first, server_->second, port, [&] {
    HttpRequest r = get("https://127.0.0.1:" + std::to_string(port) + "/upload");
    r.method = "POST";
    r.headers = {{"Content-Type", "application/octet-stream", false}};
    r.body_source = [&](char* buf, size_t cap) -> support::Result<size_t> {
      // Hands out at most 7000 bytes a call, so the body comes in many pieces. Once all 50000 are
      // out the minimum is 0, and a return of 0 marks the end of the body.
      const size_t n = std::min<size_t>({cap, 7000, payload.size() - at});
      std::memcpy(buf, payload.data() + at, n);
      at += n;
      return n;
    };
    r.on_upload_progress = [&](std::uint64_t sent) { last_progress = sent; };
    a = client_->send(r);
  });
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->status, 200);
  const size_t head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string head = raw.substr(0, head_end);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // Compares inside EXPECT_TRUE, so that a mismatch does not print two texts of 50000 bytes.
  EXPECT_TRUE(dechunk(raw.substr(head_end + 4)) == payload);
  EXPECT_EQ(last_progress, payload.size());

  HttpsServer s(server_->first, server_->second);
  s.srv().Post("/upload", [&](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  s.start();
  HttpRequest bad = get(s.url("/upload"));
  bad.method = "POST";
  // Fails on its first call. The request has to end as aborted with the source's own message in
  // the error, even though the server is ready to answer.
  bad.body_source = [](char*, size_t) -> support::Result<size_t> { return support::err("disk gone"); };
  auto b = client_->send(bad);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "ABORTED|request body failed: disk gone");

  support::CancellationToken cancel;
  // Cancelled before the request is sent, so send() has to notice a token that is already set.
  cancel.cancel();
  HttpRequest c = get(s.url("/upload"));
  c.cancel = cancel;
  EXPECT_TRUE(http_failed_with(client_->send(c).error(), hf::kAborted));
}

TEST(FakeHttpClient, KeepsTheAddressRuleAndRecordsTheScript) {
  platform::fake::FakeHttpClient fake;
  // Scripts a single answer, which the first request uses up.
  fake.push_json(200, R"({"ok":true})");
  HttpRequest r;
  r.method = "POST";
  r.url = "https://svc.example/v1/x";
  r.headers = {{"X-Request-ID", "abc", false}};
  r.body = "{}";
  auto a = fake.send(r);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->body, R"({"ok":true})");
  r.url = "http://svc.example/v1/x";
  // The fake refuses plain http as the real client does, and leaves this request out of its
  // record.
  EXPECT_TRUE(http_failed_with(fake.send(r).error(), hf::kHttpsRequired));
  r.url = "https://svc.example/v1/y";
  EXPECT_TRUE(http_failed_with(fake.send(r).error(), hf::kTransport));  // nothing scripted
  // Two of the three sends are recorded: the answered one and the one that found no script. The
  // refused http address is missing.
  ASSERT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(fake.requests()[0].header("x-request-id").value_or(""), "abc");
}

}  // namespace
