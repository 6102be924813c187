// The account client over a scripted service and an in-memory protector: the request core's
// texts, the sealed sign-in, the credential lock and refresh, sign-out.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/access_session.h"
#include "auth/account.h"
#include "auth/diagnostics.h"
#include "database/database.h"
#include "platform/fake/fake_data_protector.h"
#include "platform/fake/fake_http_client.h"
#include "mobile_access/grant.h"
#include "records/mobile_access.h"
#include "settings/settings.h"
#include "tests/fixtures/suite_database.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;
using nlohmann::json;
using platform::fake::FakeHttpClient;
using platform::fake::ScriptedAnswer;

namespace {

// Written without a trailing slash, the form in which the base URL is saved; some tests pass it
// with slashes on purpose to see them cut.
constexpr const char* kBase = "https://svc.example";

std::string text(const support::Result<std::string>& r) { return r.ok() ? "OK " + *r : r.error(); }

std::string ok_envelope(const json& data) { return json{{"ok", true}, {"data", data}}.dump(); }
std::string error_envelope(const std::string& code, const std::string& msg) {
  return json{{"ok", false}, {"error", {{"code", code}, {"message", msg}}}}.dump();
}

// The access token is built from the refresh token, rt-1 giving at-rt-1, so a later Authorization
// header shows which saved sign-in a request used.
records::AuthResponse answer(const std::string& user, const std::string& email, const std::string& refresh,
                             std::int64_t expires_in = 900) {
  records::AuthResponse a;
  a.access_token = "at-" + refresh;
  a.refresh_token = refresh;
  a.expires_in = expires_in;
  a.user = {user, email};
  a.device = {"d-1"};
  return a;
}

// A service that rotates the refresh token on every refresh and refuses a used one.
struct RotatingService {
  // Guards live, used and next, since several client threads may refresh at once. The two atomics
  // are also read by the test outside the lock; expires_in is plain and is changed by the test
  // before its threads start.
  std::mutex mu;
  std::set<std::string> live, used;
  std::atomic<int> refreshes{0};
  std::atomic<bool> used_presented{false};
  std::int64_t expires_in = 900;
  int next = 0;

  ScriptedAnswer handle(const platform::fake::RecordedRequest& r) {
    ScriptedAnswer a;
    a.response.status = 200;
    if (r.url.find("/v1/auth/refresh") != std::string::npos) {
      const auto token = json::parse(r.body)["refresh_token"].get<std::string>();
      // One lock spans the check, the retirement and the new token, so of two refreshes with the
      // same token just the first can succeed.
      std::lock_guard lk(mu);
      refreshes++;
      // An unknown token and a used one both get 401, but only the used one sets used_presented,
      // which then stays set for the test to find.
      if (!live.count(token)) {
        used_presented = used_presented || used.count(token) > 0;
        a.response.status = 401;
        a.response.body = error_envelope("UNAUTHORIZED", "refresh token revoked");
        return a;
      }
      live.erase(token);
      used.insert(token);
      const std::string fresh = "rt-" + std::to_string(++next);
      live.insert(fresh);
      a.response.body = ok_envelope({{"access_token", "at-" + fresh}, {"refresh_token", fresh},
                                     {"expires_in", expires_in}, {"user", {{"id", "u-ada"}, {"email", "ada@example.org"}}},
                                     {"device", {{"id", "d-1"}}}});
      return a;
    }
    a.response.body = ok_envelope({{"done", true}});
    return a;
  }
};

// The database is opened once for the suite and shared, so SetUp clears the rows the tests rely
// on, while the client, protector and account are new for each test. phone_ is held as a member so
// that phone access exists for as long as the account operations run.
class AccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_ = new fs::path(vx_test::start_suite_database("vx-auth-")); }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    // Rows from an earlier test would otherwise look like a saved sign-in or grant. The
    // environment variable goes too, because it takes precedence over the saved base URL.
    vx_test::pooled_exec("DELETE FROM auth_session; DELETE FROM settings WHERE key LIKE 'mobile_access.%'");
    ::unsetenv("KROFT_SERVER_BASE_URL");
    http_ = std::make_shared<FakeHttpClient>();
    protector_ = std::make_shared<platform::fake::FakeDataProtector>();
    acc_ = std::make_shared<auth::Account>(http_, protector_, nullptr);
    phone_ = mobile_access::PhoneAccess::create(acc_);
  }
  static std::pair<std::string, std::string> stored() {
    auto c = database::get_connection();
    auto r = support::sqlite::connection_query_row<std::pair<std::string, std::string>>(
        c->get(), "SELECT COALESCE(refresh_token,''), COALESCE(email,'') FROM auth_session WHERE id=1", {},
        [](support::sqlite::Statement& st) -> support::sqlite::SqlResult<std::pair<std::string, std::string>> {
          return std::make_pair(*st.get_text(0), *st.get_text(1));
        });
    return r.ok() ? *r : std::make_pair(std::string("<none>"), std::string());
  }
  // Writes the grant straight into the settings, so a test starts with phone access on without
  // going through the code that grants it.
  void enable_grant_for(const std::string& user) {
    records::Grant g;
    g.user_id = user;
    g.device_id = "d-1";
    g.server_base_url = kBase;
    g.enabled = true;
    g.directories = {{1, "/home/ada/Documents"}};
    vx_test::pooled_exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
                         {std::string(records::kGrantSettingsKey), support::json::write(g)});
  }
  // A missing setting is read as {} and unreadable JSON becomes a default Grant, so this can't
  // tell a damaged value from none; the test for a damaged grant reads the raw setting.
  static records::Grant grant() {
    auto c = database::get_connection();
    auto v = settings::get_value(c->get(), records::kGrantSettingsKey);
    return support::json::read<records::Grant>(v->value_or("{}")).value_or(records::Grant{});
  }

  static inline fs::path* root_ = nullptr;
  std::shared_ptr<FakeHttpClient> http_;
  std::shared_ptr<platform::fake::FakeDataProtector> protector_;
  std::shared_ptr<auth::Account> acc_;
  std::shared_ptr<mobile_access::PhoneAccess> phone_;
};

