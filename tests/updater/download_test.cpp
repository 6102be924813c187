// The manifest request, the redirect rules and the download with resume, over the scripted client.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "platform/fake/fake_http_client.h"
#include "support/hash.h"
#include "support/log.h"
#include "tests/updater/test_keys.h"
#include "updater/download.h"
#include "updater/manifest.h"

using namespace tessaro_lib;
using namespace tessaro_lib::updater;
using platform::fake::FakeHttpClient;
using platform::fake::ScriptedAnswer;
namespace fs = std::filesystem;

namespace {

using vx_updater_test::slurp;

// Log sink that keeps every message in one string so a test can search it after a cycle. A mutex
// guards the string in both write and has, so a message logged from another thread cannot tear a
// search.
class Lines : public support::log::Sink {
 public:
  void write(const support::log::Record& r) override {
    std::lock_guard lk(mu);
    // The newline keeps messages apart, so a one-line search text cannot match across the end of
    // one message and the start of the next.
    all += std::string(r.message) + "\n";
  }
  bool has(const std::string& s) {
    std::lock_guard lk(mu);
    return all.find(s) != std::string::npos;
  }
  std::mutex mu;
  std::string all;
};

// Fields not set here, such as failure and head_first, keep their defaults. A test that needs a
// broken transfer sets them on the returned value.
ScriptedAnswer answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedAnswer a;
  a.response.status = status;
  a.response.body = std::move(body);
  a.response.headers = std::move(headers);
  return a;
}


const std::string kApi = "https://api.vornix.test/v1/releases/latest";
const std::string kPkgUrl =
    "https://code.vornix.test/vornix-release/vornix/releases/download/v26.11.209/Vornix-26.11.209-linux-x86_64.tar.gz";

// One self-contained updater setup per test or table case. Members initialize in declaration order
// and depend on it: settings needs the keys, clients needs http and settings, and manifest needs
// package. The route lambdas hold this, so a World has to stay where it was built.
struct World {
  vx_updater_test::TestKey primary, backup;
  ReleaseSettings settings = vx_updater_test::test_settings(primary, backup);
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  UpdateClients clients = build_update_clients(http, settings);
  // 300,003 bytes in total, with a tail that differs from the filler. The manifest below takes its
  // size and hash from this string.
  std::string package = std::string(300000, 'p') + "end";
  std::string manifest = vx_updater_test::manifest_text("26.11.209", support::hash::sha256_hex(package), package.size());
  std::map<std::string, std::function<ScriptedAnswer(const platform::fake::RecordedRequest&)>> routes;
  vx_updater_test::ScratchDir dir;
  std::vector<std::string> events;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();

  World() {
    support::log::install("info", {lines});
    // The routes read manifest and package when a request arrives, not when they are registered,
    // and the signature is made afresh over the current manifest text.
    routes[kApi] = [this](auto&) { return answer(200, manifest); };
    routes[kApi + ".sig"] = [this](auto&) { return answer(200, primary.sign(manifest)); };
    routes[kPkgUrl] = [this](const platform::fake::RecordedRequest& r) { return serve(r, package); };
    // Routes match on the whole URL, query included, and are looked up per request, so a test may
    // replace or erase entries after construction. An address without an entry answers 404.
    http->handler = [this](const platform::fake::RecordedRequest& r) {
      auto it = routes.find(r.url);
      if (it == routes.end()) return answer(404, "");
      return it->second(r);
    };
  }
  ~World() { support::log::uninstall(); }

  // A range-aware file server.
  static ScriptedAnswer serve(const platform::fake::RecordedRequest& r, const std::string& bytes) {
    auto range = r.header("Range");
    if (!range) return answer(200, bytes);
    // Skips the six characters of "bytes=". For "bytes=1000-" stoull reads 1000 and stops at the
    // dash, so only open-ended ranges are modelled.
    const std::uint64_t from = std::stoull(range->substr(6));
    // A start equal to the length is already out of range: a client holding all 300,003 bytes asks
    // from 300003 and gets 416, not an empty 206.
    if (from >= bytes.size()) return answer(416, "");
    // The end position in Content-Range is inclusive, hence the minus one. A start of 1000 on the
    // default package gives "bytes 1000-300002/300003".
    return answer(206, bytes.substr(from),
                  {{"content-range", "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) + "/" +
                                         std::to_string(bytes.size())}});
  }

