// Numeric pairing on a real database: frames and their checks, a whole pairing driven by a test
// phone from the start message to the acknowledgement, the stored peer and receipt, recovery, the
// attempt budget and the bad attempts that each end one attempt.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "auth/account.h"
#include "database/database.h"
#include "mobile_access/grant.h"
#include "mobile_trust/numeric/driver.h"
#include "mobile_trust/numeric/transport.h"
#include "mobile_trust/numeric/window.h"
#include "mobile_trust/peers.h"
#include "platform/fake/fake_data_protector.h"
#include "platform/fake/fake_http_client.h"
#include "support/hash.h"
#include "support/text.h"
#include "tests/fixtures/suite_database.h"
#include "tests/mobile_trust/trust_fakes.h"

using namespace tessaro_lib;
namespace mt = mobile_trust;
namespace nm = mobile_trust::numeric;
namespace sql = support::sqlite;
using nm::Json;
using vx_test::err_of;

namespace {

using vx_test::b64;
// Plays a phone against the desktop's pairing code through eleven messages. TestPhone builds the
// odd ones; apply_handshake_message answers with 2, 4, 6 and 10, while 8 comes from approving the
// comparison. Both sides keep the same transcript and later messages carry digests of it, so one
// left out or changed makes the next ones fail. A batch must be open first: state_ holds it and
// the pending pairing, and the tables hold the budget, peers and receipts. Later tests climb to
// the window status and to the transport over a scripted service. The pairing's time moves with
// clock_.
std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  EXPECT_TRUE(mt::crypto::system_random().fill(s.data(), n));
  return s;
}
// The result is dereferenced unchecked, so this is for messages that do encode; the oversized one
// below calls encode_frame itself.
std::string frame_of(const Json& v) { return *nm::encode_frame(v); }

// The phone's side, made from the primitives (the end-to-end script has an independent one).
struct TestPhone {
  // The identity key signs and is what the desktop stores as its peer. The ephemeral key serves
  // the key agreement alone, so a new phone object arrives at new direction keys.
  mt::crypto::EcKey identity = std::move(mt::crypto::EcKey::generate(mt::crypto::system_random())).value();
  mt::crypto::EcKey ephemeral = std::move(mt::crypto::EcKey::generate(mt::crypto::system_random())).value();
  std::string request_id = b64(random_bytes(32));
  // Empty until message 2 arrives, because the desktop chooses the session id.
  std::string psid;
  // It has 16 bytes because it also serves as the AES key under which the confirmation code is
  // computed.
  std::string na = random_bytes(16);
  // Holds both sides' messages in order, so index i is message i + 1.
  std::vector<Json> transcript;
  // All four stay empty until message 4. v2d authenticates what the phone sends, d2v what the
  // desktop sends.
  std::string v2d, d2v, code, h0;

  // Builds one phone message. The sequence number decides the kind, and message 1 carries a null
  // session id because none exists yet. An unsealed message still has both seal fields, set to
  // null, since the envelope's shape is fixed.
  Json message(int seq, Json payload, bool sealed) {
    Json core = {{"domain", "vornix-pairing-nc"},
                 {"version", 1},
                 {"suite", "NC-P256-CMAC-HKDF-SHA256-ES256"},
                 {"role", "viewer"},
                 {"kind", nm::kind_of(seq)},
                 {"seq", seq},
                 {"request_id", request_id},
                 {"pairing_session_id", seq == 1 ? Json(nullptr) : Json(psid)},
                 {"payload", std::move(payload)}};
    Json env = {{"core", core}, {"sig", nullptr}, {"mac", nullptr}};
    if (sealed) {
      // The order matters: the signature covers the core, and the MAC then covers the core
      // together with that signature.
      env["sig"] = b64(*identity.sign(nm::canonical_bytes(core)));
      env["mac"] = b64(support::hash::hmac_sha256(v2d, nm::canonical_bytes(Json{{"core", core}, {"sig", env["sig"]}})));
    }
    return env;
  }
  Json start(const mt::NumericContext& ctx) {
    auto m = message(1,
                     {{"account_id", ctx.user_id},
                      {"computer_id", ctx.desktop_device_id},
                      {"server_origin", ctx.server_origin},
                      {"viewer_public_key", b64(identity.public_point())},
                      {"viewer_epoch", 1},
                      {"viewer_ephemeral", b64(ephemeral.public_point())}},
                     false);
    // Assigned rather than appended: a start message begins the transcript anew.
    transcript = {m};
    return m;
  }
  // Takes the desktop's frame into the transcript; after message 4 derives what both sides share.
  void receive(const std::string& frame) {
    auto m = nm::decode_frame(frame);
    ASSERT_TRUE(m.ok());
    transcript.push_back(*m);
    if (transcript.size() == 2) psid = (*m)["core"]["pairing_session_id"];
    // The keys are derived once, when message 4 arrives; messages 2, 6, 8 and 10 are just added.
    if (transcript.size() != 4) return;
    const auto& p2 = transcript[1]["core"]["payload"];
    // A public point is a format byte, X and Y, so substr(1, 32) below picks the X coordinate.
    const auto pkd = *mt::crypto::decode_fixed_base64url(p2["desktop_ephemeral"].get<std::string>(), 65);
    const auto nb = *mt::crypto::decode_fixed_base64url((*m)["core"]["payload"]["nonce"].get<std::string>(), 16);
    const auto pkv = ephemeral.public_point();
    // The commitment made before Na was known binds Nb.
    EXPECT_EQ(b64(*nm::commitment(nb, pkd.substr(1, 32), pkv.substr(1, 32))), p2["commitment"]);
    // The digest takes in message 4, which has to be in the transcript already. It goes into the
    // key derivation, so two sides that saw different messages end up with different keys.
    h0 = nm::transcript_digest(transcript, 4);
    auto shared = ephemeral.ecdh(*mt::crypto::EcKey::from_public_point(pkd));
    auto keys = nm::derive_direction_keys(mt::crypto::view(*shared), h0);
    v2d = std::string(mt::crypto::view(keys->first));
    d2v = std::string(mt::crypto::view(keys->second));
    // The viewer's X comes first here, while the commitment above takes the desktop's X first.
    code = *nm::confirmation_code(na, pkv.substr(1, 32), pkd.substr(1, 32), nb);
  }
  // Sealing starts at message 5, since the keys do not exist before message 4. The message joins
  // the transcript at once, so a digest of the earlier messages must be computed before this call,
  // as the callers do in its arguments.
  Json next(int seq, Json payload) {
    auto m = message(seq, std::move(payload), seq >= 5);
    transcript.push_back(m);
    return m;
  }
};

