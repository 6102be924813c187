// The trust store on a real database: owner keys, the identity kept under data protection, peers,
// revocation with its epochs, browser profiles, and the checks of a served peer.
#include <gtest/gtest.h>

#include "tests/mobile_trust/trust_fakes.h"

#include <filesystem>

#include "auth/access_session.h"
#include "auth/account.h"
#include "database/database.h"
#include "mobile_trust/peers.h"
#include "mobile_trust/store.h"
#include "platform/fake/fake_data_protector.h"
#include "platform/fake/fake_http_client.h"
#include "records/mobile_access.h"
#include "support/hash.h"
#include "support/text.h"
#include "tests/fixtures/suite_database.h"

using namespace tessaro_lib;
namespace mt = mobile_trust;
namespace sql = support::sqlite;

namespace {

using vx_test::err_of;
using vx_test::signed_in;

// Drives the trust store through a real SQLite database, with fakes for data protection and HTTP.
// The fixture keeps one database for the suite and rebuilds the trust tables before each test, so
// rows never pass from one test to the next. A test normally creates the owner's identity first,
// then adds peers under it, and then revokes or verifies them. Trust is tracked in two places, the
// epoch in the database and the identity generation in the account, and a revocation moves both.
// The tests after the fixture's own need no database: they check certificate fingerprints in SDP
// text and the derivation of a pairing key.
constexpr const char* kOrigin = "https://svc.example";


class TrustStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_ = vx_test::start_suite_database("vx-trust-store-"); }
  static void TearDownTestSuite() {
    // The error_code overload keeps a directory that cannot be removed from throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void SetUp() override {
    protector_ = std::make_shared<platform::fake::FakeDataProtector>();
    // The account and the tests hold the same protector, so a failure switched on through
    // protector_ reaches both.
    acc_ = std::make_unique<auth::Account>(std::make_shared<platform::fake::FakeHttpClient>(), protector_, nullptr);
    // Tables that refer to others go first: peers are dropped before identities, because a peer
    // row needs its owner's identity. auth_session is emptied, so each test starts signed out.
    vx_test::pooled_exec(
        "DROP TABLE IF EXISTS mobile_browser_profiles; DROP TABLE IF EXISTS mobile_numeric_commits;"
        "DROP TABLE IF EXISTS mobile_numeric_budget; DROP TABLE IF EXISTS mobile_trusted_peers_v2;"
        "DROP TABLE IF EXISTS mobile_identities_v2; DELETE FROM auth_session;");
    auto c = database::get_connection();
    ASSERT_TRUE(c.ok());
    // Has to follow the drops, since it creates the trust tables again and later statements rely
    // on them.
    ASSERT_TRUE(mt::ensure_schema(c->get()).ok());
  }
  // Origin and device are fixed, so a different user is what makes a different owner in these
  // tests.
  mt::NumericContext ctx(const std::string& user = "u-1") { return {kOrigin, user, "d-1"}; }
  // Takes the owner text from the production function, so rows written by hand carry the same key
  // that the store looks up.
  std::string owner(const mt::NumericContext& c) { return *mt::validate_identity_origin(c); }
  // A trusted peer row as the numeric commit writes it.
  std::string add_peer(const mt::NumericContext& c, const std::string& point, std::uint32_t epoch = 1) {
    // The key id is the hash of the public point, which lets a test name a peer from its point
    // alone. Create the owner's identity before calling this; the one test that stores a peer
    // without it has to switch foreign keys off.
    const auto key_id = mt::crypto::sha256_base64url(point);
    vx_test::pooled_exec(
        "INSERT INTO mobile_trusted_peers_v2(owner,key_id,public_key,display_name,identity_epoch,approved_at) "
        "VALUES(?1,?2,?3,'',?4,100)",
        {owner(c), key_id, sql::Blob(point.begin(), point.end()), static_cast<std::int64_t>(epoch)});
    return key_id;
  }
  // Static because the suite's setup and teardown are static and run outside any single test
  // object.
  static std::filesystem::path root_;
  std::shared_ptr<platform::fake::FakeDataProtector> protector_;
  std::unique_ptr<auth::Account> acc_;
};
std::filesystem::path TrustStore::root_;