TEST_F(AccountTest, TheRequestCoreGivesOneCodedTextPerFailure) {
  // Without an answer nothing is queued, which suits a request expected to be turned away before
  // it is sent. The cap is left unset unless a call gives one.
  auto send = [&](std::optional<ScriptedAnswer> a, std::optional<std::uint64_t> cap = std::nullopt,
                  std::string url = "") {
    if (a) http_->push(std::move(*a));
    auth::ApiRequest r;
    r.method = "POST";
    r.url = url.empty() ? std::string(kBase) + "/v1/x" : url;
    r.diagnostic_path = "/v1/x";
    r.json_body = "{}";
    r.byte_cap = cap;
    return auth::send_api_request(*acc_, r, auth::Payload::Value, {});
  };
  // after_head decides whether the failure comes before or after the response head. The same
  // TIMED_OUT is a TIMEOUT before it and a RESPONSE_READ_ERROR after it.
  auto failed = [](const char* text, bool after_head = false) {
    ScriptedAnswer a;
    a.failure = text;
    a.head_first = after_head;
    a.response.status = 200;
    return a;
  };
  EXPECT_EQ(text(send(failed("TIMED_OUT|t"))), "TIMEOUT|request timed out");
  EXPECT_EQ(text(send(failed("TRANSPORT|refused"))), "NETWORK_ERROR|request failed");
  EXPECT_EQ(text(send(failed("TIMED_OUT|t", true))), "RESPONSE_READ_ERROR|response read failed");
  EXPECT_EQ(text(send(failed("TRANSPORT|reset", true))), "RESPONSE_READ_ERROR|response read failed");
  EXPECT_EQ(text(send(failed("TOO_LARGE|x", true))), "INVALID_RESPONSE|response exceeds byte limit");
  ScriptedAnswer exact;
  exact.response = {200, {}, ok_envelope(std::string(100, 'a'))};
  // The cap is inclusive: a body of exactly this size passes, and an allowance one byte smaller
  // refuses it.
  const auto size = exact.response.body.size();
  EXPECT_TRUE(send(exact, size).ok());
  EXPECT_EQ(text(send(exact, size - 1)), "INVALID_RESPONSE|response exceeds byte limit");
  const auto before = http_->requests().size();
  EXPECT_EQ(text(send(std::nullopt, std::nullopt, "http://svc.example/v1/x")), "NETWORK_ERROR|https required");
  EXPECT_EQ(http_->requests().size(), before);  // nothing went out
  // Every request: a fresh id; no background marker outside a background scope.
  const auto reqs = http_->requests();
  std::set<std::string> ids;
  for (const auto& r : reqs) {
    ids.insert(r.header("X-Request-ID").value_or(""));
    EXPECT_FALSE(r.header("X-Vornix-Background"));
  }
  EXPECT_EQ(ids.size(), reqs.size());
  // A 401 drops the cached token only while the slot still holds the refused one.
  const auth::CachedAccessToken t{kBase, "u", "at-1", "rt-1", 99};
  acc_->set_cached_token(t);
  ScriptedAnswer refused;
  refused.response = {401, {}, error_envelope("UNAUTHORIZED", "expired")};
  auth::ApiRequest r;
  r.url = std::string(kBase) + "/v1/devices/self/name";
  // The refused token is at-0 while the slot already holds at-1, as when a late answer arrives
  // after a renewal; dropping the slot then would throw away a good token. The second request is
  // refused for the very token in the slot, and that one is dropped.
  r.token_owner = auth::CachedAccessToken{kBase, "u", "at-0", "rt-0", 99};
  http_->push(refused);
  EXPECT_EQ(text(auth::send_api_request(*acc_, r, auth::Payload::Value, {})), "UNAUTHORIZED|expired");
  EXPECT_TRUE(acc_->cached_token());
  r.token_owner = t;
  http_->push(refused);
  (void)text(auth::send_api_request(*acc_, r, auth::Payload::Value, {}));
  EXPECT_FALSE(acc_->cached_token());
}