// Gives each test its own pairing service, manual clock and database connection. The member order
// matters: np_ is built from account_ptr_ and clock_ptr_, and services_ and state_ refer into np_,
// so they must come after it.
class NumericPairing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_ = vx_test::start_suite_database("vx-numeric-"); }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void SetUp() override {
    // The tables must go before ensure_schema below makes them again, empty.
    vx_test::pooled_exec(
        "DROP TABLE IF EXISTS mobile_browser_profiles; DROP TABLE IF EXISTS mobile_numeric_commits;"
        "DROP TABLE IF EXISTS mobile_numeric_budget; DROP TABLE IF EXISTS mobile_trusted_peers_v2;"
        "DROP TABLE IF EXISTS mobile_identities_v2;");
    auto c = database::get_connection();
    ASSERT_TRUE(c.ok());
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(mt::ensure_schema(conn()).ok());
  }
  sql::Connection& conn() { return conn_->get(); }

  // The phone's first message through the pairing service; answers message 2.
  support::Result<std::string> begin(TestPhone& phone) {
    // The macro returns a refusal to the caller as an error. A start that is accepted without an
    // answer gives "".
    VX_TRY_ASSIGN(auto reply, nm::apply_handshake_message(*np_, conn(), ctx_, frame_of(phone.start(ctx_))));
    return reply.value_or("");
  }
  // One later phone message; the desktop's answer, "" when none, or the failure.
  support::Result<std::string> step(const Json& m) {
    VX_TRY_ASSIGN(auto reply, nm::apply_handshake_message(*np_, conn(), ctx_, frame_of(m)));
    // No reply can mean two things, told apart by the pending pairing after the call: it is still
    // there after message 7 and gone after message 11.
    return reply.value_or(state_.pending ? "" : "completed");
  }
  // Messages 1 to 6; the phone holds the shared keys after it.
  void run_to_comparison(TestPhone& phone) {
    auto m2 = begin(phone);
    ASSERT_TRUE(m2.ok()) << m2.error();
    phone.receive(*m2);
    // The phone shows Na only now, after message 2 has fixed the desktop's commitment to Nb.
    // Neither side can pick its nonce to suit the other's.
    auto m4 = step(phone.next(3, {{"nonce", b64(phone.na)}}));
    ASSERT_TRUE(m4.ok()) << m4.error();
    phone.receive(*m4);
    auto m6 = step(phone.next(5, {{"h0", phone.h0}}));
    ASSERT_TRUE(m6.ok()) << m6.error();
    phone.receive(*m6);
  }
  // The table name goes straight into the SQL, so pass literals.
  std::int64_t count(const char* table) { return *sql::query_i64(conn(), std::string("SELECT count(*) FROM ") + table); }

  static std::filesystem::path root_;
  std::shared_ptr<platform::fake::FakeDataProtector> protector_ = std::make_shared<platform::fake::FakeDataProtector>();
  std::shared_ptr<auth::Account> account_ptr_ =
      std::make_shared<auth::Account>(std::make_shared<platform::fake::FakeHttpClient>(), protector_, nullptr);
  auth::Account& account_ = *account_ptr_;
  std::shared_ptr<support::ManualClock> clock_ptr_ = std::make_shared<support::ManualClock>();
  support::ManualClock& clock_ = *clock_ptr_;
  std::shared_ptr<nm::NumericPairing> np_ =
      std::make_shared<nm::NumericPairing>(mobile_access::PhoneAccess::create(account_ptr_), clock_ptr_);
  nm::NumericServices& services_ = np_->services();
  nm::NumericPairingState& state_ = np_->state();
  mt::NumericContext ctx_{"https://127.0.0.1:8443", "u-1", "d-1"};
  std::optional<database::PooledConnection> conn_;
};
std::filesystem::path NumericPairing::root_;

TEST(NumericFrame, OnlyCanonicalEnvelopesOfTheRightShapeEnter) {
  const std::string id = b64(std::string(32, 'r')), psid = b64(std::string(32, 'p'));
  // One valid message 2 is the base for the variants below.
  Json m2 = nm::build_desktop_message(2, id, psid, Json::object());
  const auto frame = frame_of(m2);
  ASSERT_TRUE(nm::decode_frame(frame).ok());
  auto raw = *support::text::decode_base64url(frame);
  // Edits one piece of the decoded JSON and encodes the bytes directly, because encode_frame would
  // write them in canonical form again. It works on a copy of raw, so edits do not add up, and the
  // check on find() reports a piece that is not there.
  auto variant = [&](const std::string& from, const std::string& to) {
    auto s = raw;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return b64(s.replace(at, from.size(), to));
  };
  // The entries cover exact base64url, canonical bytes, whole numbers for seq and version, a role
  // and kind that fit seq, extra and repeated keys, a signature on an unsealed message, and a
  // request id in canonical base64url. In the last one B is 000001, and 32 bytes leave the two low
  // bits of the 43rd character unused.
  const std::string refused[] = {
      frame + "=",
      b64(raw + " "),
      variant("\"seq\":2", "\"seq\":2.0"),
      variant("\"seq\":2", "\"seq\":\"2\""),
      variant("\"seq\":2", "\"seq\":12"),
      variant("\"seq\":2", "\"seq\":0"),
      variant("\"version\":1", "\"version\":1.0"),
      variant("\"role\":\"desktop\"", "\"role\":\"viewer\""),
      variant("\"kind\":\"accept_commit\"", "\"kind\":\"start\""),
      variant("{\"core\"", "{\"x\":1,\"core\""),
      variant("\"mac\":null", "\"mac\":null,\"mac\":null"),
      variant("\"sig\":null", "\"sig\":\"" + b64(std::string(64, 's')) + "\""),
      b64(*support::text::decode_base64url(frame_of(nm::build_desktop_message(2, id.substr(0, 42) + "B", psid, {})))),
  };
  for (const auto& r : refused) EXPECT_EQ(err_of(nm::decode_frame(r)), nm::kMismatch) << r;
  // Message 6 unsealed, and a start message with a session id, are refused.
  EXPECT_FALSE(nm::decode_frame(frame_of(nm::build_desktop_message(6, id, psid, {}))).ok());

  // 8192 canonical bytes pass both ways, 8193 neither.
  Json big = nm::build_desktop_message(2, id, psid, Json{{"pad", ""}});
  // The size with an empty pad is measured first. An "x" adds one byte, so 8192 - base of them
  // reach the limit exactly.
  const auto base = nm::canonical_bytes(big).size();
  big["core"]["payload"]["pad"] = std::string(8192 - base, 'x');
  ASSERT_EQ(nm::canonical_bytes(big).size(), 8192u);
  EXPECT_TRUE(nm::decode_frame(frame_of(big)).ok());
  big["core"]["payload"]["pad"] = std::string(8193 - base, 'x');
  EXPECT_FALSE(nm::encode_frame(big).ok());
  // This frame is made by hand because encode_frame refuses to; the decoder has to hold the limit
  // on its own.
  EXPECT_EQ(err_of(nm::decode_frame(b64(nm::canonical_bytes(big)))), nm::kMismatch);
  // 8192 bytes take 10923 base64url characters, so a text of 10925 cannot be an allowed message.
  EXPECT_EQ(err_of(nm::decode_frame(std::string(10925, 'A'))), nm::kMismatch);

  EXPECT_TRUE(nm::json_value_eq(Json::parse("[1,{\"a\":\"x\"}]"), Json::parse("[1,{\"a\":\"x\"}]")));
  // The comparison is strict about the kind of number: 1 and 1.0 are not equal here.
  EXPECT_FALSE(nm::json_value_eq(Json::parse("1"), Json::parse("1.0")));
  EXPECT_FALSE(nm::json_value_eq(Json::parse("{\"a\":1}"), Json::parse("{\"a\":1,\"b\":2}")));
}