  // Folds both results into one string so a table can compare them directly: the manifest text on
  // success, or the error behind a "!" on failure.
  std::string fetch() {
    auto r = fetch_update_info(clients);
    return r ? *r : "!" + r.error();
  }
  // Each call asks for the manifest and its signature again, which adds two entries to the
  // recorded requests. The temp directory is the same for one World, so a later plan finds the
  // files an earlier cycle left.
  DownloadPlan plan() {
    auto text = fetch_update_info(clients);
    EXPECT_TRUE(text) << text.error();
    auto info = read_update_info(*text);
    auto p = plan_download(settings, *info, dir.path() / "temp_update");
    EXPECT_TRUE(p);
    return *p;
  }
  // One check cycle's download half.
  void cycle(const DownloadPlan& p) {
    // The preparation step decides the path. Ready announces the package already on disk and sends
    // no request, NeedsDownload continues from the offset it found, and other kinds end the cycle.
    // Both successful paths add one payload to events.
    auto prep = prepare_download(p);
    if (prep.kind == PrepareOutcome::Kind::Ready) events.push_back(write_update_ready_payload(p.ready));
    if (prep.kind != PrepareOutcome::Kind::NeedsDownload) return;
    download_installer(clients, [this](std::string_view, const std::string& payload) { events.push_back(payload); }, p,
                       prep.resume_offset);
  }
};

// Checks the parsed fields of a good manifest first, then that each failure comes back as one
// exact text, then a redirect within the host.
TEST(UpdateSources, ManifestRequestBuildsTheDescriptionOrOneText) {
  World w;
  auto info = read_update_info(w.fetch());
  // The streamed fetch runs only if the assertion fails, so on success the count of two requests
  // below still holds.
  ASSERT_TRUE(info) << w.fetch();
  EXPECT_EQ(info->version, "26.11.209");
  EXPECT_EQ(info->notes, "Release notes: https://code.vornix.test/vornix-release/vornix/releases/tag/v26.11.209");
  EXPECT_EQ(info->url_win64, kPkgUrl);
  EXPECT_EQ(info->mirror_url_win64, "https://api.vornix.test/v1/downloads/Vornix-26.11.209-linux-x86_64.tar.gz");
  EXPECT_EQ(info->manifest_sha256, support::hash::sha256_hex(w.manifest));
  EXPECT_EQ(info->key_id, "release-key-2026-01");
  auto seen = w.http->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].url, kApi + ".sig");

  // The leading "!" comes from World::fetch and marks an error.
  const std::string prefix = "!all update manifest sources failed: ";
  struct Case {
    std::string name;
    std::function<void(World&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"304", [](World& x) { x.routes[kApi] = [](auto&) { return answer(304, ""); }; },
       prefix + "manifest returned HTTP 304 Not Modified"},
      {"transport", [](World& x) {
         // The detail after the bar does not reach the returned text; the caller sees only that
         // the request failed.
         x.routes[kApi] = [](auto&) { ScriptedAnswer a; a.failure = "TRANSPORT|refused"; return a; };
       }, prefix + "manifest request failed"},
      {"65,537 bytes", [](World& x) { x.routes[kApi] = [](auto&) { return answer(200, std::string(65537, ' ')); }; },
       prefix + "manifest body rejected: response exceeds the allowed byte limit"},
      {"65,536 bytes are read", [](World& x) {
         // Exactly 65,536 bytes pass the size limit, so the error comes from the next stage, which
         // finds no key id in blank text. Together with the case above this pins the limit as
         // inclusive.
         x.routes[kApi] = [](auto&) { return answer(200, std::string(65535, ' ') + "\n"); };
       }, prefix + "release manifest key id is missing"},
      {"90-byte signature", [](World& x) {
         // The same signature without the extra newline is accepted by the default route, so a
         // normal signature fills its limit exactly and one more byte is refused.
         x.routes[kApi + ".sig"] = [&x](auto&) { return answer(200, x.primary.sign(x.manifest) + "\n"); };
       }, prefix + "manifest signature body rejected: response exceeds the allowed byte limit"},
      {"signature 404", [](World& x) { x.routes.erase(kApi + ".sig"); },
       prefix + "manifest signature returned HTTP 404 Not Found"},
      {"foreign redirect", [](World& x) {
         x.routes[kApi] = [](auto&) { return answer(302, "", {{"location", "https://evil.test/m"}}); };
       }, prefix + "manifest request failed"},
      {"untrusted key", [](World& x) {
         vx_updater_test::TestKey other;
         // Signed before the route is set, because the key is local to this lambda and is gone
         // when the request arrives. The signature fits the manifest but belongs to a key the
         // settings do not hold.
         const std::string sig = other.sign(x.manifest);
         x.routes[kApi + ".sig"] = [sig](auto&) { return answer(200, sig); };
       }, prefix + "release manifest signature verification failed"},
  };
  for (const auto& c : cases) {
    // A new World per case keeps one changed route from affecting the next.
    World x;
    c.change(x);
    EXPECT_EQ(x.fetch(), c.want) << c.name;
  }
  // A redirect inside the service host is followed, and the signature is still fetched beside the asked address.
  World r;
  // The working route has to be copied to the new address before the next line replaces it with
  // the redirect.
  r.routes["https://api.vornix.test/v1/releases/latest?x=1"] = r.routes[kApi];
  // The relative location is resolved against the service host. No signature is routed beside the
  // redirected address, so asking for it there would give 404 and fail the check.
  r.routes[kApi] = [](auto&) { return answer(307, "", {{"location", "/v1/releases/latest?x=1"}}); };
  EXPECT_TRUE(read_update_info(r.fetch())) << r.fetch();
}

