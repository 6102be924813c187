// Operation diagnostics: codes and classes of failure texts, the background fold, the lines a
// foreground operation leaves.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "auth/diagnostics.h"
#include "auth/ids.h"
#include "support/log.h"

using namespace tessaro_lib;
namespace ad = auth_diagnostics;

namespace {

class Capture : public support::log::Sink {
 public:
  void write(const support::log::Record& r) override {
    std::lock_guard lk(mu);
    lines.emplace_back(r.message);
  }
  std::vector<nlohmann::json> diagnostics() {
    std::lock_guard lk(mu);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines)
      if (l.rfind("[AUTH_DIAGNOSTIC] ", 0) == 0) out.push_back(nlohmann::json::parse(l.substr(18)));
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(AuthDiagnostics, CodesAndClassesOfFailureTexts) {
  struct Case {
    const char* text;
    const char* code;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"UNAUTHORIZED|x", "UNAUTHORIZED", "api_error"},
      {"unauthorized|x", "LOCAL_OR_UNKNOWN_ERROR", "local_or_unrecognized"},
      {"", "LOCAL_OR_UNKNOWN_ERROR", "local_or_unrecognized"},
      {"LOCAL_OR_UNKNOWN_ERROR|m", "LOCAL_OR_UNKNOWN_ERROR", "local_or_unrecognized"},
      {"TIMEOUT|database is locked", "TIMEOUT", "sqlite_database_busy"},
      {"database table is locked", "LOCAL_OR_UNKNOWN_ERROR", "sqlite_database_locked"},
      {"EMPTY_RESPONSE", "EMPTY_RESPONSE", "api_error"},
      {"NETWORK_ERROR: x", "LOCAL_OR_UNKNOWN_ERROR", "local_or_unrecognized"},
      {"TIMEOUT|request timed out", "TIMEOUT", "http_timeout"},
      {"NETWORK_ERROR|request failed", "NETWORK_ERROR", "http_transport"},
      {"INVALID_RESPONSE|invalid response envelope", "INVALID_RESPONSE", "json_decode"},
      {"RESPONSE_READ_ERROR|response read failed", "RESPONSE_READ_ERROR", "http_body"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ad::known_error_code(c.text), c.code) << c.text;
    EXPECT_EQ(ad::error_type_label(c.text), c.type) << c.text;
  }
}

ad::Event outcome(const std::string& code, std::optional<std::uint16_t> status, std::uint64_t ms) {
  ad::Event e;
  e.task = "session-refresh";
  e.stage = "response";
  e.code = code;
  e.status = status;
  e.elapsed_ms = ms;
  return e;
}

std::vector<std::string> events_of(const std::vector<ad::Summary>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.event + ":" + std::to_string(l.count));
  return out;
}

TEST(AuthDiagnostics, FoldsABackgroundStreakIntoFewLines) {
  std::optional<ad::Pending> slot;
  using V = std::vector<std::string>;
  EXPECT_EQ(events_of(ad::fold_background_outcome(slot, outcome("OK", 200, 5), 1000)), V{});
  EXPECT_EQ(events_of(ad::fold_background_outcome(slot, outcome("TIMEOUT", std::nullopt, 10), 1000)), V{"first:1"});
  std::uint64_t now = 1000;
  std::vector<std::string> seen;
  for (int i = 0; i < 20; ++i) {  // every 15 s for 300 s
    now += 15;
    for (auto& e : events_of(ad::fold_background_outcome(slot, outcome("TIMEOUT", std::nullopt, 10 + i), now)))
      seen.push_back(e);
  }
  EXPECT_EQ(seen, V{"repeated:20"});  // the first outcome at least 300 s after the "first" line
  // A changed failure right after a "repeated" line: no "changed" line (nothing counted since).
  EXPECT_EQ(events_of(ad::fold_background_outcome(slot, outcome("UNAUTHORIZED", 401, 3), now + 1)), V{"first:1"});
  // 502 then 503 are different outcomes.
  EXPECT_EQ(events_of(ad::fold_background_outcome(slot, outcome("UNAUTHORIZED", 401, 3), now + 2)), V{});
  EXPECT_EQ(events_of(ad::fold_background_outcome(slot, outcome("UNAUTHORIZED", 403, 3), now + 3)),
            (V{"changed:1", "first:1"}));
  auto rec = ad::fold_background_outcome(slot, outcome("OK", 200, 1), now + 10);
  ASSERT_EQ(events_of(rec), V{"recovered:0"});  // written even with count 0
  EXPECT_EQ(rec[0].duration_seconds, 7u);
  EXPECT_FALSE(slot);
}