TEST(NumericCode, SixDigitsFromViewerXThenDesktopXThenNb) {
  const std::string na(16, 'a'), nb(16, 'b'), vx(32, 'v'), dx(32, 'd');
  auto code = nm::confirmation_code(na, vx, dx, nb);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->size(), 6u);
  // Swapping the two X coordinates must change the code, or it would not show which key belongs to
  // which side.
  EXPECT_NE(*code, *nm::confirmation_code(na, dx, vx, nb));
  // Works the code out again from the bare CMAC: the key is Na, and the data is the viewer's X,
  // the desktop's X and Nb.
  auto tag = *mt::crypto::aes_cmac(na, vx + dx + nb);
  const auto* t = reinterpret_cast<const unsigned char*>(tag.data());
  // Reads the last four of the tag's 16 bytes as a big-endian number and keeps its last six
  // digits. Bytes 00 0F 42 41 are 1000001, which gives 1.
  const unsigned value = ((unsigned{t[12]} << 24) | (unsigned{t[13]} << 16) | (unsigned{t[14]} << 8) | t[15]) % 1000000u;
  char expect[8];
  // Zeros fill the front, so a value of 1 is shown as "000001".
  std::snprintf(expect, sizeof(expect), "%06u", value);
  EXPECT_EQ(*code, expect);
  // The commitment is a CMAC under Nb with the desktop's X first and a zero byte at the end: 32 +
  // 32 + 1 = 65 bytes of data.
  EXPECT_EQ(*nm::commitment(nb, dx, vx), *mt::crypto::aes_cmac(nb, dx + vx + std::string(1, '\0')));
}

