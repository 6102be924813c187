// The trust and phone-access command bodies over a real database and the grant store.
#include <gtest/gtest.h>

#include "tests/mobile_trust/trust_fakes.h"

#include <filesystem>

#include "auth/account.h"
#include "database/database.h"
#include "mobile_access/grant.h"
#include "mobile_trust/commands.h"
#include "platform/fake/fake_data_protector.h"
#include "platform/fake/fake_http_client.h"
#include "settings/settings.h"
#include "support/json.h"
#include "tests/fixtures/suite_database.h"

using namespace tessaro_lib;
namespace mt = mobile_trust;
namespace tc = mobile_trust::commands;

namespace {

using vx_test::err_of;
using vx_test::signed_in;


// Calls the command bodies with an account and a PhoneAccess over fake HTTP and protection, then
// checks the error text, the exact JSON of the stored grant and the account's identity generation.
// The database is shared by the suite, so SetUp clears it and inserts three directories, of which
// 1 and 3 are enabled and 2 is not. A test signs in with persist_session before it expects a
// command to succeed, because the commands compare the request's user id with the signed-in
// account. err_of turns a result into its error text, or "OK".
class TrustCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_ = vx_test::start_suite_database("vx-trust-cmds-"); }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void SetUp() override {
    acc_ = std::make_shared<auth::Account>(std::make_shared<platform::fake::FakeHttpClient>(),
                                           std::make_shared<platform::fake::FakeDataProtector>(), nullptr);
    pa_ = mobile_access::PhoneAccess::create(acc_);
    // The trust tables are dropped rather than emptied, so a test starts without them. The saved
    // session and grant go too; otherwise one test's sign-in or relay choice would reach the next.
    vx_test::pooled_exec(
        "DELETE FROM auth_session; DELETE FROM settings WHERE key='mobile_access.config.v1';"
        "DROP TABLE IF EXISTS mobile_browser_profiles; DROP TABLE IF EXISTS mobile_numeric_commits;"
        "DROP TABLE IF EXISTS mobile_numeric_budget; DROP TABLE IF EXISTS mobile_trusted_peers_v2;"
        "DROP TABLE IF EXISTS mobile_identities_v2; DELETE FROM scan_directories;"
        "INSERT INTO scan_directories(id, path, enabled, dir_key) VALUES (1, '/data/a', 1, 'ka'), (2, '/data/b', 0, 'kb'),"
        "(3, '/data/c', 1, 'kc');");
  }
  // A failed read and a missing row both give "none", so this cannot tell them apart.
  std::string stored_grant() {
    auto c = database::get_connection();
    auto v = settings::get_value(c->get(), records::kGrantSettingsKey);
    return v.ok() && *v ? **v : "none";
  }
  // The request is made for u-1; a test that needs another account overwrites expected_user_id.
  // Without a relay argument the request leaves that choice open.
  tc::SetMobileAccess request(bool enabled, std::vector<std::int64_t> ids, std::optional<bool> relay = std::nullopt) {
    return {enabled, std::move(ids), "u-1", relay};
  }
  static std::filesystem::path root_;
  std::shared_ptr<auth::Account> acc_;
  std::shared_ptr<mobile_access::PhoneAccess> pa_;
};
std::filesystem::path TrustCommands::root_;

TEST_F(TrustCommands, TheTrustCommandsNeedTheSignedInAccount) {
  EXPECT_EQ(err_of(tc::list_mobile_trusted_peers(*acc_, "u-1")), "UNAUTHORIZED|sign in required");
  EXPECT_EQ(err_of(tc::set_mobile_access(*pa_, request(true, {1}))), "UNAUTHORIZED|sign in required");
  ASSERT_TRUE(auth::persist_session(*acc_, "https://svc.example", signed_in("u-1")).ok());
  EXPECT_EQ(err_of(tc::list_mobile_trusted_peers(*acc_, "u-0")), "UNAUTHORIZED|account changed");
  EXPECT_EQ(err_of(tc::revoke_mobile_trusted_peer(*acc_, "u-0", "k")), "UNAUTHORIZED|account changed");
  EXPECT_EQ(err_of(tc::list_mobile_browser_bindings(*acc_, "u-0")), "UNAUTHORIZED|account changed");
  auto tc1 = request(true, {1});
  tc1.expected_user_id = "u-0";
  EXPECT_EQ(err_of(tc::set_mobile_access(*pa_, tc1)), "UNAUTHORIZED|account changed");

  auto peers = tc::list_mobile_trusted_peers(*acc_, "u-1");
  ASSERT_TRUE(peers.ok()) << peers.error();
  // Having no peers is a success with an empty list, not an error.
  EXPECT_EQ(support::json::write(*peers), "[]");
  auto revoked = tc::revoke_mobile_trusted_peer(*acc_, "u-1", "nobody");
  ASSERT_TRUE(revoked.ok());
  // Revoking an unknown key succeeds as well; false says that nothing was removed.
  EXPECT_FALSE(*revoked);
}

