// Device login over a scripted service: the answers a preparation refuses, and the steps of a
// held operation (mismatch, expiry, unexpected credentials, cancel).
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "auth/account.h"
#include "platform/fake/fake_data_protector.h"
#include "platform/fake/fake_http_client.h"
#include "tests/fixtures/suite_database.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;
using nlohmann::json;

namespace {

json operation(const std::string& expires_at, const std::string& id = "op-1") {
  return {{"id", id},          {"email", "ada@example.org"}, {"state", "pending"},
          {"claim_state", "x"}, {"devices", json::array()},  {"required_removals", 1},
          {"expires_at", expires_at}, {"token", "tok"}, {"challenge", "chal"}, {"revision", 1}};
}
json with(json op, const std::string& key, const json& value) {
  if (value.is_null()) op.erase(key);
  else op[key] = value;
  return op;
}
std::string selection(const json& op) {
  return json{{"ok", true}, {"data", {{"state", "device_selection"}, {"operation", op}}}}.dump();
}

class DeviceLoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_ = new fs::path(vx_test::start_suite_database("vx-devlogin-")); }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    http_ = std::make_shared<platform::fake::FakeHttpClient>();
    acc_ = std::make_shared<auth::Account>(http_, std::make_shared<platform::fake::FakeDataProtector>(), nullptr);
  }
  support::Result<std::string> prepare() {
    return auth::prepare_login(*acc_, {"ada@example.org", "pw", {"t", 1, 2, 3, 4}, {"n", ""}, "https://svc.example"});
  }
  static inline fs::path* root_ = nullptr;
  std::shared_ptr<platform::fake::FakeHttpClient> http_;
  std::shared_ptr<auth::Account> acc_;
};

TEST_F(DeviceLoginTest, APreparationRefusesAnswersItCannotHold) {
  auto op = operation("2099-01-01T00:00:00Z");
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"no operation", 200, R"({"ok":true,"data":{"state":"device_selection"}})",
       "AUTH_RESPONSE_INVALID|device login response category Data"},
      {"unknown state", 200, R"({"ok":true,"data":{"state":"other"}})",
       "AUTH_RESPONSE_INVALID|device login response category Data"},
      {"credentials lacking a member", 200, R"({"ok":true,"data":{"state":"authenticated","auth":{"access_token":"a"}}})",
       "AUTH_RESPONSE_INVALID|device login response category Data"},
      {"completed", 200, selection(with(op, "state", "completed")),
       "AUTH_RESPONSE_INVALID|expected pending device operation"},
      {"empty token", 200, selection(with(op, "token", "")), "AUTH_RESPONSE_INVALID|operation proof missing"},
      {"no challenge", 200, selection(with(op, "challenge", nullptr)),
       "AUTH_RESPONSE_INVALID|operation challenge missing"},
      {"expiry without offset", 200, selection(operation("2099-01-01T00:00:00")),
       "AUTH_RESPONSE_INVALID|invalid operation expiry"},
      {"expiry out of range", 200, selection(operation("99999-01-01T00:00:00Z")),
       "AUTH_RESPONSE_INVALID|invalid operation expiry"},
      {"404 page", 404, "<html>no</html>", "DEVICE_RECOVERY_UNAVAILABLE|server does not support login preparation"},
  };
  for (const auto& c : cases) {
    http_->push_json(c.status, c.body);
    auto r = prepare();
    EXPECT_EQ(r.ok() ? "OK" : r.error(), c.want) << c.name;
    // Nothing is held afterwards.
    EXPECT_EQ(auth::device_login_action(*acc_, "status", "op-1", {}).error(),
              "DEVICE_RECOVERY_EXPIRED|no pending device login")
        << c.name;
  }
}

TEST_F(DeviceLoginTest, AHeldOperationIsSteppedCheckedAndCancelled) {
  http_->push_json(200, selection(operation("2099-01-01T00:00:00Z")));
  auto r = prepare();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::parse(*r)["operation"]["claimState"], "x");
  EXPECT_EQ(auth::device_login_action(*acc_, "status", "OP-1", {}).error(), "DEVICE_RECOVERY_INVALID|operation mismatch");
  http_->push_json(200, selection(operation("2099-01-01T00:00:00Z", "op-2")));
  EXPECT_EQ(auth::device_login_action(*acc_, "status", "op-1", {}).error(),
            "AUTH_RESPONSE_INVALID|device operation mismatch");
  http_->push_json(200, R"({"ok":true,"data":{"state":"authenticated","auth":{"access_token":"a","refresh_token":"r",)"
                        R"("expires_in":1,"user":{"id":"u","email":"e"},"device":{"id":"d"}}}})");
  EXPECT_EQ(auth::device_login_action(*acc_, "status", "op-1", {}).error(),
            "AUTH_RESPONSE_INVALID|unexpected credentials");
  http_->push_json(504, "gateway");
  EXPECT_EQ(auth::device_login_action(*acc_, "status", "op-1", {}).error(), "HTTP_504|request failed");
  // Still held: every stage body carries the stored proof and an empty selection.
  http_->push_json(200, selection(operation("2099-01-01T00:00:00Z")));
  ASSERT_TRUE(auth::device_login_action(*acc_, "cancel", "op-1", {}).ok());
  const auto body = json::parse(http_->requests().back().body);
  EXPECT_EQ(body["token"], "tok");
  EXPECT_EQ(body["selected_device_ids"], json::array());
  EXPECT_EQ(http_->requests().back().url, "https://svc.example/v1/auth/device-login/cancel");
  EXPECT_EQ(auth::device_login_action(*acc_, "cancel", "op-1", {}).error(),
            "DEVICE_RECOVERY_EXPIRED|no pending device login");

  // An expiry already past: held, but expired at the first step, which sends nothing.
  http_->push_json(200, selection(operation("2000-01-01T00:00:00Z")));
  ASSERT_TRUE(prepare().ok());
  const auto n = http_->requests().size();
  EXPECT_EQ(auth::device_login_action(*acc_, "status", "op-1", {}).error(),
            "DEVICE_RECOVERY_EXPIRED|device operation expired");
  EXPECT_EQ(http_->requests().size(), n);
}

}  // namespace