TEST_F(AccountTest, TheSavedSignInIsSealedAndItsIdentityDecidesTheBump) {
  // The generation counts changes of identity: none to u-ada adds 1, new tokens and a new e-mail
  // for u-ada add nothing, u-bob makes it 2 and signing out makes it 3.
  const auto g0 = acc_->identity_generation();
  ASSERT_TRUE(auth::persist_session(*acc_, "https://svc.example/", answer("u-ada", "ada@example.org", "rt-1")).ok());
  const auto [token, email] = stored();
  // rfind from position 0 can match just at the start, so this checks the prefix of a sealed
  // value.
  EXPECT_EQ(token.rfind("vxp1:", 0), 0u);
  EXPECT_EQ(email.rfind("vxp1:", 0), 0u);
  EXPECT_EQ(token.find("rt-1"), std::string::npos);
  EXPECT_EQ(acc_->identity_generation(), g0 + 1);
  auto s = auth::load_session(*acc_);
  ASSERT_TRUE(s.ok() && *s) << (s.ok() ? "none" : s.error());
  EXPECT_EQ((*s)->email.value_or(""), "ada@example.org");
  EXPECT_EQ((*s)->server_base_url, "https://svc.example");
  EXPECT_EQ(support::json::write(**s).find("{\"accountStatus\":\"authenticated\",\"userId\":\"u-ada\""), 0u);
  EXPECT_EQ(acc_->cached_token()->refresh_token, "rt-1");
  EXPECT_EQ(auth::load_refresh_credentials(*acc_)->value().first, "rt-1");

  ASSERT_TRUE(auth::persist_session(*acc_, "https://svc.example/", answer("u-ada", "ada@example.org", "rt-2")).ok());
  ASSERT_TRUE(auth::persist_session(*acc_, "https://svc.example/", answer("u-ada", "new@example.org", "rt-3")).ok());
  EXPECT_EQ(acc_->identity_generation(), g0 + 1);  // a refresh or a new e-mail: same identity
  ASSERT_TRUE(auth::persist_session(*acc_, "https://svc.example/", answer("u-bob", "bob@example.org", "rt-4")).ok());
  EXPECT_EQ(acc_->identity_generation(), g0 + 2);
  ASSERT_TRUE(auth::clear_session(*acc_).ok());
  EXPECT_EQ(acc_->identity_generation(), g0 + 3);
  EXPECT_FALSE(acc_->cached_token());
  EXPECT_FALSE(*auth::load_session(*acc_));
  ASSERT_TRUE(auth::clear_session(*acc_).ok());  // already signed out: still a success

  // Sealing fails: nothing is written.
  protector_->fail_protect = true;
  EXPECT_EQ(auth::persist_session(*acc_, kBase, answer("u-ada", "a@b", "rt-5")).error(),
            "AUTH_SESSION_SAVE_FAILED|refresh token protection failed");
  EXPECT_EQ(stored().first, "<none>");
}

