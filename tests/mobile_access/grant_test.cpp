// The phone-access grant store, its checks, the last access error and the status.
#include <gtest/gtest.h>

#include <filesystem>

#include "auth/access_session.h"
#include "auth/account.h"
#include "database/database.h"
#include "mobile_access/grant.h"
#include "platform/fake/fake_data_protector.h"
#include "platform/fake/fake_http_client.h"
#include "records/account.h"
#include "settings/settings.h"
#include "support/json.h"
#include "tests/mobile_access/phone_fixture.h"

namespace grant_test {

using namespace tessaro_lib;
namespace fs = std::filesystem;
namespace ma = mobile_access;
using records::Grant;

using GrantTest = phone_fixture::PhoneAccessTest;
using phone_fixture::kBase;

// The fixture empties the stored grant before each test, so the first save is a change and the
// second, of an equal grant, is not. With a generation of n before, the two saves give n + 1, and
// the later save with one flag turned gives n + 2.
TEST_F(GrantTest, SavingAdvancesTheIdentityGenerationOnlyOnAChangeAndKeepsTheStoredForm) {
  const auto g = grant_of("u-1", {{1, "/srv/a"}});
  const auto before = acc_->identity_generation();
  ASSERT_TRUE(ma::save_grant(*pa_, g).ok());
  ASSERT_TRUE(ma::save_grant(*pa_, g).ok());
  EXPECT_EQ(acc_->identity_generation(), before + 1);
  // The text is compared byte for byte, so the member names and their order are part of the check.
  // A reordered writer would fail here even if its text still loaded.
  EXPECT_EQ(stored_text(),
            R"({"userId":"u-1","deviceId":"d-1","serverBaseUrl":"https://svc.example","enabled":true,)"
            R"("allowServerRelay":false,"directories":[{"id":1,"path":"/srv/a"}]})");
  auto changed = g;
  changed.allow_server_relay = true;
  ASSERT_TRUE(ma::save_grant(*pa_, changed).ok());
  EXPECT_EQ(acc_->identity_generation(), before + 2);

  // Without "allowServerRelay" it reads as true.
  vx_test::pooled_exec(R"(UPDATE settings SET value = '{"userId":"u","deviceId":"d","serverBaseUrl":"s","enabled":false,"directories":[]}' WHERE key = 'mobile_access.config.v1')");
  auto loaded = ma::load_grant();
  // Two conditions stand in one assertion: ok() says the read worked, and *loaded that a grant was
  // found. Both must hold before the double dereference below.
  ASSERT_TRUE(loaded.ok() && *loaded);
  EXPECT_TRUE((*loaded)->allow_server_relay);
}

TEST_F(GrantTest, ADamagedStoredGrantFailsEveryCheckShowsAsOffAndOnlyAChosenGrantReplacesIt) {
  // The sign-in has to come first. Without it require_grant would answer "sign in required" and
  // the load error would not be seen.
  sign_in("u-1");
  const std::string damaged = R"({"userId":"u-1","deviceId":"d-1","serverBaseUrl":"https://svc.example","enabled":true})";
  // Written by SQL, since save_grant takes a complete Grant and so cannot leave a member out. The
  // row does not exist yet at this point, which is why this is an insert and not an update.
  vx_test::pooled_exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('mobile_access.config.v1', ?)", {damaged});
  const auto text = ma::load_grant().error();
  // Only a fragment of the message is fixed here. The whole text then serves as the expected value
  // for both checks, which must hand the load error on unchanged.
  EXPECT_NE(text.find("missing field `directories`"), std::string::npos) << text;
  EXPECT_EQ(ma::require_grant(*pa_, "u-1").error(), text);
  EXPECT_EQ(ma::check_current_grant(*pa_, grant_of("u-1", {{1, "/srv/a"}})).error(), text);
  // The settings page sees access off, so that its switch can be used.
  auto status = ma::current_status(*pa_);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_FALSE(status->enabled);
  // Availability follows the sign-in and not the grant, so it stays true while the unreadable
  // grant counts as off.
  EXPECT_TRUE(status->available);
  EXPECT_TRUE(status->directory_ids.empty());
  // The automatic switch-off leaves it; a grant saved in its place replaces it as a change.
  EXPECT_TRUE(ma::disable_mobile_access(*pa_).ok());
  // The switch-off reports success, yet the row keeps its exact bytes: a grant that cannot be read
  // is not overwritten on this path.
  EXPECT_EQ(stored_text(), damaged);
  const auto before = acc_->identity_generation();
  const auto g = grant_of("u-1", {{1, "/srv/a"}});
  ASSERT_TRUE(ma::save_grant(*pa_, g).ok());
  // The damaged row counts as different from the new grant, although user, device and server are
  // the same in both, so the generation moves by one.
  EXPECT_EQ(acc_->identity_generation(), before + 1);
  auto loaded = ma::load_grant();
  // The assertion can also fail on a good read that found nothing, and error() is only asked for
  // when the read failed.
  ASSERT_TRUE(loaded.ok() && *loaded) << (loaded.ok() ? "none" : loaded.error());
  EXPECT_TRUE(**loaded == g);
}

TEST_F(GrantTest, RequireGrantAndTheRecheckFollowSignInGrantAndManagedDirectories) {
  // These three refusals show the order of the checks: first a sign-in, then the asked user
  // against the signed-in one, then a stored grant. Each step below removes one cause and meets
  // the next.
  EXPECT_EQ(ma::require_grant(*pa_, "u-1").error(), "UNAUTHORIZED|sign in required");
  sign_in("u-1");
  EXPECT_EQ(ma::require_grant(*pa_, "u-2").error(), "UNAUTHORIZED|account changed");
  EXPECT_EQ(ma::require_grant(*pa_, "u-1").error(), "MOBILE_TRUST_REQUIRED|enable phone access first");

  const auto g = grant_of("u-1", {{1, "/srv/a"}, {2, "/srv/b"}});
  ASSERT_TRUE(ma::save_grant(*pa_, g).ok());
  ASSERT_TRUE(ma::require_grant(*pa_, "u-1").ok());
  // The recheck answers with a bool inside a result. A grant that no longer holds is a false
  // value, while a failed load is an error, as the damaged grant shows.
  EXPECT_TRUE(*ma::check_current_grant(*pa_, g));
  EXPECT_TRUE(*mobile_access::load_current_grant(*acc_, g));  // the account's road to the same check

  const char* unavailable = "MOBILE_TRUST_REQUIRED|phone access scope unavailable";
  // Folder 2 keeps its id but moves to another path. A grant pairs id and path, so the id alone is
  // not enough, and one folder that fails refuses the whole grant even though folder 1 still
  // matches.
  vx_test::pooled_exec("UPDATE scan_directories SET path = '/srv/other' WHERE id = 2");
  EXPECT_EQ(ma::require_grant(*pa_, "u-1").error(), unavailable);
  EXPECT_FALSE(*ma::check_current_grant(*pa_, g));
  // The path is put back in the same statement that turns the folder off, so the enabled flag is
  // the one cause left for the refusal.
  vx_test::pooled_exec("UPDATE scan_directories SET path = '/srv/b', enabled = 0 WHERE id = 2");
  EXPECT_FALSE(*ma::check_current_grant(*pa_, g));
  vx_test::pooled_exec("UPDATE scan_directories SET enabled = 1 WHERE id = 2");

  // An enabled grant without directories can be saved but gives no access. Even the recheck
  // against an equal grant is false two lines further down.
  ASSERT_TRUE(ma::save_grant(*pa_, grant_of("u-1", {})).ok());
  EXPECT_EQ(ma::require_grant(*pa_, "u-1").error(), unavailable);
  EXPECT_FALSE(*ma::check_current_grant(*pa_, g));  // whole grants are compared
  EXPECT_FALSE(*ma::check_current_grant(*pa_, grant_of("u-1", {})));

  // Another device of the same user: not the grant's sign-in.
  ASSERT_TRUE(ma::save_grant(*pa_, g).ok());
  // The fixture's grants carry device d-1. Both folders match again here, so only the device of
  // the sign-in differs.
  sign_in("u-1", "d-2");
  EXPECT_EQ(ma::require_grant(*pa_, "u-1").error(), unavailable);
  EXPECT_FALSE(*ma::check_current_grant(*pa_, g));
}

TEST_F(GrantTest, UnauthorizedSwitchesTheGrantOffOtherCodesAreOnlyRecorded) {
  sign_in("u-1");
  const auto g = grant_of("u-1", {{1, "/srv/a"}});
  ASSERT_TRUE(ma::save_grant(*pa_, g).ok());
  // The order of the rows matters. UNAUTHORIZED comes last because it switches the grant off, and
  // a grant that is off records no further error.
  struct Case {
    const char* failure;
    // The code is the part of the failure before the bar, matched with its case: "network_error"
    // is not recognised and is recorded as LOCAL_OR_UNKNOWN_ERROR.
    const char* code;
    bool still_on;
  } cases[] = {{"NETWORK_ERROR|request failed", "NETWORK_ERROR", true},
               {"network_error|lower case", "LOCAL_OR_UNKNOWN_ERROR", true},
               {"UNAUTHORIZED|session expired", "UNAUTHORIZED", false}};
  for (const auto& c : cases) {
    events_.clear();
    ASSERT_TRUE(ma::disable_on_unauthorized(*pa_, c.failure).ok());
    EXPECT_EQ(pa_->last_error()->code, c.code) << c.failure;
    auto stored = *ma::load_grant();
    EXPECT_EQ(stored->enabled, c.still_on) << c.failure;
    // Switching off on this path also empties the directories, so the list is empty exactly when
    // the grant is off.
    EXPECT_EQ(stored->directories.empty(), !c.still_on) << c.failure;
    EXPECT_FALSE(events_.empty()) << c.failure;
  }
  // The same error for the same grant again: no event. A grant that is off: nothing happens.
  events_.clear();
  // The last row above left the grant off, so it is saved again before errors can be recorded for
  // it.
  ASSERT_TRUE(ma::save_grant(*pa_, g).ok());
  ma::record_status_error(*pa_, g, "TIMEOUT");
  ma::record_status_error(*pa_, g, "TIMEOUT");
  // The count also covers the save above, which sends nothing. Of the two equal errors only the
  // first gives an event.
  EXPECT_EQ(events_.size(), 1u);
  ASSERT_TRUE(ma::save_grant(*pa_, grant_of("u-1", {{1, "/srv/a"}}, false)).ok());
  ASSERT_TRUE(ma::disable_on_unauthorized(*pa_, "UNAUTHORIZED|x").ok());
  // The older code is still there, which shows that the refusal was not recorded for a grant that
  // is off.
  EXPECT_EQ(pa_->last_error()->code, "TIMEOUT");
}

TEST_F(GrantTest, TheStatusShowsTheCurrentGrantAndOnlyAnErrorOfTheSameIdentity) {
  // With neither sign-in nor grant, the relay flag is shown as true. The same default returns
  // below whenever the stored grant is not the current one.
  EXPECT_EQ(status(), R"({"enabled":false,"available":false,"allowServerRelay":true,"directoryIds":[],"errorCode":null,"warning":false})");
  sign_in("u-1");
  const auto g = grant_of("u-1", {{1, "/srv/a"}});
  ASSERT_TRUE(ma::save_grant(*pa_, g).ok());
  EXPECT_EQ(status(), R"({"enabled":true,"available":true,"allowServerRelay":false,"directoryIds":[1],"errorCode":null,"warning":false})");

  // The error is recorded for the grant as it is now. The save after it changes the directories
  // and the enabled flag but not the user, device or server, so the error still belongs to the
  // stored grant.
  ma::record_status_error(*pa_, g, "NETWORK_ERROR");
  // Only the directories changed: still shown.
  ASSERT_TRUE(ma::save_grant(*pa_, grant_of("u-1", {{1, "/srv/a"}, {2, "/srv/b"}}, false)).ok());
  EXPECT_EQ(status(), R"({"enabled":false,"available":true,"allowServerRelay":false,"directoryIds":[1,2],"errorCode":"NETWORK_ERROR","warning":true})");
  // Signed out: the grant is not current, the error of the stored grant stays.
  vx_test::pooled_exec("DELETE FROM auth_session");
  EXPECT_EQ(status(), R"({"enabled":false,"available":false,"allowServerRelay":true,"directoryIds":[],"errorCode":"NETWORK_ERROR","warning":true})");
  // Another account: neither grant nor error.
  sign_in("u-2");
  EXPECT_EQ(status(), R"({"enabled":false,"available":true,"allowServerRelay":true,"directoryIds":[],"errorCode":null,"warning":false})");
}

TEST_F(GrantTest, DisablingEmptiesTheDirectoriesWakesDiscoveryAndAlwaysTellsTheFrontEnd) {
  // Nothing is stored yet, so there is nothing to switch off: one status event is sent and no row
  // is written.
  ASSERT_TRUE(ma::disable_mobile_access(*pa_).ok());
  EXPECT_EQ(events_, (std::vector<std::string>{"mobile-access-status-changed"}));
  EXPECT_EQ(stored_text(), "<none>");

  sign_in("u-1");
  const auto g = grant_of("u-1", {{1, "/srv/a"}});
  ASSERT_TRUE(ma::save_grant(*pa_, g).ok());
  ma::record_status_error(*pa_, g, "TIMEOUT");
  events_.clear();
  ASSERT_TRUE(ma::disable_mobile_access(*pa_).ok());
  EXPECT_EQ(events_.size(), 2u);  // the forgotten error, then the status
  auto stored = *ma::load_grant();
  EXPECT_FALSE(stored->enabled);
  EXPECT_TRUE(stored->directories.empty());
  // The switch-off keeps the identity in the stored grant and clears only its access.
  EXPECT_EQ(stored->user_id, "u-1");
  auto clock = std::make_shared<support::ManualClock>();
  // The deadline is the clock's present time, so neither call can block: each only tells whether a
  // wake-up is pending. The first call uses it up and the second finds none.
  EXPECT_TRUE(pa_->discovery_wake().wait_until(*clock, clock->now()));  // the stored wake-up
  EXPECT_FALSE(pa_->discovery_wake().wait_until(*clock, clock->now()));

  // The browser-profile event needs the emitter.
  auto bare = std::make_shared<ma::PhoneAccess>(acc_, support::Clock::real());
  EXPECT_EQ(ma::emit_browser_profile_changed(*bare).error(), "MOBILE_DISPLAY_PROFILE_FAILED|application events unavailable");
  auto closed = std::make_shared<ma::PhoneAccess>(acc_, support::Clock::real(),
                                                  [](std::string_view) -> support::Status { return support::err("closed"); });
  // The emitter's own error text follows the code after the bar, where the case without an emitter
  // has a fixed text.
  EXPECT_EQ(ma::emit_browser_profile_changed(*closed).error(), "MOBILE_DISPLAY_PROFILE_FAILED|closed");
}

}  // namespace grant_test