TEST(UpdateSources, UrlPolicyAndRedirectLimit) {
  World w;
  // The last argument says whether asset hosts count as well. The same asset URL is refused with
  // false and accepted with true, while the API host stays refused for the release source either
  // way.
  auto allowed = [&](UpdateSource s, const char* url, bool assets) { return is_service_host_url(w.settings, s, url, assets); };
  EXPECT_TRUE(allowed(UpdateSource::ReleaseHost, "https://code.vornix.test/a", false));
  EXPECT_TRUE(allowed(UpdateSource::ReleaseHost, "https://code.vornix.test:443/a", false));
  EXPECT_FALSE(allowed(UpdateSource::ReleaseHost, "https://code.vornix.test:8443/a", false));
  EXPECT_FALSE(allowed(UpdateSource::ReleaseHost, "https://u@code.vornix.test/a", false));
  EXPECT_FALSE(allowed(UpdateSource::ReleaseHost, "https://code.vornix.test/a#f", false));
  EXPECT_FALSE(allowed(UpdateSource::ReleaseHost, "http://code.vornix.test/a", false));
  EXPECT_FALSE(allowed(UpdateSource::ReleaseHost, "https://assets-1.vornix.test/a?sig=1", false));
  EXPECT_TRUE(allowed(UpdateSource::ReleaseHost, "https://assets-1.vornix.test/a?sig=1", true));
  EXPECT_FALSE(allowed(UpdateSource::ReleaseHost, "https://api.vornix.test/a", true));
  EXPECT_FALSE(allowed(UpdateSource::OfficialMirror, "https://code.vornix.test/a", true));
  EXPECT_TRUE(allowed(UpdateSource::OfficialMirror, "https://api.vornix.test/v1/downloads/x", false));
  EXPECT_FALSE(accept_download_url(w.settings, UpdateSource::ReleaseHost, "  "));
  // Surrounding blanks are trimmed before the policy check, and the trimmed URL is what comes
  // back. Blanks alone give no URL.
  EXPECT_EQ(accept_download_url(w.settings, UpdateSource::ReleaseHost, " https://code.vornix.test/a "),
            "https://code.vornix.test/a");
  EXPECT_EQ(manifest_signature_url(kApi + "/").error(),
            "manifest URL must name release-manifest.json or the server latest endpoint");
  // A manifest file name has its ending replaced by .sig, while the latest endpoint gets .sig
  // appended. A trailing slash matches neither form.
  EXPECT_EQ(*manifest_signature_url("https://api.vornix.test/x/release-manifest.json"),
            "https://api.vornix.test/x/release-manifest.sig");

  // Five redirects across the release host and its asset hosts are followed; a sixth is not.
  auto chain = [&](int hops) {
    World x;
    // Odd steps land on assets-2 and even ones on assets-1, so each redirect changes host.
    auto hop = [](int i) { return "https://assets-" + std::to_string(i % 2 + 1) + ".vornix.test/p" + std::to_string(i) + "?t=1"; };
    x.routes[kPkgUrl] = [hop](auto&) { return answer(302, "", {{"location", hop(1)}}); };
    for (int i = 1; i < hops; ++i) x.routes[hop(i)] = [hop, i](auto&) { return answer(302, "", {{"location", hop(i + 1)}}); };
    x.routes[hop(hops)] = [&x](const platform::fake::RecordedRequest& r) { return World::serve(r, x.package); };
    auto p = x.plan();
    x.cycle(p);
    return std::make_pair(fs::exists(p.installer_path), x.lines->all);
  };
  EXPECT_TRUE(chain(5).first) << chain(5).second;
  auto six = chain(6);
  EXPECT_FALSE(six.first);
  EXPECT_NE(six.second.find("[UPDATER] release_host download attempt failed: download request failed: update redirect "
                            "violated its source policy or exceeded the limit"),
            std::string::npos)
      << six.second;
}