TEST_F(AccountTest, ALegacyClearTokenIsSealedAtTheNextSaveAndAnUnreadableOneIsCleared) {
  // The token lacks the vxp1: prefix and is therefore taken as it stands. The saved server address
  // differs from the one in the environment, so the request's URL shows which of the two wins and
  // that blanks and trailing slashes are cut.
  vx_test::pooled_exec(
      "INSERT INTO auth_session (id, account_status, user_id, email, device_id, refresh_token, server_base_url) "
      "VALUES (1, 'authenticated', 'u-ada', 'ada@example.org', 'd-1', 'legacy-rt', 'https://elsewhere.invalid/')");
  RotatingService svc;
  svc.live.insert("legacy-rt");
  http_->handler = [&](const auto& r) { return svc.handle(r); };
  ::setenv("KROFT_SERVER_BASE_URL", "  https://svc.example//  ", 1);
  auto s = auth::refresh_session_now(*acc_);
  ::unsetenv("KROFT_SERVER_BASE_URL");
  ASSERT_TRUE(s.ok() && *s) << (s.ok() ? "none" : s.error());
  const auto reqs = http_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].url, "https://svc.example/v1/auth/refresh");
  EXPECT_EQ(json::parse(reqs[0].body), json({{"refresh_token", "legacy-rt"}}));
  EXPECT_EQ(stored().first.rfind("vxp1:", 0), 0u);

  // Another key (a database copied to another user): unreadable, cleared at start-up.
  auto other = std::make_shared<auth::Account>(http_, std::make_shared<platform::fake::FakeDataProtector>(), nullptr);
  EXPECT_EQ(auth::load_session(*other).error(), "UNAUTHORIZED|saved sign-in unreadable");
  EXPECT_EQ(auth::load_refresh_credentials(*other).error(), "UNAUTHORIZED|saved sign-in unreadable");
  auth::check_saved_sign_in(*other);
  EXPECT_EQ(stored().first, "<none>");

  // A row whose values do not read as their columns fails every read and every sign-in: cleared
  // at start-up too, after which a sign-in saves again.
  ASSERT_TRUE(auth::persist_session(*acc_, kBase, answer("u-ada", "ada@example.org", "rt-1", 900)).ok());
  // The first value is text where a number is read, the second a blob where text is read. Each
  // round ends with a fresh save, so the second damage has a row to act on.
  for (const char* damage : {"access_token_expires_at = 'soon'", "account_status = x'ff00'"}) {
    SCOPED_TRACE(damage);
    vx_test::pooled_exec(std::string("UPDATE auth_session SET ") + damage);
    EXPECT_FALSE(auth::load_session(*acc_).ok());
    auth::check_saved_sign_in(*acc_);
    EXPECT_EQ(stored().first, "<none>");
    auto again = auth::persist_session(*acc_, kBase, answer("u-ada", "ada@example.org", "rt-2", 900));
    ASSERT_TRUE(again.ok()) << again.error();
  }
}