// The same values computed by python3-cryptography for the same scalars, nonces and messages.
TEST(NumericCode, AgreesWithAnIndependentViewer) {
  auto viewer = mt::crypto::EcKey::from_scalar(vx_test::hex("0f56db78ca460b055c500064824bed999a25aaf48ebb519ac201537b85479813"));
  auto desktop = mt::crypto::EcKey::from_scalar(vx_test::hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
  ASSERT_TRUE(viewer.ok() && desktop.ok());
  const auto pkv = viewer->public_point(), pkd = desktop->public_point();
  std::string na, nb;
  // Na is 00 to 0f and Nb is 10 to 1f, which the other implementation can repeat.
  for (int i = 0; i < 16; ++i) {
    na.push_back(static_cast<char>(i));
    nb.push_back(static_cast<char>(16 + i));
  }
  EXPECT_EQ(support::hash::to_hex(*nm::commitment(nb, pkd.substr(1, 32), pkv.substr(1, 32))), "9b7db085eb5622fbf3eb847e85f2e0ea");
  EXPECT_EQ(*nm::confirmation_code(na, pkv.substr(1, 32), pkd.substr(1, 32), nb), "503467");
  const std::vector<Json> msgs = {Json::parse(R"({"core":{"seq":1,"payload":{"x":"\u00e9/\u0001"}},"sig":null,"mac":null})"),
                                  Json::parse(R"({"core":{"seq":2,"a":[1,-2,true]},"sig":null,"mac":null})")};
  // Canonical form sorts the keys, leaves out spaces, writes é as raw UTF-8 and the slash as it
  // is, and escapes the control character. Both sides hash and sign these bytes, so any difference
  // in writing would break the pairing.
  EXPECT_EQ(nm::canonical_bytes(Json(msgs)),
            "[{\"core\":{\"payload\":{\"x\":\"\xC3\xA9/\\u0001\"},\"seq\":1},\"mac\":null,\"sig\":null},"
            "{\"core\":{\"a\":[1,-2,true],\"seq\":2},\"mac\":null,\"sig\":null}]");
  const auto h0 = nm::transcript_digest(msgs, 2);
  EXPECT_EQ(h0, "6MWRj5pGO1oCVE8nxPk7M4WtJnAx6QJsDmIXOZHzm4s");
  // Here the desktop's private key meets the viewer's public one; TestPhone does it the other way
  // round and gets the same secret.
  auto shared = desktop->ecdh(*mt::crypto::EcKey::from_public_point(pkv));
  auto keys = nm::derive_direction_keys(mt::crypto::view(*shared), h0);
  ASSERT_TRUE(keys.ok());
  // The first key is for viewer to desktop and the second for desktop to viewer, the order in
  // which TestPhone takes them.
  EXPECT_EQ(support::hash::to_hex(mt::crypto::view(keys->first)),
            "bf704659d417531fb4f6840c72ad3b4e715be2702f2671f40803ceb84398ee1a");
  EXPECT_EQ(support::hash::to_hex(mt::crypto::view(keys->second)),
            "064ff7e189428cdc964c296842ac2d340f0bc2639ed9f490e09a5869c220f9dc");
}

TEST_F(NumericPairing, APhoneIsPairedCommittedAndRecoverable) {
  // Before any batch the budget reads as 0 and not as an error.
  ASSERT_EQ(*nm::remaining_budget(conn()), 0);
  ASSERT_TRUE(nm::start_batch(services_, state_, conn(), ctx_).ok());
  EXPECT_EQ(*nm::remaining_budget(conn()), 3);
  // 43 characters are 32 bytes in base64url.
  EXPECT_EQ(state_.batch->window_id.size(), 43u);

  TestPhone phone;
  run_to_comparison(phone);
  auto view = nm::comparison_view(*state_.pending);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->code, phone.code);
  // The binding is the digest of the first six messages, so an approval that names it covers all
  // that was exchanged up to the comparison.
  EXPECT_EQ(view->binding, nm::transcript_digest(phone.transcript, 6));
  // A repeated message 5 gets message 6 again.
  EXPECT_EQ(*step(phone.transcript[4]), frame_of(phone.transcript[5]));

  // The phone confirms first; the approval then makes message 8.
  EXPECT_EQ(*step(phone.next(7, {{"h0", phone.h0}, {"binding", view->binding}, {"decision", "match"}})), "");
  // A wrong binding is refused without ending the attempt: the call after it, with the right one,
  // still succeeds.
  EXPECT_EQ(err_of(nm::approve_comparison(*state_.pending, view->pairing_session_id, b64(std::string(32, 'x')))),
            nm::kMismatch);
  // Message 7 is already in, so the approval can return message 8 at once.
  auto m8 = nm::approve_comparison(*state_.pending, view->pairing_session_id, view->binding);
  ASSERT_TRUE(m8.ok() && *m8);
  phone.receive(**m8);
  // Message 8 is signed by the desktop's identity and MAC'd under the desktop-to-viewer key.
  const Json& e8 = phone.transcript[7];
  // e8 refers into the phone's transcript, so it is used before the next message makes that vector
  // grow.
  EXPECT_TRUE(mt::crypto::hmac_sha256_equals(
      phone.d2v, nm::canonical_bytes(Json{{"core", e8["core"]}, {"sig", e8["sig"]}}),
      *mt::crypto::decode_fixed_base64url(e8["mac"].get<std::string>(), 32)));
  // Copied while the pairing is pending: the acknowledgement clears state_.pending, and the
  // recovery below still needs the key.
  const auto desktop_pk = state_.pending->identity.public_key();
  EXPECT_TRUE(mt::crypto::EcKey::from_public_point(desktop_pk)->verify(
      nm::canonical_bytes(e8["core"]), *mt::crypto::decode_fixed_base64url(e8["sig"].get<std::string>(), 64)));

  // `confirmed` is the digest of eight messages; as an argument it is computed before next() adds
  // message 9.
  auto m10 = step(phone.next(9, {{"h0", phone.h0}, {"confirmed", nm::transcript_digest(phone.transcript, 8)}}));
  ASSERT_TRUE(m10.ok()) << m10.error();
  phone.receive(*m10);
  // The receipt on disk is message 10 character for character, which lets a recovery hand it out
  // again later.
  EXPECT_EQ(*sql::query_text(conn(), "SELECT receipt FROM mobile_numeric_commits"), *m10);
  // The receipt covers the nine messages before it and cannot include itself.
  EXPECT_EQ(phone.transcript[9]["core"]["payload"]["prepared"], nm::transcript_digest(phone.transcript, 9));
  const Json commit_id = phone.transcript[9]["core"]["payload"]["commit_id"];
  EXPECT_EQ(*step(phone.next(11, {{"h0", phone.h0}, {"commit_id", commit_id},
                                  {"commit", nm::transcript_digest(phone.transcript, 10)}})),
            "completed");

  auto peers = mt::list_trusted_peers(conn(), ctx_);
  ASSERT_TRUE(peers.ok() && peers->size() == 1);
  // A peer's key id is the SHA-256 of its public point in base64url, so it can be worked out from
  // the key.
  EXPECT_EQ((*peers)[0].key_id, mt::crypto::sha256_base64url(phone.identity.public_point()));
  EXPECT_EQ((*peers)[0].identity_epoch, 1u);
  // Pairing does not count as an authentication, so the time is still empty.
  EXPECT_FALSE((*peers)[0].last_authenticated_at);
  // A successful pairing uses up an attempt as well: 3 - 1 = 2.
  EXPECT_EQ(*nm::remaining_budget(conn()), 2);

  // Recovery: a signed request gets the receipt back, signed by the desktop.
  Json request = {{"domain", "vornix-nc1-recovery"},
                  {"account_id", ctx_.user_id},
                  {"computer_id", ctx_.desktop_device_id},
                  {"server_origin", ctx_.server_origin},
                  {"desktop_public_key", b64(desktop_pk)},
                  {"desktop_epoch", 1},
                  {"pairing_session_id", phone.psid},
                  {"tc", nm::transcript_digest(phone.transcript, 9)},
                  {"binding", nm::transcript_digest(phone.transcript, 6)},
                  {"challenge", b64(random_bytes(32))},
                  {"viewer_public_key", b64(phone.identity.public_point())},
                  {"viewer_epoch", 1}};
  // Signs the canonical bytes of the request alone and then wraps both. Altered requests are
  // signed anew through it, so the refusals below are due to their content and not to a stale
  // signature.
  auto signed_request = [&](const Json& r) {
    return b64(nm::canonical_bytes(Json{{"request", r}, {"sig", b64(*phone.identity.sign(nm::canonical_bytes(r)))}}));
  };
  auto answer = nm::answer_recovery(services_, conn(), ctx_, signed_request(request));
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Nothing is reported as abandoned while the commit can still be recovered.
  EXPECT_FALSE(answer->abandoned);
  auto result = Json::parse(*support::text::decode_base64url(answer->response));
  EXPECT_EQ(result["core"]["status"], "COMMITTED");
  EXPECT_TRUE(nm::json_value_eq(result["core"]["receipt"], phone.transcript[9]));
  // The whole request comes back inside the signed core, challenge included, which ties the answer
  // to this one request.
  EXPECT_TRUE(nm::json_value_eq(result["core"]["request"], request));
  EXPECT_TRUE(mt::crypto::EcKey::from_public_point(desktop_pk)->verify(
      nm::canonical_bytes(result["core"]), *mt::crypto::decode_fixed_base64url(result["sig"].get<std::string>(), 64)));

  auto wrong_epoch = request;
  // The desktop's identity is at epoch 1, so a request that names 2 is meant for another key.
  wrong_epoch["desktop_epoch"] = 2;
  EXPECT_EQ(err_of(nm::answer_recovery(services_, conn(), ctx_, signed_request(wrong_epoch))), nm::kMismatch);
  auto extra = request;
  // A field beyond the fixed set is refused even though the signature covers it.
  extra["more"] = 1;
  EXPECT_EQ(err_of(nm::answer_recovery(services_, conn(), ctx_, signed_request(extra))), nm::kMismatch);

  // After the revocation the commit is gone and nothing is recoverable.
  ASSERT_TRUE(*mt::revoke_trusted_peer(account_, conn(), ctx_, (*peers)[0].key_id));
  // The request itself is still valid, so the call succeeds, and the status together with a null
  // receipt tells the phone that there is nothing left.
  answer = nm::answer_recovery(services_, conn(), ctx_, signed_request(request));
  ASSERT_TRUE(answer.ok());
  result = Json::parse(*support::text::decode_base64url(answer->response));
  EXPECT_EQ(result["core"]["status"], "NO_RECOVERABLE_COMMIT");
  EXPECT_TRUE(result["core"]["receipt"].is_null());
  ASSERT_TRUE(answer->abandoned);
  // The caller learns which pairing session the phone was asking about.
  EXPECT_EQ(answer->abandoned->pairing_session_id, phone.psid);
}