TEST(UpdateDownload, DownloadsVerifiesAnnouncesAndReannounces) {
  World w;
  auto p = w.plan();
  w.cycle(p);
  ASSERT_TRUE(fs::exists(p.installer_path)) << w.lines->all;
  EXPECT_EQ(p.installer_path.filename(), "vornix_setup_26.11.209.tar.gz");
  EXPECT_EQ(slurp(p.installer_path), w.package);
  EXPECT_FALSE(fs::exists(p.part_path));
  EXPECT_TRUE(w.lines->has("[UPDATER] Hash verification passed."));
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0], "{\"version\":\"26.11.209\",\"notes\":\"Release notes: https://code.vornix.test/vornix-release/"
                         "vornix/releases/tag/v26.11.209\",\"installer_path\":\"" + p.installer_path.string() + "\"}");
  EXPECT_EQ(slurp(p.temp_dir / "accepted-release-manifest.json"),
            "{\"version\":\"26.11.209\",\"manifest_sha256\":\"" + support::hash::sha256_hex(w.manifest) +
                "\",\"package_sha256\":\"" + support::hash::sha256_hex(w.package) + "\",\"key_id\":\"release-key-2026-01\"}");
  // Counted before the second plan, so the difference covers its manifest and signature requests.
  const auto before = w.http->requests().size();
  w.cycle(w.plan());
  EXPECT_TRUE(w.lines->has("[UPDATER] Update already downloaded and verified."));
  EXPECT_EQ(w.events.size(), 2u);
  EXPECT_EQ(w.http->requests().size(), before + 2) << "only the two documents, not the package";

  // A changed byte in the kept package: removed and fetched again.
  { std::fstream(p.installer_path, std::ios::in | std::ios::out | std::ios::binary).put('X'); }
  // The file keeps its length and differs in its first byte only, so a size comparison would miss
  // it; the hash has to be checked again before the package is announced.
  w.cycle(w.plan());
  EXPECT_TRUE(w.lines->has("[UPDATER] Existing ready installer no longer matches its manifest; removing it."));
  EXPECT_EQ(slurp(p.installer_path), w.package);
}

TEST(UpdateDownload, ResumesACutOffPackageWithARange) {
  World w;
  bool cut = true;
  w.routes[kPkgUrl] = [&](const platform::fake::RecordedRequest& r) {
    auto a = World::serve(r, w.package);
    if (cut) {  // the connection drops after 1000 bytes
      // The client receives 1000 good bytes and then the failure, so the error names the stream
      // and not the request, and the bytes stay in the part file.
      a.response.body.resize(1000);
      a.failure = "TRANSPORT|connection reset";
      a.head_first = true;
      cut = false;
    }
    return a;
  };
  auto p = w.plan();
  w.cycle(p);
  EXPECT_EQ(slurp(p.part_path), w.package.substr(0, 1000));
  EXPECT_TRUE(w.lines->has("[UPDATER] release_host download attempt failed: download stream failed: connection reset"))
      << w.lines->all;
  EXPECT_TRUE(w.events.empty());
  w.cycle(p);
  EXPECT_TRUE(w.lines->has("[UPDATER] Resuming release_host download from 1000 bytes")) << w.lines->all;
  // Offsets start at zero, so a part of 1000 bytes holds 0 to 999 and the first missing byte is
  // 1000.
  EXPECT_EQ(w.http->requests().back().header("Range"), "bytes=1000-");
  EXPECT_EQ(slurp(p.installer_path), w.package);
  EXPECT_EQ(w.events.size(), 1u);
}