TEST_F(AccountTest, CredentialOperationsReuseAFreshTokenAndNeverPresentAUsedOne) {
  RotatingService svc;
  http_->handler = [&](const auto& r) { return svc.handle(r); };
  svc.live.insert("rt-0");
  ASSERT_TRUE(auth::persist_session(*acc_, kBase, answer("u-ada", "ada@example.org", "rt-0", 10)).ok());
  // 10 s left is not fresh: renewed once; then the new token is reused without a request.
  auto first = auth::run_credential_operation(*acc_);
  ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "none" : first.error());
  EXPECT_EQ(svc.refreshes.load(), 1);
  EXPECT_EQ(http_->requests()[0].header("X-Vornix-Background").value_or(""), "1");  // no caller scope
  // The renewal above brought a token good for 900 seconds, so this call must return the cached
  // one and leave the count at 1.
  auto second = auth::run_credential_operation(*acc_);
  EXPECT_EQ(svc.refreshes.load(), 1);
  EXPECT_EQ((*second)->access_token, (*first)->access_token);

  // Tokens that never stay fresh: many callers at once, each renewing in turn on its own thread.
  svc.expires_in = 0;
  // With a lifetime of 0 each caller finds the token stale and has to refresh. They must take
  // turns: a second caller that read the same refresh token before the first saved its successor
  // would present a used one, get 401 and lose the sign-in for the rest.
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 12; ++i)
    callers.emplace_back([&, i] {
      // Odd callers run the credential operation and even ones refresh directly, since the two
      // paths must not overlap either. The conditional turns the latter's outcome into the same
      // result type.
      auto r = i % 2 ? auth::run_credential_operation(*acc_)
                     : auth::refresh_session_now(*acc_).ok() ? support::Result<std::optional<auth::CachedAccessToken>>(
                                                                   std::optional<auth::CachedAccessToken>())
                                                             : support::err("refresh failed");
      if (r.ok()) ok++;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 12);
  EXPECT_FALSE(svc.used_presented.load());
  EXPECT_TRUE(*auth::load_session(*acc_));
}

TEST_F(AccountTest, ARefusedRefreshEndsPhoneAccessThenTheSignIn) {
  // A lifetime of 0 makes the next operation refresh at once, so the queued 401 answers that
  // refresh.
  ASSERT_TRUE(auth::persist_session(*acc_, kBase, answer("u-ada", "ada@example.org", "rt-gone", 0)).ok());
  enable_grant_for("u-ada");
  http_->push_json(401, error_envelope("UNAUTHORIZED", "refresh token revoked"));
  auto r = auth::run_credential_operation(*acc_);
  EXPECT_EQ(r.error(), "UNAUTHORIZED|refresh token revoked");
  EXPECT_EQ(stored().first, "<none>");
  EXPECT_FALSE(acc_->cached_token());
  EXPECT_FALSE(grant().enabled);
  // Signed out now: none, and nothing is sent.
  const auto n = http_->requests().size();
  auto again = auth::run_credential_operation(*acc_);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(http_->requests().size(), n);
}

TEST_F(AccountTest, SignOutEndsTheRemoteSessionBeforeClearing) {
  ASSERT_TRUE(auth::persist_session(*acc_, kBase, answer("u-ada", "ada@example.org", "rt-9")).ok());
  enable_grant_for("u-ada");
  // When the service fails, the sign-in stays, so a second try still has a token to send, but
  // phone access is already off and stays off.
  http_->push_json(500, error_envelope("INTERNAL_ERROR", "logout store down"));
  EXPECT_EQ(auth::logout_operation(*acc_, false).error(), "LOGOUT_REMOTE_FAILED|INTERNAL_ERROR|logout store down");
  EXPECT_TRUE(*auth::load_session(*acc_));  // still signed in, phone access off
  EXPECT_FALSE(grant().enabled);
  EXPECT_TRUE(grant().directories.empty());
  const auto n = http_->requests().size();
  ASSERT_TRUE(auth::logout_operation(*acc_, true).ok());
  EXPECT_EQ(http_->requests().size(), n);  // local only: nothing sent
  EXPECT_FALSE(*auth::load_session(*acc_));
  EXPECT_EQ(acc_->activity().take_signed_out_base_url().value_or(""), kBase);

  ASSERT_TRUE(auth::persist_session(*acc_, kBase, answer("u-ada", "ada@example.org", "rt-10")).ok());
  http_->push_json(200, ok_envelope({{"ended", true}}));
  ASSERT_TRUE(auth::logout_operation(*acc_, false).ok());
  EXPECT_EQ(json::parse(http_->requests().back().body), json({{"refresh_token", "rt-10"}}));
  EXPECT_EQ(http_->requests().back().url, std::string(kBase) + "/v1/auth/logout");
}

