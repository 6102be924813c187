// A phone session from the accepted access session to its delete, over the scriptable stack and a
// scripted service that answers as a trusted phone would: the security context, the handshake
// and its four tokens, the request loop with stand-in workers, and the endings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "database/database.h"
#include "mobile_session/security.h"
#include "mobile_session/session_task.h"
#include "mobile_trust/peers.h"
#include "platform/fake/fake_webrtc.h"
#include "platform/webrtc_sdp.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/text.h"
#include "tests/mobile_access/phone_fixture.h"

namespace session_test {

using namespace tessaro_lib;
using namespace tessaro_lib::mobile_session;
using namespace std::chrono_literals;
namespace mt = mobile_trust;
namespace mr = mobile_runtime;
namespace sql = support::sqlite;
using nlohmann::json;
using platform::fake::FakeDataChannel;
using platform::fake::FakePeerConnection;
using platform::fake::RecordedRequest;
using platform::fake::ScriptedAnswer;

// Any bytes will do, as long as the hash in the answer's fingerprint and the certificate given to
// the fake connection come from the same ones.
constexpr const char* kCert = "fake DER certificate of the phone";
// The session record holds only the SHA-256 of this text. The text itself travels in the hello,
// and the first test checks that no log line contains it.
const std::string kProof = "the phone's proof of this session";

std::string b64(const std::string& bytes) { return support::text::encode_base64url(bytes); }

// Keeps the lines of the session's log target.
struct LogLines : support::log::Sink {
  // The session logs from its own thread while the test searches the lines.
  std::mutex mu;
  std::vector<std::string> lines;
  void write(const support::log::Record& r) override {
    std::lock_guard g(mu);
    lines.emplace_back(r.message);
  }
  bool has(const std::string& s) {
    std::lock_guard g(mu);
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

// The product's service for one access session, and the trusted phone behind it: the offer posted
// is answered at once with an answer SDP and a token the phone signs.
struct Service {
  // Guards the calls and the texts of the exchange: the session's thread writes them through
  // handle(), the test's thread reads them.
  std::mutex mu;
  json session;
  mt::crypto::EcKey viewer;  // the key the session names
  mt::crypto::EcKey signer;  // the key the phone signs with (the viewer's unless a test swaps it)
  std::vector<std::string> calls;
  std::string offer_sdp, offer_auth, answer_sdp, answer_auth, hello_auth;
  json ice = json{{"ice_servers", json::array({{{"urls", {"stun:198.18.0.1:3478"}}}})}};
  // Changes the claims before they are signed, so the signature is good and only the content is
  // wrong. forge is the opposite: right claims under a signature of the wrong key.
  std::function<void(mt::Claims&)> tamper_answer;
  bool forge = false;  // the tokens carry a signature of another key

  // Forgets the exchange and the tampering but keeps the session record and both keys, so the
  // trusted phone stays the same.
  void reset() {
    calls.clear();
    offer_sdp = offer_auth = answer_sdp = answer_auth = hello_auth = "";
    tamper_answer = nullptr;
    forge = false;
  }

  std::string sign(const mt::Claims& c) {
    std::string token = *mt::sign_pairing_token(c, signer);
    if (!forge) return token;
    auto other = mt::crypto::EcKey::generate(mt::crypto::system_random()).value();
    // Cuts at the last dot. The signed part stays as it was and only the signature is replaced, by
    // one from a key made for this single token.
    const std::string input = token.substr(0, token.rfind('.'));
    return input + "." + b64(*other.sign(input));
  }

  ScriptedAnswer handle(const RecordedRequest& r) {
    // Held for the whole call, including answer() below. That method must not take the mutex
    // again, since std::mutex is not recursive.
    std::lock_guard g(mu);
    const std::string path = r.url.substr(std::string(phone_fixture::kBase).size());
    calls.push_back(r.method + " " + path);
    // The id "as/1" becomes "as%2F1" here. A client that left the slash alone would miss each of
    // the paths compared below and get a 404.
    const std::string base = "/v1/mobile/access-sessions/" + auth::percent_encode_segment(session["id"].get<std::string>());
    json data = json::object();
    if (r.method == "GET" && path == "/v1/mobile/ice") {
      data = ice;
    } else if (r.method == "POST" && path == base + "/signal") {
      auto body = json::parse(r.body);
      offer_sdp = body["sdp"];
      offer_auth = body["auth"];
      // The answer is ready before the POST returns, so the next GET of the session already
      // carries it.
      answer();
    } else if (r.method == "GET" && path == base) {
      // The four exchange fields are laid over the stored record at each GET; until an offer is
      // posted they are empty strings.
      data = session;
      data["offer_sdp"] = offer_sdp;
      data["offer_auth"] = offer_auth;
      data["answer_sdp"] = answer_sdp;
      data["answer_auth"] = answer_auth;
    } else if (r.method != "DELETE" || path != base) {
      // Whatever is not known ends here. A DELETE of the session is the exception: it matches no
      // branch and falls through to the empty success below.
      ScriptedAnswer a;
      a.response.status = 404;
      a.response.body = R"({"ok":false,"error":{"code":"NOT_FOUND","message":"no such call"}})";
      return a;
    }
    ScriptedAnswer a;
    a.response.status = 200;
    a.response.body = json{{"ok", true}, {"data", data}}.dump();
    return a;
  }

  void answer() {
    rtc::DataChannelDescription d;
    d.ice_ufrag = "phone";
    d.ice_pwd = "phonephonephonephonephone";
    // The fingerprint is the raw digest of kCert. connect() later presents the same bytes as the
    // remote certificate, which is how the two can be matched.
    const std::string digest = support::hash::sha256(kCert);
    std::copy(digest.begin(), digest.end(), d.fingerprint.begin());
    d.setup = rtc::SetupRole::Active;
    rtc::Candidate c;
    c.foundation = "2";
    c.transport = "UDP";
    c.priority = 2122260223;
    c.address = "198.18.0.2";
    c.port = 50000;
    c.type = rtc::CandidateType::Host;
    d.candidates.push_back(c);
    answer_sdp = rtc::write_data_channel_description(d, 7, true);
    // Takes the part between the first and the last dot. In "a.b.c" the dots are at 1 and 3, so it
    // starts at 2 and is 3 - 1 - 1 = 1 character long.
    const std::string body = *support::text::decode_base64url(offer_auth.substr(
        offer_auth.find('.') + 1, offer_auth.rfind('.') - offer_auth.find('.') - 1));
    // Starts from the offer's own claims, so what is not set below, such as the desktop's nonce,
    // comes back unchanged.
    mt::Claims claims = *mt::read_pairing_claims(body);
    claims.role = mt::TokenRole::Answer;
    claims.identity_epoch = 1;
    claims.viewer_nonce = *mt::random_nonce();
    // Each token names the hash of the one before it: the answer that of the offer, the hello that
    // of the answer, and the ready token, checked in the first test, that of the hello. A token
    // changed in the middle breaks the chain.
    claims.previous_hash = mt::crypto::sha256_base64url(offer_auth);
    claims.sdp_hash = mt::crypto::sha256_base64url(answer_sdp);
    // Runs after the honest claims are filled in and before the signature. The hello is copied
    // from the result, so it carries the same change.
    if (tamper_answer) tamper_answer(claims);
    answer_auth = sign(claims);
    mt::Claims hello = claims;
    hello.role = mt::TokenRole::Hello;
    hello.previous_hash = mt::crypto::sha256_base64url(answer_auth);
    hello_auth = sign(hello);
  }
};

// Stand-ins for the workers: a search that waits until the test lets it go, a text read, a
// download task that reports what it was given.
struct Work {
  // Guards the plain fields below; the two atomics do without it. The one condition variable
  // announces the release of the search, the start of a download and its end, so each waiter tests
  // its own condition.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Becomes the file name of the one search result, so a long text here makes the whole answer too
  // large to send.
  std::string result_payload = "a";
  std::vector<std::string> downloads;
  // Kept after the task has returned, so a test can still see what the loop does to the control
  // when the session ends.
  std::shared_ptr<support::Watch<DownloadControl>> control;
  std::string completed;  // the digest the task saw the phone confirm
  std::atomic<int> checks{0};
  std::atomic<bool> fail_check{false};

  // The workers hold a pointer to this object, so it has to outlive the session thread that calls
  // them.
  SessionWork make() {
    SessionWork w;
    w.search = [this](const SessionContext&, records::Grant, mr::Search s, PermitGate::Permit) {
      std::unique_lock g(mu);
      // Holds the search open so that a test can send a second one meanwhile. release is never set
      // back here, so later searches pass straight through.
      cv.wait(g, [&] { return release; });
      mobile_search::SearchResponse r;
      r.request_id = s.request_id;
      mobile_search::SearchResult item;
      item.item.result_id = "res-1";
      item.item.filename = result_payload;
      item.download = mobile_download::DownloadSource{"/srv/a/alpha.txt", "/srv/a", {}, 11};
      item.text = mobile_text::TextSource{{"/srv/a/alpha.txt", "/srv/a", {}, 11}, 3};
      r.items.push_back(std::move(item));
      r.total = 1;
      return WorkerResult{s.request_id, WorkerAnswer(std::move(r))};
    };
    w.text = [](const SessionContext&, records::Grant, mobile_text::TextSource src, mr::ReadText m, PermitGate::Permit) {
      records::TextReadPage page;
      page.request_id = m.request_id;
      page.result_id = m.result_id;
      // Returns the path in place of a text, which shows the test which file the loop found for
      // the result id.
      page.text = src.file.path;
      return WorkerResult{m.request_id, WorkerAnswer(page)};
    };
    w.access_check = [this](const records::Grant&, const SessionContext&) {
      ++checks;
      return fail_check ? support::Status(support::err("UNAUTHORIZED|access session changed")) : support::Status();
    };
    // Runs until the phone completes or the loop cancels, as a transfer does.
    w.download = [this](DownloadTask job) {
      {
        // The block ends before the wait below. Holding the mutex through the wait would keep the
        // test from reading control, and so from finishing the download.
        std::lock_guard g(mu);
        downloads.push_back(job.transfer_id + " " + job.file.record.path);
        control = job.control;
        cv.notify_all();
      }
      job.control->wait_until_value(
          [](const DownloadControl& c) {
            return c.state == DownloadControl::State::Completed || c.state == DownloadControl::State::Cancelled;
          },
          30s);
      const DownloadControl last = job.control->get();
      std::lock_guard g(mu);
      // Either ending leaves a non-empty text, so a test waiting for one wakes up for a cancelled
      // download too.
      completed = last.state == DownloadControl::State::Completed ? last.sha256 : "not completed";
      cv.notify_all();
    };
    return w;
  }
  // Releases the search for good. TearDown calls it as well, so that a worker still waiting cannot
  // block the join.
  void let_go() {
    std::lock_guard g(mu);
    release = true;
    cv.notify_all();
  }
};

class SessionTest : public phone_fixture::PhoneAccessTest {
 public:
  void SetUp() override {
    PhoneAccessTest::SetUp();
    // SetUp can run several times within one test. Dropping these tables makes ensure_schema start
    // without the keys and profiles of the previous round.
    vx_test::pooled_exec(
        "DROP TABLE IF EXISTS mobile_browser_profiles; DROP TABLE IF EXISTS mobile_numeric_commits;"
        "DROP TABLE IF EXISTS mobile_numeric_budget; DROP TABLE IF EXISTS mobile_trusted_peers_v2;"
        "DROP TABLE IF EXISTS mobile_identities_v2;");
    sign_in("u-1");
    grant_ = grant_of("u-1", {{1, "/srv/a"}});
    ASSERT_TRUE(mobile_access::save_grant(*pa_, grant_).ok());
    owner_ = *mr::trust_owner_for_grant(grant_);
    {
      auto c = database::get_connection();
      ASSERT_TRUE(mt::ensure_schema(c->get()).ok());
      // Creates the desktop's identity ahead of the session. Its public key is kept because the
      // tests verify the ready token against it.
      local_key_ = mt::load_or_create_identity(c->get(), acc_->protector(), owner_, true)->public_key();
    }
    service_.reset();
    // The phone signs with the trusted key: a second handle on the same private key.
    service_.viewer = mt::crypto::EcKey::generate(mt::crypto::system_random()).value();
    service_.signer = mt::crypto::EcKey::from_pkcs8(mt::crypto::view(*service_.viewer.pkcs8())).value();
    trust(service_.viewer.public_point());
    // The slash in the id is there to exercise the URL encoding. The viewer key is the one trusted
    // just above, and the proof appears only as its hash.
    service_.session = {{"id", "as/1"},
                        {"user_id", "u-1"},
                        {"viewer_device_id", "viewer-1"},
                        {"computer_id", "d-1"},
                        {"connection_id", "c-1"},
                        {"proof_hash", support::hash::sha256_hex(kProof)},
                        {"security_protocol", 2},
                        {"viewer_public_key", b64(service_.viewer.public_point())}};
    http_->handler = [this](const RecordedRequest& r) { return service_.handle(r); };
    env_ = std::make_shared<SessionEnvironment>();
    env_->phone = pa_;
    env_->stack = stack_;
    // Most tests wait on real events, so they use real time. Those about timeouts and periodic
    // checks replace this with the manual clock_ before they start.
    env_->clock = support::Clock::real();
    env_->runtime = std::make_shared<support::Runtime>();
    env_->work = work_.make();
    log_ = std::make_shared<LogLines>();
    support::log::install("info", {log_});
  }
  // Joins before the members go, because destroying a joinable std::thread terminates the program.
  // The search is released first, then the identity change ends the session; without both, the
  // join could wait for good.
  void TearDown() override {
    if (task_.joinable()) {  // a check failed before the session ended
      work_.let_go();
      acc_->bump_identity_generation();
      task_.join();
    }
    // Comes after the join, so that the last lines of the session still find their sink.
    support::log::uninstall();
    PhoneAccessTest::TearDown();
  }

  // The key id is the hash of the point, and the epoch of 1 is the one the phone's claims carry in
  // Service::answer().
  void trust(const std::string& point) {
    vx_test::pooled_exec(
        "INSERT INTO mobile_trusted_peers_v2(owner,key_id,public_key,display_name,identity_epoch,approved_at) "
        "VALUES(?1,?2,?3,'',1,100)",
        {*mt::validate_identity_origin(owner_), mt::crypto::sha256_base64url(point),
         sql::Blob(point.begin(), point.end())});
  }

  // Parsed anew from the service's record at each call, so a change to service_.session applies
  // from the next start.
  mr::Session session() { return *mr::read_access_session(service_.session.dump()); }

  // Runs the session task on a thread of its own.
  void start() {
    task_ = std::thread([this] {
      run_session_task(env_, grant_, session(), acc_->identity_generation());
      // Lets the waiting loops in connect() stop early when the session is already over, without
      // using up their 10 seconds.
      ended_ = true;
    });
  }
  // The phone's side once the offer was answered: the transport up, then `hello` (the right one
  // when empty).
  std::shared_ptr<FakeDataChannel> connect(std::string hello = "") {
    // One deadline for all the polling loops in connect(), so a stuck session costs about 10
    // seconds for them together and not for each.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (stack_->connections().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    auto pc = stack_->last();
    if (!pc) return nullptr;
    auto ch = pc->wait_channel(std::string(kMessageChannel), 10s);
    // The direct path and the certificate are in place before the connection comes up, because
    // from then on the session may check them.
    pc->set_transports({true, rtc::DtlsState::Connected, rtc::IceState::Connected,
                        rtc::CandidatePair{rtc::CandidateType::Host, rtc::CandidateType::Host}});
    pc->set_remote_certificate(kCert);
    // The answer set makes the connection "connecting"; only then does it come up.
    while (pc->state() != rtc::PeerState::Connecting && !ended_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    pc->set_state(rtc::PeerState::Connected);
    if (hello.empty()) {
      // The service writes the hello's token on the session's thread, hence the lock. The token
      // exists only once an offer was posted and answered.
      std::lock_guard g(service_.mu);
      hello = json{{"type", "hello_v2"}, {"session_id", "as/1"}, {"proof", kProof}, {"auth", service_.hello_auth}}.dump();
    }
    if (!ch) return ch;
    ch->deliver(hello, true);
    // The session's "connecting" report may land after ours: once it answered the hello, the
    // answer was set, and a second report makes the connection usable for certain.
    while (ch->sent().empty() && !ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    pc->set_state(rtc::PeerState::Connected);
    return ch;
  }
  // The next message sent after the first `seen`.
  static json sent(FakeDataChannel& ch, std::size_t index) {
    // The index counts from 0, so message 2 needs three sent. If it does not come in time, the
    // expectation fails and a null value is returned, and nothing is read past the end.
    EXPECT_TRUE(ch.wait_sent(index + 1, 10s));
    auto all = ch.sent();
    return index < all.size() ? json::parse(all[index].data) : json();
  }
  void finish() {
    if (task_.joinable()) task_.join();
  }
  bool called(const std::string& call) {
    std::lock_guard g(service_.mu);
    return std::find(service_.calls.begin(), service_.calls.end(), call) != service_.calls.end();
  }
  // Ends the session by an identity change and waits for the task.
  void end_by_revoke() {
    acc_->bump_identity_generation();
    finish();
  }

  records::Grant grant_;
  mt::NumericContext owner_;
  std::string local_key_;
  Service service_;
  Work work_;
  std::shared_ptr<platform::fake::FakeWebRtc> stack_ = std::make_shared<platform::fake::FakeWebRtc>();
  std::shared_ptr<SessionEnvironment> env_;
  std::shared_ptr<LogLines> log_;
  std::thread task_;
  std::atomic<bool> ended_{false};
};

TEST_F(SessionTest, APhoneThatProvesItselfIsServedUntilItsTrustChanges) {
  start();
  auto ch = connect();
  // Joins the session first, because the failure message below reads the log lines and the calls
  // without their locks.
  if (!ch) finish();
  ASSERT_TRUE(ch) << (log_->lines.empty() ? "" : log_->lines[0]) << " calls " << service_.calls.size()
                  << (service_.calls.empty() ? "" : service_.calls[0]) << " "
                  << run_access_session(env_, grant_, session(), acc_->identity_generation()).error();
  // The offer: one data channel, the token of the local key over that SDP.
  json ready = sent(*ch, 0);
  EXPECT_EQ(ready["type"], "ready_v2");
  EXPECT_EQ(ready["session_id"], "as/1");
  EXPECT_EQ(ready["download"], true);
  EXPECT_EQ(ready["text"], true);
  EXPECT_EQ(ready["max_download_bytes"], 52428800);
  EXPECT_EQ(ready["display_profile_version"], 1);
  // Apart from the random nonces and the hashes, the expectation is built from what the test
  // knows, not from the token it checks.
  mt::TokenExpectation e;
  e.role = mt::TokenRole::Ready;
  e.server_origin = "https://svc.example";
  e.user_id = "u-1";
  e.computer_id = "d-1";
  e.connection_id = "c-1";
  e.session_id = "as/1";
  e.desktop_key_id = mt::crypto::sha256_base64url(local_key_);
  e.viewer_key_id = mt::crypto::sha256_base64url(service_.viewer.public_point());
  std::string answer_sdp_hash;
  {
    std::lock_guard g(service_.mu);
    EXPECT_EQ(service_.offer_auth.size() > 0, true);
    // The last link: the ready token has to name the hello it answers, which ties it to this one
    // exchange.
    e.previous_hash = mt::crypto::sha256_base64url(service_.hello_auth);
    answer_sdp_hash = mt::crypto::sha256_base64url(service_.answer_sdp);
    // The nonces are random for each session, so they are read from the answer's token. Its claims
    // started as a copy of the offer's and so hold the desktop's nonce beside the phone's own.
    auto claims = *mt::read_pairing_claims(*support::text::decode_base64url(service_.answer_auth.substr(
        service_.answer_auth.find('.') + 1, service_.answer_auth.rfind('.') - service_.answer_auth.find('.') - 1)));
    e.desktop_nonce = claims.desktop_nonce;
    e.viewer_nonce = *claims.viewer_nonce;
  }
  e.identity_epoch = 1;
  e.policy_version = 1;
  e.allow_server_relay = false;
  auto verified = mt::verify_pairing_token(ready["auth"].get<std::string>(), local_key_, e, answer_sdp_hash);
  EXPECT_TRUE(verified) << verified.error();
  EXPECT_TRUE(called("POST /v1/mobile/access-sessions/as%2F1/signal"));  // the id is one path segment

  // A search while one runs is busy; the first answers with a download reference.
  ch->deliver(R"({"type":"search","request_id":"r1","query":"alpha","mode":"mixed","page":1})", true);
  // The first search is held by the worker until let_go(), so this one surely meets it running,
  // and its refusal is message 1, ahead of the results.
  ch->deliver(R"({"type":"search","request_id":"r2","query":"alpha","mode":"mixed","page":1})", true);
  json busy = sent(*ch, 1);
  EXPECT_EQ(busy, json({{"type", "error"}, {"request_id", "r2"}, {"code", "MOBILE_SEARCH_BUSY"}}));
  work_.let_go();
  json results = sent(*ch, 2);
  ASSERT_EQ(results["type"], "results");
  EXPECT_EQ(results["data"]["request_id"], "r1");
  const std::string ref = results["data"]["items"][0]["download_ref"];
  EXPECT_EQ(ref.size(), 36u);

  // "res-1" is known to the loop from the results just sent; the next request shows that an id it
  // never sent counts as expired.
  ch->deliver(R"({"type":"read_text","request_id":"t1","result_id":"res-1","offset":0,"version":""})", true);
  json text = sent(*ch, 3);
  EXPECT_EQ(text["type"], "text");
  EXPECT_EQ(text["data"]["text"], "/srv/a/alpha.txt");
  ch->deliver(R"({"type":"read_text","request_id":"t2","result_id":"nope","offset":0,"version":""})", true);
  EXPECT_EQ(sent(*ch, 4), json({{"type", "error"}, {"request_id", "t2"}, {"code", "MOBILE_TEXT_REF_EXPIRED"}}));
  // An answer beyond the channel's limit is replaced by its code.
  work_.result_payload = std::string(70000, 'n');
  // The file name alone is 70000 bytes. The worker answers at once, since the search was released
  // earlier, so the refusal comes from the size of the answer.
  ch->deliver(R"({"type":"search","request_id":"r3","query":"alpha","mode":"mixed","page":1})", true);
  EXPECT_EQ(sent(*ch, 5), json({{"type", "error"}, {"request_id", "r3"}, {"code", "MOBILE_RESULT_TOO_LARGE"}}));

  // Only the first display profile of a session is stored.
  const std::string profile =
      R"({"type":"display_profile","request_id":"p1","fingerprint":"0b8e2f4c-1d3a-4c5e-9f70-1a2b3c4d5e6f","display_name":"Ada's phone"})";
  ch->deliver(profile, true);
  EXPECT_EQ(sent(*ch, 6), json({{"type", "display_profile_result"}, {"request_id", "p1"}, {"saved", true}}));
  // The repeat is answered, not treated as an error, but nothing is stored; the event therefore
  // fires once.
  ch->deliver(profile, true);
  EXPECT_EQ(sent(*ch, 7), json({{"type", "display_profile_result"}, {"request_id", "p1"}, {"saved", false}}));
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "mobile-browser-profile-changed"), 1);

  // A download by its reference; the phone's answers reach the task's control in order.
  ch->deliver(json{{"type", "download"}, {"transfer_id", "x-1"}, {"download_ref", "unknown"}}.dump(), true);
  EXPECT_EQ(sent(*ch, 8), json({{"type", "download_error"}, {"transfer_id", "x-1"}, {"code", "DOWNLOAD_REF_EXPIRED"}}));
  ch->deliver(json{{"type", "download"}, {"transfer_id", "x-2"}, {"download_ref", ref}}.dump(), true);
  std::shared_ptr<support::Watch<DownloadControl>> control;
  {
    std::unique_lock g(work_.mu);
    ASSERT_TRUE(work_.cv.wait_for(g, 10s, [&] { return work_.control != nullptr; }));
    EXPECT_EQ(work_.downloads, std::vector<std::string>{"x-2 /srv/a/alpha.txt"});
    control = work_.control;
  }
  // Had this early digest been accepted, the task would have ended with "early". The check for
  // "abc" below shows that it was not.
  ch->deliver(R"({"type":"download_complete","transfer_id":"x-2","sha256":"early"})", true);  // before ready: dropped
  ch->deliver(R"({"type":"download_ready","transfer_id":"x-9"})", true);                    // another transfer
  ch->deliver(R"({"type":"download_ready","transfer_id":"x-2"})", true);
  ch->deliver(R"({"type":"download_complete","transfer_id":"x-2","sha256":"abc"})", true);
  {
    std::unique_lock g(work_.mu);
    ASSERT_TRUE(work_.cv.wait_for(g, 10s, [&] { return !work_.completed.empty(); }));
    EXPECT_EQ(work_.completed, "abc");
  }

  // A revoke (any identity change) ends the session, then the access session is deleted.
  end_by_revoke();
  EXPECT_TRUE(log_->has("[MOBILE_SEARCH] session ended code=MOBILE_AUTHORIZATION_CHANGED"));
  EXPECT_TRUE(called("DELETE /v1/mobile/access-sessions/as%2F1"));
  EXPECT_GE(stack_->last()->close_calls(), 1);
  // The loop, once gone, leaves no download running.
  EXPECT_TRUE(control->wait_until_value([](const DownloadControl& c) { return c.state == DownloadControl::State::Cancelled; }, 10s));
  // The session thread has been joined, so the lines can be read without their lock.
  for (const auto& l : log_->lines) EXPECT_EQ(l.find(kProof), std::string::npos) << l;
}

// Endings of the handshake and of the loop, each with its text.
TEST_F(SessionTest, EachBrokenRuleEndsTheSessionWithItsText) {
  struct Case {
    const char* name;
    std::function<void(SessionTest&)> prepare;
    std::function<std::string(SessionTest&)> hello;  // empty: the right one
    std::vector<std::string> after;                  // sent after ready_v2
    std::string code;
    // False for sessions refused on their own record: they end before the offer, and even the ICE
    // servers are not asked for.
    bool offer_posted = true;
  };
  const auto hello_with = [](std::string session_id, std::string proof) {
    // Reads the service only when its case runs, because each case gets a SetUp of its own.
    return [=](SessionTest& t) {
      std::lock_guard g(t.service_.mu);
      return json{{"type", "hello_v2"}, {"session_id", session_id}, {"proof", proof}, {"auth", t.service_.hello_auth}}
          .dump();
    };
  };
  // The rows run from bad greetings and answers, over messages that break a rule after ready_v2,
  // to sessions refused before the offer. A forged signature and a signed claim that does not
  // belong end with the same code.
  const std::vector<Case> cases = {
      {"wrong proof", {}, hello_with("as/1", kProof + "x"), {}, "UNAUTHORIZED"},
      {"another session's proof", {}, hello_with("as/2", kProof), {}, "UNAUTHORIZED"},
      {"first greeting", {}, [](SessionTest&) { return std::string(R"({"type":"hello","session_id":"as/1","proof":"p"})"); }, {},
       "MOBILE_PROTOCOL_UNSUPPORTED"},
      {"answer by another key",
       [](SessionTest& t) { t.service_.forge = true; }, {}, {},
       "MOBILE_AUTH_BINDING_FAILED"},
      {"answer with a pairing id", [](SessionTest& t) { t.service_.tamper_answer = [](mt::Claims& c) { c.pairing_id = "p"; }; },
       {}, {}, "MOBILE_AUTH_BINDING_FAILED"},
      {"oversized search", {}, {}, {R"({"type":"search","request_id":"r","mode":"mixed","page":1,"query":")" +
                                     std::string(4097, 'q') + "\"}"},
       "MOBILE_PROTOCOL_INVALID"},
      {"greeting again", {}, {}, {R"({"type":"hello","session_id":"as/1","proof":"p"})"}, "MOBILE_PROTOCOL_UNSUPPORTED"},
      {"bad transfer id", {}, {}, {R"({"type":"download","transfer_id":"a_b","download_ref":"r"})"},
       "MOBILE_PROTOCOL_INVALID"},
      {"profile without request id", {}, {},
       {R"({"type":"display_profile","request_id":"","fingerprint":"f","display_name":"n"})"}, "MOBILE_PROTOCOL_INVALID"},
      {"untrusted viewer key",
       [](SessionTest& t) {
         // A well-formed key that was never added to the trusted peers, so trust is the rule that
         // fails.
         auto other = mt::crypto::EcKey::generate(mt::crypto::system_random()).value();
         t.service_.session["viewer_public_key"] = b64(other.public_point());
       },
       {}, {}, "MOBILE_TRUST_REQUIRED", false},
      {"first protocol",
       [](SessionTest& t) { t.service_.session["security_protocol"] = 1; }, {}, {}, "MOBILE_PROTOCOL_UNSUPPORTED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so each round takes the fixture down and builds it
    // again; the framework's own TearDown then matches the last SetUp.
    TearDown();
    // Replaced before SetUp, which copies the pointer into env_. A stack from the last round would
    // still list its old connection, and connect() would take that one.
    stack_ = std::make_shared<platform::fake::FakeWebRtc>();
    ended_ = false;
    SetUp();
    // Has to follow SetUp, which resets the tampering and writes the session record afresh.
    if (c.prepare) c.prepare(*this);
    start();
    if (c.offer_posted) {
      auto ch = connect(c.hello ? c.hello(*this) : "");
      ASSERT_TRUE(ch);
      if (!c.after.empty()) {
        if (sent(*ch, 0)["type"] != "ready_v2") {
          finish();
          FAIL() << (log_->lines.empty() ? "" : log_->lines[0]);
        }
        for (const auto& m : c.after) ch->deliver(m, true);
      }
    }
    // Only joins: the broken rule has to end the session by itself, and nothing here cancels it.
    finish();
    EXPECT_TRUE(log_->has("[MOBILE_SEARCH] session ended code=" + c.code)) << (log_->lines.empty() ? "" : log_->lines[0]);
    EXPECT_TRUE(called("DELETE /v1/mobile/access-sessions/as%2F1"));
    EXPECT_EQ(called("POST /v1/mobile/access-sessions/as%2F1/signal"), c.offer_posted);
    if (!c.offer_posted) {
      EXPECT_FALSE(called("GET /v1/mobile/ice"));
    }
  }
}

}  // namespace session_test

namespace session_test {

TEST_F(SessionTest, TheSecurityContextNeedsTheGrantAWellFormedTrustedViewerKeyAndTheLocalIdentity) {
  const std::string point = service_.viewer.public_point();
  auto with_key = [&](const std::string& key) {
    // Everything but the viewer key stays right, so an error can only come from the key.
    auto s = session();
    s.viewer_public_key = key;
    return prepare_session_security(*pa_, grant_, s);
  };
  auto ok = with_key(b64(point));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->viewer_public_key, point);
  EXPECT_EQ(ok->viewer_identity_epoch, 1u);
  EXPECT_EQ(ok->local.public_key(), local_key_);
  EXPECT_EQ(ok->relay_allowed, grant_.allow_server_relay);
  EXPECT_EQ(ok->authorization_generation, acc_->identity_generation());
  // Nothing has been exchanged yet, so the parts that belong to the offer and the answer are still
  // empty.
  EXPECT_TRUE(ok->offer_token_hash.empty());
  EXPECT_FALSE(ok->offer_claims || ok->answer);

