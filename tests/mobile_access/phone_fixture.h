// A signed-in account (or none) over a scripted service, two managed folders /srv/a (1) and
// /srv/b (2), and the phone-access service with an event counter, on a suite database.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auth/account.h"
#include "database/database.h"
#include "mobile_access/grant.h"
#include "platform/fake/fake_data_protector.h"
#include "platform/fake/fake_http_client.h"
#include "records/account.h"
#include "records/mobile_access.h"
#include "settings/settings.h"
#include "support/clock.h"
#include "tests/fixtures/suite_database.h"

namespace phone_fixture {

namespace tl = tessaro_lib;
// Used for both the sign-in and the grants, so that their server addresses agree.
inline constexpr const char* kBase = "https://svc.example";

class PhoneAccessTest : public ::testing::Test {
 protected:
  // The database is made once for a suite and shared by its tests, so SetUp has to empty the rows
  // they touch. The pointer is set anew for each suite that derives from this class.
  static void SetUpTestSuite() { root_ = new std::filesystem::path(vx_test::start_suite_database("vx-phone-")); }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    vx_test::pooled_exec("DELETE FROM auth_session; DELETE FROM settings WHERE key LIKE 'mobile_access.%'");
    vx_test::pooled_exec("DELETE FROM scan_directories");
    // The ids are given explicitly because grants name folders by id and path together.
    vx_test::pooled_exec("INSERT INTO scan_directories (id, path, enabled) VALUES (1, '/srv/a', 1), (2, '/srv/b', 1)");
    ::unsetenv("KROFT_SERVER_BASE_URL");
    http_ = std::make_shared<tl::platform::fake::FakeHttpClient>();
    acc_ = std::make_shared<tl::auth::Account>(http_, std::make_shared<tl::platform::fake::FakeDataProtector>(), nullptr);
    clock_ = std::make_shared<tl::support::ManualClock>();
    // The emitter writes to events_ through the fixture, so the service must not send events after
    // the test object is gone.
    pa_ = tl::mobile_access::PhoneAccess::create(acc_, clock_, [this](std::string_view e) -> tl::support::Status {
      events_.emplace_back(e);
      return {};
    });
  }
  // Saves the sign-in of `user` on `device`, its access token cached.
  void sign_in(const std::string& user, const std::string& device = "d-1") {
    tl::records::AuthResponse a;
    a.access_token = "at-" + user;
    a.refresh_token = "rt-" + user;
    a.expires_in = 900;
    a.user = {user, user + "@example.org"};
    a.device = {device};
    ASSERT_TRUE(tl::auth::persist_session(*acc_, kBase, a).ok());
    // With the token cached and good for 900 seconds from the system time, a request can carry it
    // without a refresh first, which would otherwise show up among the recorded requests.
    acc_->set_cached_token(tl::auth::access_token_from_answer(kBase, a, tl::auth::unix_now()));
  }
  static tl::records::Grant grant_of(const std::string& user, std::vector<tl::records::AuthorizedDirectory> dirs,
                                     bool enabled = true) {
    // The device is fixed to d-1 and the relay flag to false. A sign-in on another device
    // therefore no longer matches such a grant.
    return tl::records::Grant{user, "d-1", kBase, enabled, false, std::move(dirs)};
  }
  static std::string stored_text() {
    auto c = tl::database::get_connection();
    // The placeholder tells a missing row from one with an empty value.
    return tl::settings::get_value(c->get(), tl::records::kGrantSettingsKey)->value_or("<none>");
  }
  std::string status() { return tl::mobile_access::write_status(*tl::mobile_access::current_status(*pa_)); }

  static inline std::filesystem::path* root_ = nullptr;
  std::shared_ptr<tl::platform::fake::FakeHttpClient> http_;
  std::shared_ptr<tl::auth::Account> acc_;
  std::shared_ptr<tl::support::ManualClock> clock_;
  std::shared_ptr<tl::mobile_access::PhoneAccess> pa_;
  std::vector<std::string> events_;
};

}  // namespace phone_fixture