TEST_F(AccountTest, TheFingerprintIsMadeOnceFromRandomBytes) {
  vx_test::pooled_exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('auth.device_fingerprint', '   ')");
  // Sized before the threads start, so each writes its own element and none is moved. The stored
  // blank value counts as no fingerprint; the six callers race to make one and must agree on a
  // single result.
  std::vector<std::string> got(6);
  std::vector<std::thread> ts;
  for (auto& g : got) ts.emplace_back([&g] { g = auth::device_fingerprint().value_or("?"); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(got[0].size(), 64u);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // A value that is not blank is kept to the letter, outer spaces included.
  vx_test::pooled_exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('auth.device_fingerprint', ' kept ')");
  EXPECT_EQ(auth::device_fingerprint().value_or(""), " kept ");
  EXPECT_EQ(auth::percent_encode_segment("d/2?x y~"), "d%2F2%3Fx%20y~");
}

}  // namespace

namespace {

TEST_F(AccountTest, SignInSavesTheAnswerAndSwitchesPhoneAccessOffLeavingADamagedGrantAsItIs) {
  const auth::SignInInput in{"ada@example.org", "pw", {"tok", 12, 40, 320, 160}, {"website", ""}, "https://svc.example//"};
  http_->push_json(401, error_envelope("INVALID_CREDENTIALS", "wrong e-mail or password"));
  EXPECT_EQ(auth::login_operation(*acc_, in).error(), "INVALID_CREDENTIALS|wrong e-mail or password");
  EXPECT_EQ(stored().first, "<none>");

  // The stored grant is cut short and does not parse. Sign-in has to succeed regardless and leave
  // this text alone, so it is compared raw further down instead of through grant().
  vx_test::pooled_exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('mobile_access.config.v1', '{\"enabled\":')");
  http_->push_json(200, ok_envelope({{"access_token", "at"}, {"refresh_token", "rt"}, {"expires_in", 900},
                                     {"user", {{"id", "u-ada"}, {"email", "ada@example.org"}}},
                                     {"device", {{"id", "d-1"}}}}));
  auto s = auth::login_operation(*acc_, in);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->server_base_url, "https://svc.example");
  const auto req = http_->requests().back();
  EXPECT_EQ(req.url, "https://svc.example/v1/auth/login");
  const auto body = json::parse(req.body);
  // nlohmann's default object iterates its keys in sorted order, so the list is alphabetical
  // whatever order they were sent in.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"captcha", "device", "email", "honeypot", "password"}));
  // Searched in the raw text because parsed JSON treats 12 and 12.0 as equal; the coordinate is to
  // go out as a floating-point number.
  EXPECT_NE(req.body.find("\"x\":12.0"), std::string::npos) << req.body;
  {
    auto c = database::get_connection();
    EXPECT_EQ(settings::get_value(c->get(), records::kGrantSettingsKey)->value_or(""), "{\"enabled\":");
  }
  // Now the grant is readable, so the same sign-in must switch it off and empty its directories,
  // even for the same user.
  enable_grant_for("u-ada");
  http_->push_json(200, ok_envelope({{"access_token", "at2"}, {"refresh_token", "rt2"}, {"expires_in", 900},
                                     {"user", {{"id", "u-ada"}, {"email", "ada@example.org"}}},
                                     {"device", {{"id", "d-1"}}}}));
  ASSERT_TRUE(auth::login_operation(*acc_, in).ok());
  EXPECT_FALSE(grant().enabled);
  EXPECT_TRUE(grant().directories.empty());
  EXPECT_TRUE(acc_->activity().take_identity_changed());
}

TEST_F(AccountTest, TheRenameNeedsANameAndTheSameUserAndSavesWhatTheServiceStored) {
  // The checks come in this order: a blank name fails even when signed out, then a missing
  // sign-in, then a sign-in of another user. None of the three sends a request.
  EXPECT_EQ(auth::set_computer_name(*acc_, std::string(" \t "), "u-ada").error(), "COMPUTER_NAME_REQUIRED");
  EXPECT_EQ(auth::set_computer_name(*acc_, std::string("Lab"), "u-ada").error(), "UNAUTHORIZED|sign in required");
  ASSERT_TRUE(auth::persist_session(*acc_, kBase, answer("u-ada", "ada@example.org", "rt-1")).ok());
  EXPECT_EQ(auth::set_computer_name(*acc_, std::string("Lab"), "u-bob").error(), "UNAUTHORIZED|account changed");
  EXPECT_TRUE(http_->requests().empty());
  // The service may store another name than the one asked for; its answer is what becomes the
  // custom name, while the request carries the trimmed input.
  http_->push_json(200, ok_envelope({{"display_name", "Lab PC (2)"}}));
  auto n = auth::set_computer_name(*acc_, std::string("  Lab PC  "), "u-ada");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n->custom_name.value_or(""), "Lab PC (2)");
  EXPECT_EQ(json::parse(http_->requests().back().body), json({{"display_name", "Lab PC"}}));
  EXPECT_EQ(http_->requests().back().header("Authorization").value_or(""), "Bearer at-rt-1");
  http_->push_json(200, ok_envelope({{"display_name", "x"}}));
  // Without a name the answer's x is not taken over: the custom name is empty and the default one
  // is shown.
  n = auth::set_computer_name(*acc_, std::nullopt, "u-ada");  // back to the default name
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_FALSE(n->custom_name);
  EXPECT_EQ(n->name, n->default_name);
}

}  // namespace