TEST_F(NumericPairing, EachBadAttemptEndsOneAttemptAndTheBudgetRunsOut) {
  ASSERT_TRUE(nm::start_batch(services_, state_, conn(), ctx_).ok());
  {  // message 7 that does not say "match"
    TestPhone phone;
    run_to_comparison(phone);
    auto binding = nm::transcript_digest(phone.transcript, 6);
    // Seal, h0 and binding are all right; the decision alone ends the attempt.
    EXPECT_EQ(err_of(step(phone.next(7, {{"h0", phone.h0}, {"binding", binding}, {"decision", "mismatch"}}))),
              nm::kMismatch);
    EXPECT_FALSE(state_.pending);
  }
  // The attempt was paid for when it started: 3 - 1 = 2.
  EXPECT_EQ(*nm::remaining_budget(conn()), 2);
  {  // message 5 MAC'd under a wrong key
    TestPhone phone;
    auto m2 = begin(phone);
    ASSERT_TRUE(m2.ok());
    phone.receive(*m2);
    auto m4 = step(phone.next(3, {{"nonce", b64(phone.na)}}));
    ASSERT_TRUE(m4.ok());
    phone.receive(*m4);
    // Replaced after message 4 has derived the real key. The signature on message 5 is therefore
    // good and its MAC is not.
    phone.v2d = random_bytes(32);
    EXPECT_EQ(err_of(step(phone.next(5, {{"h0", phone.h0}}))), nm::kMismatch);
  }
  EXPECT_EQ(*nm::remaining_budget(conn()), 1);
  {  // message 3 with a 15-byte nonce
    TestPhone phone;
    auto m2 = begin(phone);
    ASSERT_TRUE(m2.ok());
    phone.receive(*m2);
    // The text decodes well, but to 15 bytes instead of 16. Message 3 carries no seal, so the
    // length check is what refuses it.
    EXPECT_EQ(err_of(step(phone.next(3, {{"nonce", b64(random_bytes(15))}}))), nm::kMismatch);
  }
  EXPECT_EQ(*nm::remaining_budget(conn()), 0);
  TestPhone fourth;
  // With nothing left in the budget the start message itself is refused, though the batch has not
  // timed out.
  EXPECT_EQ(err_of(begin(fourth)), nm::kBudgetSpent);
  // None of the three attempts got as far as a commit, so no peer and no receipt were stored.
  EXPECT_EQ(count("mobile_trusted_peers_v2"), 0);
  EXPECT_EQ(count("mobile_numeric_commits"), 0);
}

TEST_F(NumericPairing, BatchesEndWithTheirDeadlineAndAnyChangeOfAuthorization) {
  ASSERT_TRUE(nm::start_batch(services_, state_, conn(), ctx_).ok());
  TestPhone phone;
  run_to_comparison(phone);
  // A live pending pairing blocks a new batch; a second claim is refused while one is active.
  EXPECT_EQ(err_of(nm::start_batch(services_, state_, conn(), ctx_)), "MOBILE_PAIRING_PENDING|cancel the current operation");
  auto identity = mt::load_or_create_identity(conn(), *protector_, ctx_, false);
  // The answer is the same as for a spent budget although two attempts are left: while one claim
  // is active a second is not given.
  EXPECT_EQ(err_of(nm::claim_attempt(conn(), *identity, state_.batch->window_id, b64(random_bytes(32)))), nm::kBudgetSpent);
  // The refused claim costs nothing; the 2 is what the running pairing left of 3.
  EXPECT_EQ(*nm::remaining_budget(conn()), 2);

  // A change of the identity generation voids the batch and the pending pairing's next step.
  account_.bump_identity_generation();
  EXPECT_EQ(err_of(nm::check_pairing_current(services_, state_, ctx_)), nm::kExpired);
  // The pending pairing fails its own check too, with a different error from the batch's.
  EXPECT_EQ(err_of(nm::check_pairing_fresh(services_, *state_.pending, conn())), nm::kMismatch);
  ASSERT_TRUE(nm::start_batch(services_, state_, conn(), ctx_).ok());  // the stale batch no longer blocks
  // The new batch discards the pairing that belonged to the old one.
  EXPECT_FALSE(state_.pending);
  // The budget is set to 3 again and not added to the 2 that were left.
  EXPECT_EQ(*nm::remaining_budget(conn()), 3);

  // A batch lasts 300 s, and at exactly 300 s it has already expired.
  clock_.advance(std::chrono::seconds(300));
  EXPECT_EQ(err_of(nm::check_pairing_current(services_, state_, ctx_)), nm::kExpired);
  ASSERT_TRUE(nm::end_batch(state_, conn()).ok());
  EXPECT_FALSE(state_.batch);
  // Ending when no batch is open succeeds too, so callers need not check first.
  EXPECT_TRUE(nm::end_batch(state_, conn()).ok());
}