  std::string standard = support::text::encode_base64(point);  // "+", "/" and "=" padding
  std::string not_04 = point;
  // An uncompressed point starts with the byte 0x04, so this one has the right length and the
  // wrong form.
  not_04[0] = 0x05;
  const auto other = mt::crypto::EcKey::generate(mt::crypto::system_random()).value();
  // Padding, the other alphabet, wrong lengths and a wrong first byte are all refused. The last
  // key is well formed but unknown, and it gets the same text as the malformed ones.
  for (const auto& key : {b64(point) + "=", standard, b64(point.substr(0, 33)), b64(point.substr(0, 64)),
                          b64(point + "x"), b64(not_04), b64(other.public_point())})
    EXPECT_EQ(with_key(key).error(), "MOBILE_TRUST_REQUIRED|local trust required") << key;

  records::Grant no_url = grant_;
  // Without a scheme the address yields no origin to bind the identity to.
  no_url.server_base_url = "svc.example";
  EXPECT_EQ(prepare_session_security(*pa_, no_url, session()).error(), "MOBILE_AUTH_BINDING_FAILED|peer identity mismatch");
  records::Grant other_account = grant_;
  other_account.user_id = "u-2";
  EXPECT_EQ(prepare_session_security(*pa_, other_account, session()).error(), "UNAUTHORIZED|account changed");
}

TEST_F(SessionTest, TheDeleteAfterTheEndLogsOnlyFailuresThatAreNotGoneOrSignedOut) {
  service_.session["security_protocol"] = 1;  // ends at once
  struct Case {
    int status;
    const char* code;
    bool logged;
  } cases[] = {{503, "SERVICE_UNAVAILABLE", true}, {404, "NOT_FOUND", false}, {401, "UNAUTHORIZED", false}};  // signed out last
  for (const auto& c : cases) {
    // has() searches all the lines kept, so a line from the previous status would count for this
    // one. The task runs on this thread, so no lock is needed.
    log_->lines.clear();
    http_->handler = [&](const RecordedRequest& r) {
      // Only the DELETE gets the scripted status; the other calls go to the normal service.
      if (r.method != "DELETE") return service_.handle(r);
      ScriptedAnswer a;
      a.response.status = c.status;
      a.response.body = json{{"ok", false}, {"error", {{"code", c.code}, {"message", "m"}}}}.dump();
      return a;
    };
    run_session_task(env_, grant_, session(), acc_->identity_generation());
    EXPECT_TRUE(log_->has("[MOBILE_SEARCH] session ended code=MOBILE_PROTOCOL_UNSUPPORTED"));
    // The 503 appears in the log as the general session code, not as the service's own.
    EXPECT_EQ(log_->has("[MOBILE_SEARCH] session cleanup failed code=MOBILE_SEARCH_FAILED"), c.logged) << c.code;
  }
}

}  // namespace session_test

namespace session_test {

// The handshake's waits, on the session's clock: gathering that never completes, then an answer
// that never comes.
TEST_F(SessionTest, TheHandshakeGivesUpOnGatheringAfter20sAndOnTheAnswerAfter45s) {
  env_->clock = clock_;
  struct Case {
    bool gathers;
    const char* text;
  } cases[] = {{false, "MOBILE_TIMEOUT|ICE gathering"}, {true, "MOBILE_TIMEOUT|waiting for answer"}};
  for (const auto& c : cases) {
    service_.reset();
    FakePeerConnection::Script script;
    // The first row leaves gathering open, so the session stops before it has an offer to post.
    // The second completes it, and the wait moves on to the answer.
    script.auto_gather = c.gathers;
    stack_->script(script);
    http_->handler = [this](const RecordedRequest& r) {
      // Bypasses Service::answer(), so later GETs of the session show an empty answer. The call is
      // noted as plain "POST", the text checked at the end of the round.
      if (r.method == "POST") {  // the offer is stored, never answered
        std::lock_guard g(service_.mu);
        service_.calls.push_back("POST");
        ScriptedAnswer a;
        a.response.status = 200;
        a.response.body = R"({"ok":true,"data":{}})";
        return a;
      }
      return service_.handle(r);
    };
    std::atomic<bool> done{false};
    support::Status result;
    std::thread t([&] {
      result = run_access_session(env_, grant_, session(), acc_->identity_generation());
      done = true;
    });
    while (!done) {
      // Moves the session's clock by a second for each real millisecond or so, so waits of 20 and
      // 45 seconds pass quickly. The pause gives the session's thread a chance to reach its next
      // wait.
      clock_->advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    t.join();
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(called("POST"), c.gathers);
  }
}

}  // namespace session_test

namespace session_test {

// The supervision's periodic check runs beside the served session and ends it when it fails.
TEST_F(SessionTest, AFailingAccessCheckEndsAServedSession) {
  env_->clock = clock_;
  start();
  auto ch = connect();
  ASSERT_TRUE(ch);
  ASSERT_EQ(sent(*ch, 0)["type"], "ready_v2");
  // Set only after ready_v2 was seen, so the failure meets a session being served and not one in
  // its handshake.
  work_.fail_check = true;
  // The periodic check runs on the session's clock, so time has to keep moving until the session
  // is over.
  while (!ended_) {
    clock_->advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  finish();
  EXPECT_GE(work_.checks.load(), 1);
  // The check's own text ends in "access session changed"; the line is searched for its code
  // alone.
  EXPECT_TRUE(log_->has("[MOBILE_SEARCH] session ended code=UNAUTHORIZED"));
  EXPECT_TRUE(called("DELETE /v1/mobile/access-sessions/as%2F1"));
}

}  // namespace session_test