namespace {

TEST_F(AccountTest, AccessSessionRequestsRetryOnlyWhenTheSignInChangedAndRefuseAForeignGrant) {
  ASSERT_TRUE(auth::persist_session(*acc_, kBase, answer("u-ada", "ada@example.org", "rt-1")).ok());
  records::Grant g;
  g.user_id = "u-ada";
  g.device_id = "d-1";
  g.server_base_url = kBase;
  g.enabled = true;
  auto fetch = [&](const records::Grant& grant) {
    return mobile_runtime::fetch_access_session(*acc_, grant, "GET", "/v1/mobile/ice", std::nullopt, {});
  };
  // A foreign grant: nothing is sent.
  records::Grant other = g;
  other.user_id = "u-bob";
  EXPECT_EQ(fetch(other).error(), "UNAUTHORIZED|account changed");
  EXPECT_TRUE(http_->requests().empty());

  // Refused while the saved sign-in is the one used: no second attempt.
  http_->push_json(401, error_envelope("UNAUTHORIZED", "expired"));
  // A retry makes sense only if the saved sign-in has changed since, which is not so here; one
  // request is on record.
  EXPECT_EQ(fetch(g).error(), "UNAUTHORIZED|expired");
  ASSERT_EQ(http_->requests().size(), 1u);
  EXPECT_EQ(http_->requests()[0].header("Authorization").value_or(""), "Bearer at-rt-1");
  EXPECT_FALSE(acc_->cached_token());  // the refused token is gone

  // Refused while another sign-in was saved meanwhile: one more attempt with its tokens.
  auto refresh_answer = [](const std::string& rt) {
    return ok_envelope({{"access_token", "at-" + rt}, {"refresh_token", rt}, {"expires_in", 900},
                        {"user", {{"id", "u-ada"}, {"email", "ada@example.org"}}}, {"device", {{"id", "d-1"}}}});
  };
  // The run makes three requests after the one above: a refresh that yields rt-A, since the cached
  // token is gone; the call with at-rt-A, refused; and the repeat with at-rt-B. That is four in
  // all, with the repeat at index 3.
  http_->handler = [&](const platform::fake::RecordedRequest& r) {
    ScriptedAnswer a;
    a.response.status = 200;
    if (r.url.find("/v1/auth/refresh") != std::string::npos) {
      a.response.body = refresh_answer("rt-A");
    } else if (r.header("Authorization").value_or("") == "Bearer at-rt-A") {
      // Saving from inside the handler puts the new sign-in between the request and its refusal,
      // just as another thread might.
      EXPECT_TRUE(auth::persist_session(*acc_, kBase, answer("u-ada", "ada@example.org", "rt-B")).ok());
      a.response = {401, {}, error_envelope("UNAUTHORIZED", "rotated")};
    } else {
      a.response.body = ok_envelope({{"ice_servers", json::array()}});
    }
    return a;
  };
  auto r = fetch(g);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto reqs = http_->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].header("Authorization").value_or(""), "Bearer at-rt-B");
  EXPECT_NE(reqs[1].header("X-Request-ID"), reqs[3].header("X-Request-ID"));

  // Answers are capped at 4 MiB.
  http_->handler = nullptr;
  ScriptedAnswer big;
  // The string alone fills the limit, so the envelope around it pushes the body over.
  big.response = {200, {}, ok_envelope(std::string(auth::kPhoneAnswerBytes, 'a'))};
  http_->push(big);
  EXPECT_EQ(fetch(g).error(), "INVALID_RESPONSE|response exceeds byte limit");
}

}  // namespace