TEST_F(NumericPairing, TheWindowFollowsThePairingToCompletedAndClosesOnRevocation) {
  // Reads the status afresh on each call. A failed read is reported and gives an empty status, so
  // that the test can go on.
  auto status = [&] {
    auto st = np_->read_window_state(conn(), ctx_);
    EXPECT_TRUE(st.ok()) << st.error();
    return st.ok() ? *st : nm::NumericWindowStatus{};
  };
  const auto closed = status();
  // The whole text is compared, which fixes the order of the fields and the nulls of a closed
  // window. The authorization revision is the account's identity generation written as a string.
  EXPECT_EQ(nm::write_window_status(closed),
            R"({"window_open":false,"window_id":null,"authorization_revision":")" +
                std::to_string(account_.identity_generation()) +
                R"(","remaining_ms":0,"remaining":0,"phase":"closed","operation":null,"result":null})");
  ASSERT_TRUE(nm::open_batch(*np_, conn(), ctx_).ok());
  clock_.advance(std::chrono::milliseconds(1500));
  auto idle = status();
  EXPECT_EQ(idle.phase, "idle");
  EXPECT_EQ(idle.remaining, 3);
  // 300000 ms less the 1500 that have passed leave 298500.
  EXPECT_EQ(idle.remaining_ms, 298500u);
  // The first 33 characters end at the quote that opens the window id, whose value the test does
  // not fix.
  EXPECT_EQ(nm::write_window_status(idle).substr(0, 33), R"({"window_open":true,"window_id":")");

  TestPhone phone;
  auto m2 = begin(phone);
  ASSERT_TRUE(m2.ok()) << m2.error();
  phone.receive(*m2);
  auto exchanging = status();
  EXPECT_EQ(exchanging.phase, "exchanging");
  ASSERT_TRUE(exchanging.operation);
  // No code is offered yet: the values it is computed from are complete only after message 4.
  EXPECT_FALSE(exchanging.operation->sas);
  // Approval is refused until the phone has confirmed; a decision must name what is shown.
  nm::WindowDecision d{*exchanging.window_id, exchanging.authorization_revision, exchanging.operation->id, std::nullopt};
  // The decision carries no binding, which matches a window that shows none so far.
  EXPECT_TRUE(nm::require_window_binding(exchanging, d).ok());
  auto other = d;
  // One more digit makes it a revision other than the one on screen, as after a change of sign-in.
  other.authorization_revision += "0";
  EXPECT_EQ(err_of(nm::require_window_binding(exchanging, other)), nm::kMismatch);
  other = d;
  // Naming a binding while the window shows none is refused as well.
  other.binding = "b";
  EXPECT_EQ(err_of(nm::require_window_binding(exchanging, other)), nm::kMismatch);

  phone.receive(*step(phone.next(3, {{"nonce", b64(phone.na)}})));
  phone.receive(*step(phone.next(5, {{"h0", phone.h0}})));
  auto comparing = status();
  EXPECT_EQ(comparing.phase, "comparing");
  EXPECT_EQ(comparing.operation->sas, phone.code);
  EXPECT_EQ(comparing.operation->binding, nm::transcript_digest(phone.transcript, 6));
  // The phone's "match" does not complete the comparison; the window now waits for the desktop's
  // own approval.
  ASSERT_TRUE(step(phone.next(7, {{"h0", phone.h0}, {"binding", *comparing.operation->binding}, {"decision", "match"}})).ok());
  EXPECT_EQ(status().phase, "waiting_approval");
  auto m8 = nm::apply_decision(*np_, conn(), ctx_, comparing.operation->id, *comparing.operation->binding);
  ASSERT_TRUE(m8.ok() && *m8);
  phone.receive(**m8);
  // Message 8 is out, but the phase stays here until the phone confirms it with message 9.
  EXPECT_EQ(status().phase, "approved");
  phone.receive(*step(phone.next(9, {{"h0", phone.h0}, {"confirmed", nm::transcript_digest(phone.transcript, 8)}})));
  // Peer and receipt are stored once message 9 is accepted. What is still missing is the phone's
  // acknowledgement, message 11.
  EXPECT_EQ(status().phase, "committed_wait_ack");
  ASSERT_EQ(*step(phone.next(11, {{"h0", phone.h0}, {"commit_id", phone.transcript[9]["core"]["payload"]["commit_id"]},
                                  {"commit", nm::transcript_digest(phone.transcript, 10)}})),
            "completed");
  auto done = status();
  EXPECT_EQ(done.phase, "completed");
  ASSERT_TRUE(done.result && done.operation);
  // Says that the peer from this result is still stored, which the revocation below changes.
  EXPECT_TRUE(done.result->member_current);
  // The code disappears from the status once it has served its purpose.
  EXPECT_FALSE(done.operation->sas);
  EXPECT_EQ(done.result->commit_id, phone.transcript[9]["core"]["payload"]["commit_id"]);

  ASSERT_TRUE(*mt::revoke_trusted_peer(account_, conn(), ctx_, mt::crypto::sha256_base64url(phone.identity.public_point())));
  // The finished result belonged to a peer that is gone, so the window falls back from "completed"
  // to "closed".
  EXPECT_EQ(status().phase, "closed");
}