TEST(AuthDiagnostics, AForegroundOperationLogsItsRequestThenItsCompletion) {
  ad::flush_background_summaries();  // no streak of another test is pending
  auto sink = std::make_shared<Capture>();
  support::log::install("info", {sink});
  auto r = ad::run_in_task_scope<int>("get_auth_captcha", false, [] {
    ad::record_operation_event("response", "POST", "/v1/captcha/slide", "rid-1", 200, std::nullopt, 7);
    return support::Result<int>(1);
  });
  ASSERT_TRUE(r.ok());
  auto fail = ad::run_in_task_scope<int>("auth_logout", false, [] {
    EXPECT_FALSE(ad::is_background_scope());
    return support::Result<int>(support::err("LOGOUT_REMOTE_FAILED|x"));
  });
  EXPECT_EQ(fail.error(), "LOGOUT_REMOTE_FAILED|x");
  // Background: a failure folds into the shared slot; a success without events touches nothing.
  (void)ad::run_in_task_scope<int>("session-refresh", true, [] {
    EXPECT_TRUE(ad::is_background_scope());
    return support::Result<int>(support::err("NETWORK_ERROR|request failed"));
  });
  (void)ad::run_in_task_scope<int>("session-refresh", true, [] { return support::Result<int>(2); });
  ad::flush_background_summaries();  // count 0 since "first": no "ended" line
  support::log::uninstall();
  EXPECT_FALSE(ad::is_background_scope());

  const auto lines = sink->diagnostics();
  ASSERT_EQ(lines.size(), 4u) << sink->lines.size();
  EXPECT_EQ(lines[0].dump(),
            nlohmann::json::parse(lines[0].dump()).dump());  // one compact object
  EXPECT_EQ(lines[0]["stage"], "response");
  EXPECT_EQ(lines[0]["code"], "OK");
  EXPECT_EQ(lines[1]["stage"], "complete");
  EXPECT_EQ(lines[1]["request_id"], "rid-1");
  EXPECT_TRUE(lines[1]["status"].is_null());
  EXPECT_EQ(lines[1]["operation_id"], lines[0]["operation_id"]);
  EXPECT_EQ(lines[2]["stage"], "complete");
  EXPECT_EQ(lines[2]["request_id"], "");
  EXPECT_EQ(lines[2]["code"], "LOCAL_OR_UNKNOWN_ERROR");
  EXPECT_EQ(lines[3]["event"], "first");
  EXPECT_EQ(lines[3]["detail"]["stage"], "task");
  EXPECT_EQ(lines[3]["detail"]["code"], "NETWORK_ERROR");
  std::vector<std::string> keys;
  for (auto it = lines[3].begin(); it != lines[3].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 9u);
}

TEST(AuthIds, RequestIdsAndTheBaseAddress) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const auto id = auth::new_request_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
  const auto def = auth::default_server_base_url();
  EXPECT_EQ(def.rfind("https://", 0), 0u);
  EXPECT_EQ(auth::server_base_url_from("  https://a.example//  ", "https://b.example"), "https://a.example");
  EXPECT_EQ(auth::server_base_url_from("   ", " https://b.example/ "), "https://b.example");
  EXPECT_EQ(auth::server_base_url_from(std::nullopt, "  "), def);
  EXPECT_EQ(auth::server_base_url_from(std::nullopt, "///"), "");

  const std::string service = def + "/v1/update";
  EXPECT_TRUE(auth::is_service_host_url(true, service, false));
  EXPECT_FALSE(auth::is_service_host_url(true, service + "?x=1", false));
  EXPECT_FALSE(auth::is_service_host_url(false, service, false));
  EXPECT_TRUE(auth::is_service_host_url(false, "https://github.com/vornix/releases", false));
  EXPECT_FALSE(auth::is_service_host_url(false, "https://github.com/x?y", false));
  EXPECT_TRUE(auth::is_service_host_url(false, "https://objects.githubusercontent.com/a?sig=1", true));
  for (const char* bad : {"http://github.com/", "https://github.com:8443/", "https://u@github.com/",
                          "https://github.com/#frag"})
    EXPECT_FALSE(auth::is_service_host_url(false, bad, true)) << bad;
}

}  // namespace
