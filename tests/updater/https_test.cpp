// The updater's use of the HTTPS client against a local server named code.vornix.test (reached on
// 127.0.0.1 by the connect-to setting): streamed body, ranged resume and the idle timer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/hash.h"
#include "tests/fixtures/test_ca.h"
#include "tests/updater/test_keys.h"
#include "updater/download.h"

using namespace tessaro_lib;
using namespace tessaro_lib::updater;
namespace fs = std::filesystem;

namespace {

// Runs in two stages over real TLS: a direct request fills the part file until the server stalls,
// then the updater's own download step finishes it through a redirect.
TEST(UpdateHttps, StreamsResumesAndStopsAStalledBody) {
  vx_updater_test::ScratchDir dir;
  auto ca = vx_test::TestCa::make(dir.path() / "ca");
  // The certificate names both hosts because the redirect moves from one to the other and each
  // connection checks the name it asked for.
  auto [cert, key] = ca.issue("code", "DNS:code.vornix.test,DNS:assets-1.vornix.test");
  ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);
  // Just over 3 MiB of changing numbers ("0,7919,15838,"), so bytes joined at a wrong offset would
  // change the hash.
  const std::string package = [] {
    std::string s;
    for (unsigned i = 0; s.size() < 3 * 1024 * 1024; ++i) s += std::to_string(i * 7919u) + ",";
    return s;
  }();
  // Handlers run on the server's threads, so the recorded ranges and the stop flag are shared with
  // the test thread.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::vector<std::string> ranges;
  httplib::SSLServer srv(cert.c_str(), key.c_str());
  srv.Get("/pkg", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://assets-1.vornix.test/blob?sig=1");
  });
  srv.Get("/blob", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(mu);
      ranges.push_back(req.get_header_value("Range"));
    }
    // The server answers a Range itself (206 with its Content-Range).
    const bool first = ranges.size() == 1;
    res.set_content_provider(package.size(), "application/octet-stream",
                             [&, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // Pieces are at most 64 KiB, so 16 of them reach 1 MiB and the next
                               // call waits here without sending.
                               if (first && offset >= 1024 * 1024) {  // the first answer stalls after 1 MiB
                                 std::unique_lock lk(mu);
                                 cv.wait(lk, [&] { return stop; });
                                 return false;
                               }
                               sink.write(package.data() + offset, std::min<std::size_t>(64 * 1024, length));
                               return true;
                             });
  });
  // The system picks a free port, which both the updater settings and the probe then use.
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();

  vx_updater_test::TestKey k1, k2;
  ReleaseSettings settings = vx_updater_test::test_settings(k1, k2);
  settings.connect_port = port;
  auto clients = build_update_clients(platform::make_linux_http_client(), settings);
  // Filled by hand because no manifest is involved; size and hash must match the package for the
  // final verification.
  DownloadPlan plan;
  plan.sources = {{UpdateSource::ReleaseHost, "https://code.vornix.test/pkg"}};
  plan.expected_sha256 = support::hash::sha256_hex(package);
  plan.expected_size = package.size();
  plan.temp_dir = dir.path() / "temp_update";
  plan.part_path = plan.temp_dir / "p.part";
  plan.installer_path = plan.temp_dir / "p";
  // The probe appends to the part file, which needs its directory to exist.
  fs::create_directories(plan.temp_dir);

  // The idle timer is 30 s; the stalled answer is cut by the client's own idle bound here.
  std::vector<std::string> events;
  EmitEvent emit = [&](std::string_view, const std::string& p) { events.push_back(p); };
  platform::HttpRequest probe;
  probe.url = "https://assets-1.vornix.test/blob";
  probe.connect_to_loopback_port = port;
  probe.timeout = std::chrono::milliseconds::zero();
  probe.idle_timeout = std::chrono::milliseconds(1200);
  std::uint64_t streamed = 0;
  probe.on_body = [&](std::string_view chunk) -> support::Status {
    streamed += chunk.size();
    // Opened and closed per chunk, so whatever arrived before the timeout is on disk for the
    // resume.
    std::ofstream(plan.part_path, std::ios::binary | std::ios::app) << chunk;
    return {};
  };
  auto stalled = platform::make_linux_http_client()->send(probe);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(platform::http_failed_with(stalled.error(), platform::http_failure::kTimedOut)) << stalled.error();
  // 16 times 65,536 is 1,048,576: the data sent before the stall arrives in full.
  EXPECT_EQ(streamed, 1024u * 1024u);
  {
    std::lock_guard lk(mu);
    // Releases the waiting handler; otherwise it would hold its server thread and the shutdown at
    // the end could not finish.
    stop = true;
  }
  cv.notify_all();

  // The next attempt resumes through the redirect with a Range from the part's length.
  auto out = download_from_source(clients, emit, plan, UpdateSource::ReleaseHost, plan.sources[0].second, streamed);
  EXPECT_EQ(out.kind, AttemptOutcome::Kind::Ready) << out.text;
  // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB of text.
  EXPECT_TRUE(vx_updater_test::slurp(plan.installer_path) == package);
  EXPECT_EQ(events.size(), 1u);
  {
    std::lock_guard lk(mu);
    // The probe and the resumed request. The redirecting address records nothing, so the second
    // entry shows that the Range header was carried to the asset host.
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[1], "bytes=1048576-");
  }
  // The join returns only after the listening call has ended, so the stop comes first.
  srv.stop();
  t.join();
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