TEST_F(NumericPairing, OneServiceRequestMapsEveryAnswerToOneText) {
  platform::fake::FakeHttpClient http;
  const std::string conn_id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  // A handle records the deadline and the identity generation of the moment it is made.
  nm::TransportHandle h{ctx_, conn_id, clock_.now() + std::chrono::seconds(60), account_.identity_generation(),
                        np_->cancel_watch().get()};
  auto send = [&](const nm::NumericRequest& r) {
    return nm::send_numeric_request(*np_, http, ctx_.server_origin, h, "at-1", r);
  };
  const nm::SendRequest post{"6f1b0b7e-3c1a-4b8e-9d2f-0a1b2c3d4e5f", "wire", 1};
  // An answer counts only if the HTTP status and the envelope both say so: the 404 carries a good
  // envelope and fails, and so does the 200 with ok false. Text after the JSON, missing data and
  // stored false are refused too. The last body is 131073 bytes, one more than 128 KiB, and it is
  // its size that is reported, not its status 500.
  struct Case {
    int status;
    std::string body;
    std::string result;
  } cases[] = {
      {404, R"({"ok":true,"data":{"stored":true},"error":null})", "MOBILE_NETWORK_FAILED|HTTP 404"},
      {200, R"({"ok":false,"data":null,"error":{"code":"X","message":"y"}})", "MOBILE_NETWORK_FAILED|HTTP 200"},
      {200, R"({"ok":true,"data":null,"error":null})", std::string(nm::kInvalidTransport)},
      {200, R"({"ok":true,"data":{"stored":true},"error":null} x)", std::string(nm::kInvalidTransport)},
      {200, R"({"ok":true,"data":{"stored":false},"error":null})", std::string(nm::kInvalidTransport)},
      {200, R"({"ok":true,"data":{"stored":true},"error":null})", "OK"},
      {500, std::string(131073, ' '), "MOBILE_RESULT_TOO_LARGE|numeric response exceeds limit"},
  };
  for (const auto& c : cases) {
    // One scripted answer is queued for each request that is sent.
    http.push_json(c.status, c.body);
    EXPECT_EQ(err_of(send(post)), c.result) << c.body.substr(0, 60);
  }
  const auto sent = http.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://127.0.0.1:8443/v1/mobile/numeric-pairings/6f1b0b7e-3c1a-4b8e-9d2f-0a1b2c3d4e5f/messages");
  // The pairing id goes into the path, so the body holds just the index and the wire text.
  EXPECT_EQ(sent.body, R"({"index":1,"wire":"wire"})");
  EXPECT_EQ(sent.header("Authorization"), "Bearer at-1");
  http.push_json(200, R"({"ok":true,"data":[],"error":null})");
  auto listed = send(nm::ListRequest{});
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(http.requests().back().url, "https://127.0.0.1:8443/v1/mobile/numeric-pairings/pending?connection_id=" + conn_id);
  // A deadline already passed, or a reset of the channels, sends nothing.
  auto late = h;
  // A deadline equal to the present time counts as passed.
  late.deadline = clock_.now();
  // Counted before both refusals and compared after them, which shows that neither reached the
  // HTTP client.
  const auto before = http.requests().size();
  EXPECT_EQ(err_of(nm::send_numeric_request(*np_, http, ctx_.server_origin, late, "at-1", post)),
            "MOBILE_TIMEOUT|numeric HTTP deadline");
  np_->reset_channels();
  // This handle still has 60 s left; the reset alone makes it unusable.
  EXPECT_EQ(err_of(send(post)), nm::kTransportCancelled);
  EXPECT_EQ(http.requests().size(), before);
  // The base must be an https origin and nothing more: plain http, a path, a user name and a query
  // are each refused.
  for (const char* base : {"http://127.0.0.1:8443", "https://127.0.0.1:8443/api", "https://u@127.0.0.1:8443",
                           "https://127.0.0.1:8443?x"})
    EXPECT_EQ(err_of(nm::open_numeric_transport(base)), nm::kInvalidTransport) << base;
  // A lone slash at the end is accepted and removed, so that paths can be joined to the result.
  EXPECT_EQ(*nm::open_numeric_transport("https://127.0.0.1:8443/"), "https://127.0.0.1:8443");
}

// A service that never answers: a request waits until it is cancelled.
class SilentService final : public platform::HttpClient {
 public:
  // Blocks until the request is cancelled, or for at most 20 s, so that a lost cancellation fails
  // the test instead of hanging it. The error is the same either way, and `cancelled` tells the
  // two apart. A request without a cancel object returns at once.
  support::Result<platform::HttpResponse> send(const platform::HttpRequest& r) override {
    entered.set_value();
    const bool stopped = r.cancel && r.cancel->wait_for(std::chrono::seconds(20));
    cancelled = stopped;
    return support::err(std::string(platform::http_failure::kAborted) + "|request cancelled");
  }
  // A promise can be fulfilled once, so an object serves one request; the test makes a new one for
  // each part.
  std::promise<void> entered;
  // Set on the request's thread and read on the test's, hence atomic.
  std::atomic<bool> cancelled{false};
};

TEST_F(NumericPairing, ARequestInFlightEndsWhenTheWindowReopensOrTheBindingChanges) {
  const std::string conn_id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  // A new handle is made for each part, because opening the window in the first part cancels the
  // one made before it.
  auto handle = [&] {
    return nm::TransportHandle{ctx_, conn_id, clock_.now() + std::chrono::seconds(60), account_.identity_generation(),
                               np_->cancel_watch().get()};
  };
  {
    SilentService http;
    const auto h = handle();
    auto waiting = std::async(std::launch::async, [&] {
      return nm::send_numeric_request(*np_, http, ctx_.server_origin, h, "at-1", nm::ListRequest{});
    });
    // Waits until the request is inside the service. Otherwise the window could open first, and
    // the request would be refused before it was sent.
    http.entered.get_future().wait();
    ASSERT_TRUE(nm::open_batch(*np_, conn(), ctx_).ok());  // the approval window opened again
    EXPECT_EQ(err_of(waiting.get()), nm::kTransportCancelled);
    EXPECT_TRUE(http.cancelled);
  }
  {
    SilentService http;
    const auto h = handle();
    // The check may run on another thread than the test that reads and sets these two, so they are
    // atomic.
    std::atomic<int> checks{0};
    std::atomic<bool> bound{true};
    auto waiting = std::async(std::launch::async, [&] {
      // The last argument is a check of the binding, which the call repeats while the request is
      // under way.
      return nm::send_numeric_request(*np_, http, ctx_.server_origin, h, "at-1", nm::ListRequest{}, [&] {
        ++checks;
        return bound ? support::Status() : support::Status(nm::mismatch());
      });
    });
    http.entered.get_future().wait();
    while (checks < 2) std::this_thread::yield();  // checked again and again while it waits
    bound = false;  // phone access switched off, another sign-in, ...
    // The caller gets the check's own error and not the general cancellation, although the HTTP
    // request was cancelled just the same.
    EXPECT_EQ(err_of(waiting.get()), nm::kMismatch);
    EXPECT_TRUE(http.cancelled);
  }
}

// The web service's side of one handshake channel, as the runner sees it.
struct ScriptedService {
  records::Relay channel{"6f1b0b7e-3c1a-4b8e-9d2f-0a1b2c3d4e5f", "d-1", "1b4e28ba-2fa1-11d2-883f-0016d3cca427",
                         "handshake", 0, std::vector<records::RelayMessage>{}};
  // Counts the phone's messages alone, starting from 1; the desktop's carry the number that came
  // with the send request.
  std::uint8_t viewer_index = 0;
  // Stands in for the service: a list gives the channel without its messages, a fetch gives all of
  // it, and a send adds the desktop's message to it.
  support::Result<nm::NumericReply> answer(const nm::NumericRequest& r) {
    if (std::holds_alternative<nm::ListRequest>(r)) {
      auto listed = channel;
      // The field is absent here, which is not the same as an empty list, so the transport has to
      // fetch the channel to see what was posted.
      listed.messages.reset();
      return nm::NumericReply(std::vector<records::Relay>{listed});
    }
    if (std::holds_alternative<nm::FetchRequest>(r)) return nm::NumericReply(channel);
    const auto& send = std::get<nm::SendRequest>(r);
    channel.messages->push_back({"desktop", static_cast<std::uint8_t>(send.seq), send.payload});
    return nm::NumericReply(records::Stored{true});
  }
  void post(const Json& m) { channel.messages->push_back({"viewer", ++viewer_index, frame_of(m)}); }
  // The desktop's messages the phone has not taken yet.
  std::vector<std::string> desktop_since(std::size_t& taken) {
    std::vector<std::string> out;
    // n counts all the desktop's messages and `taken` those already handed out. With taken 1 and
    // two messages in the channel, the second is returned and taken becomes 2.
    std::size_t n = 0;
    for (const auto& m : *channel.messages)
      if (m.sender == "desktop" && ++n > taken) out.push_back(m.wire);
    taken = n;
    return out;
  }
};