namespace {

TEST_F(AccountTest, TheRecheckKeepsAChannelOnlyWhileSessionGrantAndPeerStillFit) {
  ASSERT_TRUE(auth::persist_session(*acc_, kBase, answer("u-ada", "ada@example.org", "rt-1")).ok());
  vx_test::pooled_exec("DELETE FROM scan_directories");
  vx_test::pooled_exec("INSERT INTO scan_directories (id, path, enabled) VALUES (7, '/home/ada/Documents', 1)");
  records::Grant g;
  g.user_id = "u-ada";
  g.device_id = "d-1";
  g.server_base_url = kBase;
  g.enabled = true;
  // The grant names directory 7 by id and path, matching the row just inserted. The recheck
  // depends on that row, so disabling it at the end is enough to end the channel.
  g.directories = {{7, "/home/ada/Documents"}};
  mobile_runtime::Session opened;
  opened.id = "s/1";
  opened.user_id = "u-ada";
  opened.computer_id = "d-1";
  opened.viewer_device_id = "v-1";
  opened.connection_id = "c-1";
  opened.offer_sdp = "offer";
  opened.answer_sdp = "answer";
  // Repeats the fields of opened one for one, so that with() can change a single one and show
  // which error that field gives.
  const json fetched = {{"id", "s/1"}, {"user_id", "u-ada"}, {"computer_id", "d-1"}, {"viewer_device_id", "v-1"},
                        {"connection_id", "c-1"}, {"offer_sdp", "offer"}, {"answer_sdp", "answer"}};
  auto recheck = [&] { return mobile_runtime::recheck_access_session(*acc_, g, opened); };
  auto with = [&](const char* key, const char* value) {
    json j = fetched;
    j[key] = value;
    return ok_envelope(j);
  };

  EXPECT_EQ(recheck().error(), "MOBILE_AUTHORIZATION_CHANGED|scope changed");  // not the stored grant
  vx_test::pooled_exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
                       {std::string(records::kGrantSettingsKey), support::json::write(g)});
  http_->push_json(200, ok_envelope(fetched));
  ASSERT_TRUE(recheck().ok());
  // The id s/1 is percent-encoded, or its slash would split the path into one more segment.
  EXPECT_EQ(http_->requests().back().url, std::string(kBase) + "/v1/mobile/access-sessions/s%2F1");

  http_->push_json(200, with("connection_id", "c-2"));
  EXPECT_EQ(recheck().error(), "UNAUTHORIZED|access session changed");
  http_->push_json(503, "busy");
  EXPECT_EQ(recheck().error(), "MOBILE_ACCESS_UNVERIFIED|HTTP_503|request failed");
  // A success without data is a senseless answer rather than an outage, so it gets the
  // CHECK_FAILED mark, where the 503 above got UNVERIFIED.
  http_->push_json(200, R"({"ok":true})");
  EXPECT_EQ(recheck().error(), "MOBILE_ACCESS_CHECK_FAILED|EMPTY_RESPONSE");

  {
    // The peer's fields are set under its mutex, and the inner scope releases it before the
    // recheck runs. From here the peer is authenticated and bound to the session as opened, so a
    // differing answer_sdp is reported as a binding failure.
    std::lock_guard lk(opened.peer->mu);
    opened.peer->authenticated = true;
    opened.peer->binding = mobile_runtime::peer_binding_of(opened);
  }
  http_->push_json(200, with("answer_sdp", "other"));
  EXPECT_EQ(recheck().error(), "MOBILE_AUTH_BINDING_FAILED|peer identity mismatch");

  vx_test::pooled_exec("UPDATE scan_directories SET enabled = 0 WHERE id = 7");
  EXPECT_EQ(recheck().error(), "MOBILE_AUTHORIZATION_CHANGED|scope changed");
}

}  // namespace