TEST_F(TrustCommands, SetMobileAccessGrantsActiveDirectoriesInTheirOrder) {
  ASSERT_TRUE(auth::persist_session(*acc_, "https://svc.example", signed_in("u-1")).ok());
  // Nothing chosen, a disabled directory, and one good id beside an unknown one are all refused.
  // In the last case a single bad id turns down the whole request instead of being skipped.
  for (auto ids : {std::vector<std::int64_t>{}, {2}, {1, 9}})
    EXPECT_EQ(err_of(tc::set_mobile_access(*pa_, request(true, ids))),
              "MOBILE_SCOPE_REQUIRED|select active managed directories");
  EXPECT_EQ(stored_grant(), "none");

  // The generation is read first, so the checks below count only what the grants add to it.
  const auto g0 = acc_->identity_generation();
  // Asked for as 3, 3, 1, the grant below holds 1 and then 3: the duplicate is folded and the
  // request's order is not kept.
  ASSERT_EQ(err_of(tc::set_mobile_access(*pa_, request(true, {3, 3, 1}))), "OK");
  EXPECT_EQ(stored_grant(),
            R"({"userId":"u-1","deviceId":"d-1","serverBaseUrl":"https://svc.example","enabled":true,)"
            R"("allowServerRelay":true,"directories":[{"id":1,"path":"/data/a"},{"id":3,"path":"/data/c"}]})");
  EXPECT_EQ(acc_->identity_generation(), g0 + 1);
  // The same grant again changes nothing that was authorised.
  ASSERT_EQ(err_of(tc::set_mobile_access(*pa_, request(true, {1, 3}))), "OK");
  EXPECT_EQ(acc_->identity_generation(), g0 + 1);

  // The relay choice stays for the same sign-in when not given; off keeps the list it was given,
  // without ids that name no directory.
  ASSERT_EQ(err_of(tc::set_mobile_access(*pa_, request(true, {1}, false))), "OK");
  // Switched on, this list would be refused like {2} and {1, 9} above. Switched off, the disabled
  // 2 is kept and the unknown 9 is left out, and the relay stays off from the call before.
  ASSERT_EQ(err_of(tc::set_mobile_access(*pa_, request(false, {1, 2, 9}))), "OK");
  EXPECT_EQ(stored_grant(),
            R"({"userId":"u-1","deviceId":"d-1","serverBaseUrl":"https://svc.example","enabled":false,)"
            R"("allowServerRelay":false,"directories":[{"id":1,"path":"/data/a"},{"id":2,"path":"/data/b"}]})");

  // Another device of the account: the previous grant is not its own, so the relay is on again.
  ASSERT_TRUE(auth::persist_session(*acc_, "https://svc.example", signed_in("u-1", "d-2")).ok());
  ASSERT_EQ(err_of(tc::set_mobile_access(*pa_, request(true, {1}))), "OK");
  // Only the device, the server and the relay matter here, so the test looks for that part of the
  // text.
  EXPECT_NE(stored_grant().find(R"("deviceId":"d-2","serverBaseUrl":"https://svc.example","enabled":true,"allowServerRelay":true)"),
            std::string::npos);
}

TEST_F(TrustCommands, ASwitchOnReplacesAStoredGrantThatCannotBeRead) {
  ASSERT_TRUE(auth::persist_session(*acc_, "https://svc.example", signed_in("u-1")).ok());
  // The planted value is not JSON, so no earlier relay choice can be taken from it; the new grant
  // below has the relay on, as a first grant does.
  vx_test::pooled_exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('mobile_access.config.v1', '{not json')");
  ASSERT_EQ(err_of(tc::set_mobile_access(*pa_, request(true, {1}))), "OK");
  EXPECT_EQ(stored_grant(),
            R"({"userId":"u-1","deviceId":"d-1","serverBaseUrl":"https://svc.example","enabled":true,)"
            R"("allowServerRelay":true,"directories":[{"id":1,"path":"/data/a"}]})");
}

}  // namespace