TEST_F(NumericPairing, TheTransportCarriesAWholePairingThroughTheServicesChannel) {
  ASSERT_TRUE(nm::open_batch(*np_, conn(), ctx_).ok());
  ScriptedService service;
  TestPhone phone;
  std::size_t taken = 0;
  const std::string connection = service.channel.connection_id;
  // One request cycle: open or reuse the transport, the next request, the service's answer.
  auto cycle = [&] {
    // A failed ASSERT leaves only this lambda, so the calls after it still run.
    auto handle = nm::open_transport(*np_, conn(), ctx_, connection);
    ASSERT_TRUE(handle.ok()) << handle.error();
    // The transport itself chooses between list, fetch and send; the test just carries the request
    // to the service and the answer back.
    auto request = nm::next_request(*np_);
    ASSERT_TRUE(request.ok()) << request.error();
    auto applied = nm::apply_response(*np_, conn(), *handle, *request, service.answer(*request));
    ASSERT_TRUE(applied.ok()) << applied.error();
  };
  // Runs cycles until the phone has `n` desktop messages, feeding each to it.
  auto until_desktop = [&](std::size_t n) {
    // One phone message can take several cycles to be listed, fetched and answered. The bound of
    // 12 turns a standstill into a failure instead of an endless loop.
    for (int i = 0; i < 12 && phone.transcript.size() < n; ++i) {
      cycle();
      for (const auto& wire : service.desktop_since(taken)) phone.receive(wire);
    }
    // n is compared with the whole transcript, so the phone's own messages count too: 2 means the
    // start message and its answer.
    ASSERT_EQ(phone.transcript.size(), n);
  };
  service.post(phone.start(ctx_));
  until_desktop(2);
  service.post(phone.next(3, {{"nonce", b64(phone.na)}}));
  until_desktop(4);
  service.post(phone.next(5, {{"h0", phone.h0}}));
  until_desktop(6);
  const auto binding = nm::transcript_digest(phone.transcript, 6);
  service.post(phone.next(7, {{"h0", phone.h0}, {"binding", binding}, {"decision", "match"}}));
  // Message 7 gets no answer to wait for, so a fixed number of cycles lets the transport pick it
  // up.
  for (int i = 0; i < 4; ++i) cycle();
  auto view = nm::comparison_view(*state_.pending);
  ASSERT_TRUE(view && view->code == phone.code);
  // Message 8 is not handed back here; it leaves through the cycles that follow.
  ASSERT_TRUE(nm::submit_decision(*np_, conn(), ctx_, view->pairing_session_id, view->binding).ok());
  until_desktop(8);
  service.post(phone.next(9, {{"h0", phone.h0}, {"confirmed", nm::transcript_digest(phone.transcript, 8)}}));
  until_desktop(10);
  service.post(phone.next(11, {{"h0", phone.h0}, {"commit_id", phone.transcript[9]["core"]["payload"]["commit_id"]},
                               {"commit", nm::transcript_digest(phone.transcript, 10)}}));
  // Message 11 has no answer either, so the end of the pending pairing is the sign that it was
  // taken.
  for (int i = 0; i < 4 && state_.pending; ++i) cycle();
  // The acknowledgement completes the pairing; six phone messages close the handshake channel.
  EXPECT_FALSE(state_.pending);
  EXPECT_FALSE(np_->transport().handshake);
  EXPECT_EQ(*sql::query_text(conn(), "SELECT receipt FROM mobile_numeric_commits"), frame_of(phone.transcript[9]));
  EXPECT_EQ(mt::list_trusted_peers(conn(), ctx_)->size(), 1u);

  // A rewritten history is refused: the service dropped a phone message it had delivered.
  ScriptedService second;
  // Another id makes this a new handshake for the transport, since the first one has closed.
  second.channel.id = "7f1b0b7e-3c1a-4b8e-9d2f-0a1b2c3d4e5f";
  TestPhone other;
  second.post(other.start(ctx_));
  auto handle = nm::open_transport(*np_, conn(), ctx_, connection);
  ASSERT_TRUE(handle.ok());
  // The answer to a list is enough for the transport to adopt the channel, which the next check
  // confirms.
  EXPECT_TRUE(nm::apply_response(*np_, conn(), *handle, nm::ListRequest{}, second.answer(nm::ListRequest{})).ok());
  EXPECT_TRUE(np_->transport().handshake);
  EXPECT_TRUE(nm::apply_response(*np_, conn(), *handle, nm::FetchRequest{second.channel.id},
                                 second.answer(nm::FetchRequest{second.channel.id})).ok());
  // The counter in the service goes on, so message 3 now stands alone with index 2 where index 1
  // had been delivered.
  second.channel.messages->clear();
  second.post(other.next(3, {{"nonce", b64(other.na)}}));
  EXPECT_EQ(err_of(nm::apply_response(*np_, conn(), *handle, nm::FetchRequest{second.channel.id},
                                      second.answer(nm::FetchRequest{second.channel.id}))),
            nm::kInvalidTransport);
  // Opening the window again cancels what the old handle was doing.
  ASSERT_TRUE(nm::close_batch(*np_, conn()).ok());
  ASSERT_TRUE(nm::open_batch(*np_, conn(), ctx_).ok());
  // The handle comes from before the window was closed and opened again, so it no longer counts as
  // current.
  EXPECT_EQ(err_of(nm::check_transport_current(*np_, *handle)), nm::kTransportCancelled);
  // It is the same connection id in capitals; ids are accepted in lower case.
  EXPECT_EQ(err_of(nm::open_transport(*np_, conn(), ctx_, "1B4E28BA-2FA1-11D2-883F-0016D3CCA427")), nm::kInvalidTransport);
}

}  // namespace