TEST(UpdateDownload, RefusesBadPackagesAndOddAnswersWithTheirTexts) {
  struct Case {
    std::string name;
    std::string part;  // left from an earlier cycle
    std::function<ScriptedAnswer(World&, const platform::fake::RecordedRequest&)> serve;
    std::string want_log;
    // True where the answer was wrong but the local bytes may still be good, as with a bad
    // Content-Range. A wrong hash, a wrong size or a 416 on a short part discards them.
    bool part_kept;
  };
  const std::vector<Case> cases = {
      {"flipped byte", "", [](World& w, auto& r) { auto b = w.package; b[5] ^= 1; return World::serve(r, b); },
       "[UPDATER] Hash mismatch! Expected ", false},
      {"longer", "", [](World& w, auto& r) { return World::serve(r, w.package + "x"); },
       "[UPDATER] Download size mismatch. Aborting update.", false},
      {"suspiciously small", "", [](World&, auto&) { return answer(200, "x", {{"content-length", "1048575"}}); },
       "response body is suspiciously small: 1048575 bytes", false},
      {"foreign redirect", "", [](World&, auto&) { return answer(302, "", {{"location", "https://evil.test/p"}}); },
       "download request failed: update redirect violated its source policy or exceeded the limit", false},
      {"wrong content range", "abc", [](World& w, auto&) {
         // The part holds 3 bytes and this answer starts at 4. Appending it would lose one byte,
         // so the start has to equal the local length.
         return answer(206, w.package.substr(4), {{"content-range", "bytes 4-9/10"}});
       }, "partial response Content-Range did not match the local file", true},
      {"content range with a high byte", "abc", [](World& w, auto&) {
         // The start of 3 is right, but the end is not a digit, and the whole header is refused.
         return answer(206, w.package.substr(3), {{"content-range", "bytes 3-\xFF/10"}});
       }, "partial response Content-Range did not match the local file", true},
      {"416 on a short part", "abc", [](World&, auto&) { return answer(416, ""); },
       "server rejected the partial installer range; restarting from zero", false},
      {"500", "", [](World&, auto&) { return answer(500, ""); }, "unexpected HTTP status 500 Internal Server Error", false},
  };
  for (const auto& c : cases) {
    World w;
    w.routes.erase("https://api.vornix.test/v1/downloads/Vornix-26.11.209-linux-x86_64.tar.gz");
    w.routes[kPkgUrl] = [&](const platform::fake::RecordedRequest& r) { return c.serve(w, r); };
    auto p = w.plan();
    if (!c.part.empty()) {
      // Preparing first records this manifest as the accepted one. A part written without that
      // record would be removed as a stranger's, and the case would never send a Range.
      ASSERT_EQ(prepare_download(p).kind, PrepareOutcome::Kind::NeedsDownload);
      std::ofstream(p.part_path, std::ios::binary) << c.part;
    }
    w.cycle(p);
    EXPECT_TRUE(w.lines->has(c.want_log)) << c.name << "\n" << w.lines->all;
    EXPECT_FALSE(fs::exists(p.installer_path)) << c.name;
    EXPECT_TRUE(w.events.empty()) << c.name;
    EXPECT_EQ(fs::exists(p.part_path), c.part_kept) << c.name;
    EXPECT_TRUE(w.lines->has("[UPDATER] All configured download sources failed.")) << c.name;
  }
}

TEST(UpdateDownload, FullPartFinishedOn416AndStrangersPartRemoved) {
  World w;
  auto p = w.plan();
  ASSERT_EQ(prepare_download(p).kind, PrepareOutcome::Kind::NeedsDownload);
  std::ofstream(p.part_path, std::ios::binary) << w.package;
  w.cycle(p);
  // The server can only answer 416 here. Because the part already has the expected length, that
  // counts as complete and the file is verified and installed; the 3-byte part in the table above
  // starts over instead.
  EXPECT_EQ(w.http->requests().back().header("Range"), "bytes=" + std::to_string(w.package.size()) + "-");
  EXPECT_EQ(slurp(p.installer_path), w.package);
  EXPECT_EQ(w.events.size(), 1u);

  // A part file left under another release's accepted state is dropped before anything is fetched.
  World x;
  auto q = x.plan();
  // Version and hashes all differ from the current manifest, so the part written next cannot be
  // matched to it.
  ASSERT_TRUE(persist_accepted_manifest_state(q.temp_dir, {"26.11.150", std::string(64, '1'), std::string(64, '2'), "k"}));
  std::ofstream(q.part_path, std::ios::binary) << "stale";
  x.cycle(q);
  EXPECT_TRUE(x.lines->has("[UPDATER] Existing partial installer has no matching accepted manifest; removing it."));
  EXPECT_FALSE(x.lines->has("Resuming"));
  EXPECT_EQ(slurp(q.installer_path), x.package);

  EXPECT_EQ(content_range_start("bytes 100-199/200"), 100u);
  EXPECT_EQ(content_range_start("bytes +7-8/9"), 7u);
  // In turn: no start given, wrong case in the unit, no total, slash before the dash, a start too
  // large for 64 bits, and an empty start.
  for (const char* bad : {"bytes */200", "Bytes 1-2/3", "bytes 1-2", "bytes 1/2-3", "bytes 99999999999999999999-1/2", "bytes -1/2"})
    EXPECT_FALSE(content_range_start(bad)) << bad;
}

}  // namespace