TEST(TrustOwner, OnlyCanonicalOriginsOwnTrust) {
  // The two messages separate two failures. Text that is no URL, or has another scheme, is an
  // invalid origin; a readable URL not in its canonical spelling is an invalid owner. So port 8443
  // is kept, but 443 is refused because it is the https default and must be left out.
  struct Case {
    const char* origin;
    const char* result;
  } cases[] = {
      {"https://svc.example", "OK"},
      {"http://127.0.0.1:8080", "OK"},
      {"https://svc.example:8443", "OK"},
      {"https://svc.example/", "MOBILE_KEY_STORAGE_FAILED|invalid identity owner"},
      {"https://SVC.example", "MOBILE_KEY_STORAGE_FAILED|invalid identity owner"},
      {"HTTPS://svc.example", "MOBILE_KEY_STORAGE_FAILED|invalid identity owner"},
      {"https://svc.example:443", "MOBILE_KEY_STORAGE_FAILED|invalid identity owner"},
      {"https://svc.example?x=1", "MOBILE_KEY_STORAGE_FAILED|invalid identity owner"},
      {"ftp://svc.example", "MOBILE_KEY_STORAGE_FAILED|invalid identity origin"},
      {"not a url", "MOBILE_KEY_STORAGE_FAILED|invalid identity origin"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_of(mt::validate_identity_origin({c.origin, "u", "d"})), c.result) << c.origin;
  // An empty user fails even with a good origin, so no trust can be stored under a nameless
  // account.
  EXPECT_EQ(err_of(mt::validate_identity_origin({kOrigin, "", "d"})), "MOBILE_KEY_STORAGE_FAILED|invalid identity owner");
  // The owner is JSON text used as a database key. The quote is escaped while the slash and the
  // accented letter stay as they are; a change in escaping or field order would no longer match
  // rows already stored.
  EXPECT_EQ(*mt::validate_identity_origin({kOrigin, "u\"1", "d/é"}),
            R"({"server_origin":"https://svc.example","user_id":"u\"1","desktop_device_id":"d/é"})");
}

TEST_F(TrustStore, TheContextIsTheSignedInAccountOnly) {
  EXPECT_EQ(err_of(mt::signed_in_context(*acc_, "u-1")), "UNAUTHORIZED|sign in required");
  // The session is saved with a trailing slash, yet the context read back must equal ctx(), whose
  // origin has none.
  ASSERT_TRUE(auth::persist_session(*acc_, "https://svc.example/", signed_in("u-1")).ok());
  // The caller names the user it expects, and a session of somebody else is an error and not a
  // silent switch to that account.
  EXPECT_EQ(err_of(mt::signed_in_context(*acc_, "u-2")), "UNAUTHORIZED|account changed");
  auto c = mt::signed_in_context(*acc_, "u-1");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(*c, ctx());
}

TEST_F(TrustStore, TheIdentityIsMadeOnceAndKeptOnlyProtected) {
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  auto& conn = c->get();
  // Without leave to create, a missing row is reported and nothing is generated.
  EXPECT_EQ(err_of(mt::load_or_create_identity(conn, *protector_, ctx(), false)),
            "MOBILE_IDENTITY_CHANGED|local identity missing");
  // The refusal must not leave a transaction open, or the next work on this connection would run
  // inside it.
  EXPECT_TRUE(conn.is_autocommit());

  auto first = mt::load_or_create_identity(conn, *protector_, ctx(), true);
  ASSERT_TRUE(first.ok()) << first.error();
  // With creation allowed, an existing row is still loaded and not replaced; the equal public keys
  // below show it.
  auto again = mt::load_or_create_identity(conn, *protector_, ctx(), true);
  auto loaded = mt::load_or_create_identity(conn, *protector_, ctx(), false);
  ASSERT_TRUE(again.ok() && loaded.ok());
  EXPECT_EQ(first->public_key(), again->public_key());
  EXPECT_EQ(first->public_key(), loaded->public_key());
  EXPECT_EQ(loaded->identity_epoch, 1u);
  EXPECT_EQ(*mt::load_trust_epoch(conn, ctx()), 1);

  // The row: a 65-byte point, and no PKCS#8 bytes (nor their Base64) in the protected column.
  auto row = sql::connection_query_row<std::pair<sql::Value, sql::Value>>(
      conn, "SELECT public_key, protected_private_key FROM mobile_identities_v2", {},
      [](sql::Statement& st) -> sql::SqlResult<std::pair<sql::Value, sql::Value>> {
        // Both columns are copied into values while the statement stands on the row, so they can
        // be read after the query has ended.
        return std::make_pair(st.get_value(0), st.get_value(1));
      });
  ASSERT_TRUE(row.ok());
  const auto& pk = std::get<sql::Blob>(row->first.storage());
  const auto& prot = std::get<sql::Blob>(row->second.storage());
  // An uncompressed point is the marker byte 0x04 followed by two 32-byte coordinates, 1 + 32 + 32
  // = 65.
  ASSERT_EQ(pk.size(), 65u);
  EXPECT_EQ(pk[0], 0x04);
  const std::string sealed(prot.begin(), prot.end());
  auto doc = loaded->key_pair.pkcs8();
  ASSERT_TRUE(doc.ok());
  // Searching for the first 16 bytes is enough to notice a key document stored whole, since its
  // beginning would then be in the column.
  EXPECT_EQ(sealed.find(std::string(mt::crypto::view(*doc)).substr(0, 16)), std::string::npos);
  EXPECT_EQ(sealed.find("MIGHAgEAMBMGByqGSM49"), std::string::npos);

  // Another account is another owner with its own key.
  auto other = mt::load_or_create_identity(conn, *protector_, ctx("u-2"), true);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->public_key(), first->public_key());
}

TEST_F(TrustStore, DamagedOrMovedProtectedKeysFailAndAreNotReplaced) {
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  auto& conn = c->get();
  ASSERT_TRUE(mt::load_or_create_identity(conn, *protector_, ctx(), true).ok());
  // The blob is read as hex text so that the stored forms can be compared as plain strings.
  const auto before = *sql::query_text(conn, "SELECT hex(protected_private_key) FROM mobile_identities_v2");

  // One byte flipped in the middle of the sealed form.
  auto blob = conn.prepare("SELECT protected_private_key FROM mobile_identities_v2");
  ASSERT_TRUE(blob.ok() && *blob->step());
  // This is a copy, so the bytes outlive the reset on the next line, which ends the read before
  // the same connection updates the table.
  auto bytes = std::get<sql::Blob>(blob->get_value(0).storage());
  blob->reset();
  // Flips the lowest bit, so 0x40 would become 0x41; the length stays the same and only the
  // content is damaged.
  bytes[40] ^= 1;
  ASSERT_TRUE(conn.execute("UPDATE mobile_identities_v2 SET protected_private_key=?1", {bytes}).ok());
  const auto damaged = *sql::query_text(conn, "SELECT hex(protected_private_key) FROM mobile_identities_v2");
  ASSERT_NE(damaged, before);
  // Both modes must fail alike. If creation were allowed to replace a key it cannot open, the
  // desktop would change its identity and lose the trust built on the old one.
  for (bool create : {false, true})
    EXPECT_EQ(err_of(mt::load_or_create_identity(conn, *protector_, ctx(), create)),
              "MOBILE_KEY_STORAGE_FAILED|identity protection failed");
  EXPECT_EQ(*sql::query_text(conn, "SELECT hex(protected_private_key) FROM mobile_identities_v2"), damaged);
  EXPECT_TRUE(conn.is_autocommit());

  // A sealed key copied under another owner does not open there.
  ASSERT_TRUE(mt::load_or_create_identity(conn, *protector_, ctx("u-2"), true).ok());
  ASSERT_TRUE(conn.execute("UPDATE mobile_identities_v2 SET protected_private_key = (SELECT protected_private_key "
                           "FROM mobile_identities_v2 WHERE owner = ?1) WHERE owner = ?2",
                           {owner(ctx("u-2")), owner(ctx("u-3"))})
                  .ok());
  // Public key and sealed key are copied together and still belong to each other. The owner is the
  // one thing that differs, so the failure below shows that the sealed form is bound to its owner.
  vx_test::pooled_exec("INSERT INTO mobile_identities_v2(owner,public_key,protected_private_key,identity_epoch) "
                       "SELECT ?1, public_key, protected_private_key, 1 FROM mobile_identities_v2 WHERE owner = ?2",
                       {owner(ctx("u-3")), owner(ctx("u-2"))});
  EXPECT_EQ(err_of(mt::load_or_create_identity(conn, *protector_, ctx("u-3"), false)),
            "MOBILE_KEY_STORAGE_FAILED|identity protection failed");

  // A protector that cannot seal, and a random source that fails, create nothing.
  protector_->fail_protect = true;
  EXPECT_EQ(err_of(mt::load_or_create_identity(conn, *protector_, ctx("u-4"), true)),
            "MOBILE_KEY_STORAGE_FAILED|identity protection failed");
  // Protection works again from here, so the next failure can come from the random source alone.
  protector_->fail_protect = false;
  vx_test::FailingRandom none;
  EXPECT_EQ(err_of(mt::load_or_create_identity(conn, *protector_, ctx("u-4"), true, none)), mt::kStorageFailed);
  // The same failing source gives another error code here, because a nonce belongs to the
  // authentication exchange and not to key storage.
  EXPECT_EQ(err_of(mt::random_nonce(none)), "MOBILE_AUTH_BINDING_FAILED|secure randomness unavailable");
  // Counted after both failed attempts: neither may leave a partly written identity for u-4.
  EXPECT_EQ(*sql::query_i64(conn, "SELECT count(*) FROM mobile_identities_v2 WHERE owner = ?1", {owner(ctx("u-4"))}), 0);
}

TEST_F(TrustStore, PeersWithoutAnIdentityBlockCreationAndTheSchemaKeepsTheBudget) {
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  auto& conn = c->get();
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=OFF;").ok());
  const auto point = mt::crypto::EcKey::generate(mt::crypto::system_random())->public_point();
  ASSERT_TRUE(conn.execute("INSERT INTO mobile_trusted_peers_v2(owner,key_id,public_key,display_name,identity_epoch,"
                           "approved_at) VALUES(?1,'k',?2,'',1,1)",
                           {owner(ctx()), sql::Blob(point.begin(), point.end())})
                  .ok());
  // Switching enforcement on again does not recheck rows already stored, so the orphaned peer
  // remains for the next step.
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=ON;").ok());
  // Creation is allowed here and still refused: a fresh key would not be the one that the existing
  // peers have approved.
  EXPECT_EQ(err_of(mt::load_or_create_identity(conn, *protector_, ctx(), true)),
            "MOBILE_IDENTITY_CHANGED|identity missing for existing trust");

  // There is no WHERE and no insert, so this relies on ensure_schema having put a budget row into
  // the new table.
  ASSERT_TRUE(conn.execute("UPDATE mobile_numeric_budget SET batch='b', owner='o', remaining=2").ok());
  // A second run on an existing database must leave the spent budget alone; a reset to starting
  // values would hand out new attempts.
  ASSERT_TRUE(mt::ensure_schema(conn).ok());
  EXPECT_EQ(*sql::query_text(conn, "SELECT batch||'/'||owner||'/'||remaining FROM mobile_numeric_budget"), "b/o/2");
}

TEST_F(TrustStore, RevokeRemovesThePeerAndItsCommitsOnceAndAdvancesTheEpochs) {
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  auto& conn = c->get();
  ASSERT_TRUE(mt::load_or_create_identity(conn, *protector_, ctx(), true).ok());
  EXPECT_TRUE(mt::list_trusted_peers(conn, ctx())->empty());
  const auto phone = mt::crypto::EcKey::generate(mt::crypto::system_random())->public_point();
  const auto key_id = add_peer(ctx(), phone);
  // The values go in by column position, so a change in the table's column order has to be
  // followed here. The row names the peer's key id, which is how the revocation finds it.
  vx_test::pooled_exec(
      "INSERT INTO mobile_numeric_commits VALUES(?1,'op',?2,1,'dk',1,'b','tc','cid','receipt')", {owner(ctx()), key_id});

  auto peers = mt::list_trusted_peers(conn, ctx());
  ASSERT_TRUE(peers.ok() && peers->size() == 1);
  EXPECT_EQ((*peers)[0].key_id, key_id);
  // A peer that has not yet authenticated is written with an explicit null, and the field closes
  // the object.
  EXPECT_NE(support::json::write((*peers)[0]).find(",\"last_authenticated_at\":null}"), std::string::npos);
  // The public key is written as a JSON array of byte values, so it starts with 4, the marker of
  // an uncompressed point.
  EXPECT_NE(support::json::write((*peers)[0]).find("\"public_key\":[4,"), std::string::npos);

  const auto g0 = acc_->identity_generation();
  EXPECT_EQ(err_of(mt::revoke_trusted_peer(*acc_, conn, ctx(), key_id)), "OK");
  auto second = mt::revoke_trusted_peer(*acc_, conn, ctx(), key_id);
  ASSERT_TRUE(second.ok());
  // Revoking a peer that is already gone succeeds with false: there was nothing to remove, and
  // that is not an error.
  EXPECT_FALSE(*second);
  // Two calls were made but the generation rose by one, so the call that removed nothing did not
  // move it. The stored epoch likewise went from 1 to 2 and not to 3.
  EXPECT_EQ(acc_->identity_generation(), g0 + 1);
  EXPECT_EQ(*mt::load_trust_epoch(conn, ctx()), 2);
  EXPECT_EQ(*sql::query_i64(conn, "SELECT count(*) FROM mobile_numeric_commits"), 0);
  EXPECT_TRUE(mt::list_trusted_peers(conn, ctx())->empty());
}

TEST_F(TrustStore, AServedPeerStaysTrustedUntilAnythingChanges) {
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  auto& conn = c->get();
  auto id = mt::load_or_create_identity(conn, *protector_, ctx(), true);
  ASSERT_TRUE(id.ok());
  const auto phone = mt::crypto::EcKey::generate(mt::crypto::system_random())->public_point();
  const auto other = mt::crypto::EcKey::generate(mt::crypto::system_random())->public_point();
  const auto key_id = add_peer(ctx(), phone);
  // This second peer exists to be revoked later, while the row of the peer under test stays in
  // place.
  add_peer(ctx(), other);
  records::Grant grant;
  grant.user_id = "u-1";
  grant.device_id = "d-1";
  // The grant's address has a trailing slash and the context's has none; they still count as the
  // same origin.
  grant.server_base_url = "https://svc.example/";
  mt::AuthenticatedPeer peer;
  peer.context = ctx();
  peer.desktop_public_key = id->public_key();
  peer.peer_public_key = phone;
  peer.trust_epoch = 1;
  // The generation is noted when the peer is built, as for a channel that has just authenticated;
  // later checks compare it with the account's current value.
  peer.identity_generation = acc_->identity_generation();
  peer.peer_identity_epoch = 1;
  EXPECT_EQ(err_of(mt::verify_peer_still_trusted(*acc_, peer, grant)), "OK");

  // Each variation works on a copy and leaves the original alone, so the refusals below do not
  // build on one another.
  auto wrong_epoch = peer;
  wrong_epoch.peer_identity_epoch = 2;
  EXPECT_EQ(err_of(mt::verify_peer_still_trusted(*acc_, wrong_epoch, grant)), "MOBILE_TRUST_REQUIRED|local trust required");
  auto other_grant = grant;
  other_grant.device_id = "d-2";
  EXPECT_EQ(err_of(mt::verify_peer_still_trusted(*acc_, peer, other_grant)), "MOBILE_TRUST_REQUIRED|local trust required");
  // The device is still d-2 here, yet the error changes, so an unreadable address is reported
  // ahead of the device mismatch.
  other_grant.server_base_url = "::";
  EXPECT_EQ(err_of(mt::verify_peer_still_trusted(*acc_, peer, other_grant)), "MOBILE_AUTH_BINDING_FAILED|peer identity mismatch");
  auto stale = peer;
  // The generation still agrees and the stored epoch is 1, so the 0 alone leads to the identity
  // error.
  stale.trust_epoch = 0;
  EXPECT_EQ(err_of(mt::verify_peer_still_trusted(*acc_, stale, grant)), "MOBILE_IDENTITY_CHANGED|identity or trust changed");

  // Revoking the other phone ends this channel too: the generation moved.
  ASSERT_TRUE(*mt::revoke_trusted_peer(*acc_, conn, ctx(), mt::crypto::sha256_base64url(other)));
  // The revocation moved the stored epoch as well, which alone would give MOBILE_IDENTITY_CHANGED.
  // The trust error shows that the generation is looked at first.
  EXPECT_EQ(err_of(mt::verify_peer_still_trusted(*acc_, peer, grant)), "MOBILE_TRUST_REQUIRED|local trust required");
  EXPECT_EQ(err_of(mt::require_local_trust(*acc_, peer)), "MOBILE_TRUST_REQUIRED|local trust required");
  (void)key_id;

  // The four bound hashes, in order.
  mobile_runtime::Session s;
  s.offer_sdp = "o";
  s.offer_auth = "oa";
  s.answer_sdp = "a";
  peer.offer_sdp_hash = mt::crypto::sha256_base64url("o");
  peer.offer_auth_hash = mt::crypto::sha256_base64url("oa");
  peer.answer_sdp_hash = mt::crypto::sha256_base64url("a");
  peer.answer_auth_hash = mt::crypto::sha256_base64url("");
  EXPECT_EQ(err_of(mt::verify_peer_binding(peer, s)), "OK");
  // Three hashes still match and the fourth does not, so a partial match is not enough for the
  // binding.
  s.answer_auth = "x";
  EXPECT_EQ(err_of(mt::verify_peer_binding(peer, s)), "MOBILE_AUTH_BINDING_FAILED|peer identity mismatch");
}

TEST_F(TrustStore, BrowserProfilesAreCheckedAndListedOnlyForTrustedPeers) {
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  auto& conn = c->get();
  ASSERT_TRUE(mt::load_or_create_identity(conn, *protector_, ctx(), true).ok());
  const auto phone = mt::crypto::EcKey::generate(mt::crypto::system_random())->public_point();
  const auto key_id = add_peer(ctx(), phone);
  const std::string fp = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Eighty code points make 320 bytes in UTF-8 and 160 units in UTF-16. The table expects a
  // refusal, so a limit of 80 code points would not meet it.
  std::string emoji;
  for (int i = 0; i < 80; ++i) emoji += "\xF0\x9F\x98\x80";
  // The first row is the accepted one, the next two change the fingerprint, and the rest keep it
  // and change the name: too long, blank, or holding a control character. The last name ends in
  // U+0085, a control character that takes two bytes in UTF-8, so a check for bytes below 32 would
  // miss it.
  struct Case {
    std::string fingerprint, name, result;
  } cases[] = {
      {fp, "  Ada's laptop  ", "OK"},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "n", "MOBILE_DISPLAY_PROFILE_FAILED|invalid browser profile"},
      {"00000000-0000-0000-0000-000000000000", "n", "MOBILE_DISPLAY_PROFILE_FAILED|invalid browser profile"},
      {fp, emoji, "MOBILE_DISPLAY_PROFILE_FAILED|invalid browser profile"},
      {fp, std::string(81, 'a'), "MOBILE_DISPLAY_PROFILE_FAILED|invalid browser profile"},
      {fp, "   ", "MOBILE_DISPLAY_PROFILE_FAILED|invalid browser profile"},
      {fp, "tab\there", "MOBILE_DISPLAY_PROFILE_FAILED|invalid browser profile"},
      {fp, "c1\xC2\x85", "MOBILE_DISPLAY_PROFILE_FAILED|invalid browser profile"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(err_of(mt::record_browser_profile(conn, ctx(), k.fingerprint, k.name, phone, 1, 500)), k.result) << k.name;
  // The same fingerprint under the same peer updates the stored profile, so the list below has one
  // entry with the new name and time 600.
  ASSERT_TRUE(mt::record_browser_profile(conn, ctx(), fp, "Newer", phone, 1, 600).ok());
  // The peer was approved at identity epoch 1, so a profile claiming epoch 2 is refused, and the
  // listing still shows Newer.
  EXPECT_EQ(err_of(mt::record_browser_profile(conn, ctx(), fp, "n", phone, 2, 600)),
            "MOBILE_TRUST_REQUIRED|browser identity no longer authorized");
  auto list = mt::list_browser_profiles(conn, ctx());
  ASSERT_TRUE(list.ok() && list->size() == 1);
  // The listing carries the SHA-256 of the fingerprint in hex and not the fingerprint itself.
  EXPECT_EQ(support::json::write((*list)[0]),
            "{\"key_id\":\"" + key_id + "\",\"identity_epoch\":1,\"fingerprint_hash\":\"" +
                support::hash::sha256_hex(fp) + "\",\"display_name\":\"Newer\",\"last_authenticated_at\":600}");
  ASSERT_TRUE(*mt::revoke_trusted_peer(*acc_, conn, ctx(), key_id));
  EXPECT_TRUE(mt::list_browser_profiles(conn, ctx())->empty());
  // The profile row outlives the revocation. The list is empty because it depends on a trusted
  // peer, not because the row was deleted.
  EXPECT_EQ(*sql::query_i64(conn, "SELECT count(*) FROM mobile_browser_profiles"), 1);
}

TEST(TransportCertificate, ExactlyOneSha256FingerprintOfTheOneDataSection) {
  // A certificate whose digest starts with a byte below 16, so that "+X" can stand for it.
  std::string cert;
  // Tries numbered texts until the first digest byte is below 16, which holds for about one in
  // sixteen. The emptiness test comes first so that the starting empty text is not taken as a
  // match.
  for (int i = 0; cert.empty() || static_cast<unsigned char>(support::hash::sha256(cert)[0]) >= 16; ++i)
    cert = "certificate DER bytes " + std::to_string(i);
  const auto digest = support::hash::sha256(cert);
  std::string pairs;
  for (unsigned char b : digest) {
    static const char* hex = "0123456789ABCDEF";
    if (!pairs.empty()) pairs += ':';
    // Writes the high half of the byte and then the low half, so 10 becomes 0A; a colon goes
    // before each pair but the first.
    pairs += hex[b >> 4];
    pairs += hex[b & 15];
  }
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  // The m= line opens the media section. A fingerprint placed before it belongs to the whole
  // session and one after it to the section, and both places are accepted.
  const std::string media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
  const std::string fpline = "a=fingerprint:sha-256 " + pairs + "\r\n";
  EXPECT_TRUE(mt::verify_transport_certificate(head + media + fpline, cert).ok());
  EXPECT_TRUE(mt::verify_transport_certificate(head + fpline + media, cert).ok());
  // "+X" stands for the byte 0X.
  const std::string plus = std::string("+") + pairs[1] + pairs.substr(2);
  // With pairs starting 0A:BC the changed text starts +A:BC. This works because the first digit is
  // sure to be 0, as the search for cert arranged.
  EXPECT_TRUE(mt::verify_transport_certificate(head + media + "a=fingerprint:sha-256 " + plus + "\r\n", cert).ok());
  // Each text breaks a rule: a repeated fingerprint, a second section, a section that is not data,
  // an upper-case algorithm name, one pair too few, one too many, trailing text, a missing value,
  // no fingerprint, and no SDP. All give the same error, so the caller does not learn which rule
  // failed.
  const std::string bad[] = {
      head + fpline + media + fpline,
      head + media + fpline + "m=audio 9 RTP/AVP 0\r\n",
      head + "m=audio 9 RTP/AVP 0\r\n" + fpline,
      head + media + "a=fingerprint:SHA-256 " + pairs + "\r\n",
      head + media + "a=fingerprint:sha-256 " + pairs.substr(3) + "\r\n",
      head + media + "a=fingerprint:sha-256 " + pairs + ":00\r\n",
      head + media + "a=fingerprint:sha-256 " + pairs + " extra\r\n",
      head + media + "a=fingerprint\r\n",
      head + media,
      "garbage",
  };
  for (const auto& sdp : bad)
    EXPECT_EQ(err_of(mt::verify_transport_certificate(sdp, cert)), "MOBILE_AUTH_BINDING_FAILED|transport certificate mismatch")
        << sdp;
  // The SDP is the accepted one and the certificate has changed, so the digest is really compared
  // and not just checked for its form.
  EXPECT_FALSE(mt::verify_transport_certificate(head + media + fpline, cert + "x").ok());
}

TEST(PairingBinding, TheGrantsOwnerAndTheDirectionKey) {
  records::Grant g;
  g.user_id = "u-1";
  g.device_id = "d-1";
  // The grant's address is brought into canonical form: the host becomes lower-case, and the
  // default port and the path are dropped. Given as an identity origin, such spellings are
  // refused.
  g.server_base_url = "https://SVC.example:443/api/";
  auto owner = mobile_runtime::trust_owner_for_grant(g);
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, (mt::NumericContext{"https://svc.example", "u-1", "d-1"}));
  g.server_base_url = "svc.example";
  EXPECT_EQ(err_of(mobile_runtime::trust_owner_for_grant(g)), "MOBILE_AUTH_BINDING_FAILED|peer identity mismatch");

  // python3-cryptography's HKDF-Expand of the same info (61 bytes).
  std::string prk;
  // Fixed key bytes 0 to 31 keep the derived key the same on every run, as the comparison below
  // needs.
  for (int i = 0; i < 32; ++i) prk.push_back(static_cast<char>(i));
  auto key = mobile_runtime::relay::derive_pairing_binding_key(prk, "viewer-to-desktop",
                                                              "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc");
  ASSERT_TRUE(key.ok());
  // The expected value comes from another implementation, so a change in how the label and the
  // context enter the derivation shows here even when the code agrees with itself.
  EXPECT_EQ(support::hash::to_hex(mt::crypto::view(*key)),
            "241e9d01275b8fe66ff4455317cf9272d74c5c3cb1114f69f1fd146af382204c");
  // The first text adds = padding to the accepted one, the second changes its last character, and
  // the third is too short. All three fail and yield no key, so one context cannot be spelled in
  // several ways.
  for (const char* bad : {"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=", "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwd", "short"})
    EXPECT_EQ(err_of(mobile_runtime::relay::derive_pairing_binding_key(prk, "viewer-to-desktop", bad)),
              "MOBILE_AUTH_BINDING_FAILED|numeric pairing context mismatch");
}

}  // namespace
