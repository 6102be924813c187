// Submitting feedback against a scripted service: validation, the form's parts and their order,
// signed-in and signed-out rules, progress and the answer's codes.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../database/db_fixture.h"
#include "feedback/submit.h"
#include "platform/fake/fake_http_client.h"
#include "support/hash.h"

namespace fs = std::filesystem;
namespace fb = tessaro_lib::feedback;
namespace fake = tessaro_lib::platform::fake;
using tessaro_lib::records::FeedbackSubmitInput;
using nlohmann::json;

namespace submit_test {

constexpr std::uint64_t kNow = 1800000000;
// The 23 bytes are 8 of signature, 14 of text and the literal's closing zero, so the body checks
// below also show that a zero byte survives the upload.
const std::string kPng("\x89PNG\r\n\x1a\n-picture-bytes", 23);

// SetUp wires each dependency to a member of the fixture, so a test steers a submission by
// changing members and reads back what was recorded. open_archive is left unset; tests that reach
// the archive supply their own.
struct Submit : ::testing::Test {
  dbtest::TempRoot root;
  fake::FakeHttpClient http;
  std::optional<tessaro_lib::auth::CachedAccessToken> signed_in;
  std::vector<std::string> progress;
  std::vector<int> answered;
  fb::SubmitDeps deps;

  void SetUp() override {
    deps.http = &http;
    // signed_in is read when the submission asks, so a test may set it after SetUp. Left empty, it
    // means signed out.
    deps.credentials = [this] { return tessaro_lib::support::Result<std::optional<tessaro_lib::auth::CachedAccessToken>>(signed_in); };
    deps.signed_out_base_url = [] { return std::string("https://svc.test"); };
    deps.device_descriptor = [] { return tessaro_lib::support::Result<std::string>(std::string("{\"fingerprint\":\"f\"}")); };
    deps.answered = [this](const tessaro_lib::auth::CachedAccessToken&, int status) { answered.push_back(status); };
    // Loads at the same second the images are staged, so none has expired.
    deps.load_image = [this](std::string_view id) { return fb::load_prepared_image_in(root.path(), id, kNow); };
    deps.progress = [this](const std::string& p) { progress.push_back(p); };
  }
  // A submission that passes when signed out: captcha present, honeypot present with an empty
  // value. The blanks around the description are deliberate, since a test checks that they are
  // sent.
  FeedbackSubmitInput input() {
    FeedbackSubmitInput in;
    in.client_submission_id = "c-1";
    in.feedback_type = "problem";
    in.description = "  it broke  ";
    in.captcha = tessaro_lib::records::AuthCaptchaInput{"tok", 12, 3, 300, 150};
    in.honeypot = tessaro_lib::records::AuthHoneypotInput{"website", ""};
    return in;
  }
  std::string image() {
    auto r = fb::prepare_image_in(root.path(), true, kPng, {}, kNow);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(r.ok());
    return r->artifact_id;
  }
};

TEST(Validation, DescriptionTypeAndImageCount) {
  FeedbackSubmitInput in;
  in.feedback_type = "problem";
  auto check = [&](std::string description) {
    in.description = std::move(description);
    return fb::validate_submission(in).ok();
  };
  // The ideographic space U+3000 counts as blank just like a space or tab, so this description is
  // empty.
  EXPECT_FALSE(check(" \t\u3000"));
  EXPECT_TRUE(check(std::string(5000, 'a')));
  EXPECT_FALSE(check(std::string(5001, 'a')));
  // Each emoji takes four bytes, so 5000 of them are 20000 bytes and still pass: the limit of 5000
  // counts characters, not bytes.
  std::string four;
  for (int i = 0; i < 5000; ++i) four += "\xf0\x9f\x98\x80";
  EXPECT_TRUE(check(four));
  // One letter and 20480 blanks make 20481 bytes. Trailing blanks do not get a text past the size
  // checks.
  EXPECT_FALSE(check("a" + std::string(20480, ' ')));
  in.description = "ok";
  // Types must match exactly; neither a capital letter nor a trailing space is forgiven.
  for (const char* t : {"Suggestion", "problem "}) {
    in.feedback_type = t;
    EXPECT_EQ(fb::validate_submission(in).error(), "FEEDBACK_TYPE_INVALID");
  }
  in.feedback_type = "suggestion";
  // Six entries with empty ids are enough, because the count is refused before the ids matter.
  in.images.resize(6);
  EXPECT_EQ(fb::validate_submission(in).error(), "FEEDBACK_IMAGES_LIMIT");
}

TEST_F(Submit, SignedOutSendsTheCaptchaPartsInOrderAndPostsProgressToCompletion) {
  auto in = input();
  const std::string id = image();
  in.images = {{id}, {id}};
  // The additional member "x" in the answer must not disturb the reading of the two known ones.
  http.push_json(200, R"({"ok":true,"data":{"feedbackId":"fb-1","receivedAt":"2027-01-01T00:00:00Z","x":1}})");
  auto r = fb::submit(in, deps);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->feedback_id, "fb-1");
  const auto reqs = http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].url, "https://svc.test/v1/feedback");
  EXPECT_FALSE(reqs[0].header("X-Request-ID"));
  EXPECT_FALSE(reqs[0].header("Authorization"));
  const std::string& body = reqs[0].body;
  std::vector<size_t> at;
  // The position of each part's first mention in the body, listed in the order the parts must be
  // sent.
  for (const char* name : {"\"clientSubmissionId\"", "\"type\"", "\"description\"", "\"includeDiagnostics\"",
                           "\"device\"", "\"captcha\"", "\"images\""})
    at.push_back(body.find(std::string("name=") + name));
  // Checked apart from the order, because npos is the largest size_t: a missing last part would
  // still look sorted.
  for (size_t i = 0; i < at.size(); ++i) EXPECT_NE(at[i], std::string::npos) << i;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_NE(body.find("\r\n\r\n  it broke  \r\n"), std::string::npos);  // untrimmed
  // The whole number 12 goes out as 12.0, since the coordinate is written as a floating-point
  // value.
  EXPECT_NE(body.find("{\"captcha\":{\"token\":\"tok\",\"x\":12.0"), std::string::npos);
  EXPECT_NE(body.find("filename=\"image-" + id + ".png\"\r\nContent-Type: image/png\r\n\r\n" + kPng), std::string::npos);
  EXPECT_NE(body.find(kPng, body.find(kPng) + 1), std::string::npos);  // listed twice, sent twice
  EXPECT_EQ(body.find("name=\"diagnostics\""), std::string::npos);
  ASSERT_FALSE(progress.empty());
  // The final count equals the whole body, including boundaries and part headers, not just the
  // pictures.
  EXPECT_EQ(json::parse(progress.back()), (json{{"uploadedBytes", body.size()}, {"completed", true}}));
  EXPECT_EQ(json::parse(progress.front())["completed"], false);
}

TEST_F(Submit, SignedInNeedsNoCaptchaAndCarriesTheArchive) {
  // The token brings its own base URL, which must win over the signed-out one.
  signed_in = tessaro_lib::auth::CachedAccessToken{"https://acct.test", "u1", "AT", "RT", 0};
  auto in = input();
  in.captcha.reset();
  in.include_diagnostics = true;
  in.diagnostic_artifact_id = std::string(32, 'c');
  const fs::path store = root.path() / "store";
  fs::create_directories(store / *in.diagnostic_artifact_id);
  std::ofstream(store / *in.diagnostic_artifact_id / "diagnostics.zip") << "PK-zip-bytes";
  // The recorded size of 12 matches "PK-zip-bytes"; a different length would keep the archive from
  // opening.
  ASSERT_TRUE(tessaro_lib::diagnostics::feedback_export::write_artifact_record(
                  store / *in.diagnostic_artifact_id / "metadata.json", {*in.diagnostic_artifact_id, 12, "x", kNow})
                  .ok());
  // Opens one second before the recorded expiry. Capturing store by reference is fine because
  // submit runs while it is in scope.
  deps.open_archive = [&](std::string_view id) {
    return tessaro_lib::diagnostics::feedback_export::open_prepared_archive_in(store, id, kNow - 1);
  };
  http.push_json(401, R"({"ok":false,"error":{"code":"UNAUTHORIZED","message":"token expired"}})");
  auto r = fb::submit(in, deps);
  ASSERT_FALSE(r.ok());
  // The service's code and message are joined by a bar, so callers can split off the code.
  EXPECT_EQ(r.error(), "UNAUTHORIZED|token expired");
  // The refused token's status reaches the callback even though the submission fails.
  EXPECT_EQ(answered, std::vector<int>{401});
  const auto req = http.requests().at(0);
  EXPECT_EQ(req.url, "https://acct.test/v1/feedback");
  EXPECT_EQ(req.header("Authorization"), "Bearer AT");
  EXPECT_EQ(req.body.find("name=\"captcha\""), std::string::npos);
  EXPECT_NE(req.body.find("filename=\"diagnostics.zip\"\r\nContent-Type: application/zip\r\n\r\nPK-zip-bytes\r\n"),
            std::string::npos);
  // After a 401, no progress message may claim completion.
  for (const auto& p : progress) EXPECT_EQ(json::parse(p)["completed"], false);
}

TEST_F(Submit, RefusalsAndAnswersGiveTheirCodes) {
  auto in = input();
  // A captcha without the honeypot is not enough when signed out; both are needed.
  in.honeypot.reset();
  EXPECT_EQ(fb::submit(in, deps).error(), "CAPTCHA_REQUIRED");
  in = input();
  in.include_diagnostics = true;
  EXPECT_EQ(fb::submit(in, deps).error(), "FEEDBACK_DIAGNOSTICS_REQUIRED");
  in.diagnostic_artifact_id = std::string(32, 'd');
  // The opener's own error "x" does not reach the caller, who gets one fixed code instead.
  deps.open_archive = [](std::string_view) {
    return tessaro_lib::support::Result<tessaro_lib::diagnostics::feedback_export::OpenedFeedbackDiagnostics>(
        tessaro_lib::support::err("x"));
  };
  EXPECT_EQ(fb::submit(in, deps).error(), "FEEDBACK_DIAGNOSTICS_UNAVAILABLE");
  in = input();
  // The id has the right form but names no staged image.
  in.images = {{std::string(32, 'e')}};
  EXPECT_EQ(fb::submit(in, deps).error(), "FEEDBACK_IMAGE_UNAVAILABLE");
  // Everything up to here was refused before any request was made.
  EXPECT_TRUE(http.requests().empty());

  in = input();
  // With no error object in the answer, the code is built from the HTTP status and a fixed message
  // stands in.
  http.push_json(500, R"({"ok":false})");
  EXPECT_EQ(fb::submit(in, deps).error(), "HTTP_500|feedback submission failed");
  http.push_json(200, "<html>oops</html>");
  EXPECT_FALSE(fb::submit(in, deps).ok());
  progress.clear();
  // The service accepts but sends no data. The submission fails, yet the upload itself is still
  // reported as completed.
  http.push_json(200, R"({"ok":true})");
  EXPECT_EQ(fb::submit(in, deps).error(), "EMPTY_RESPONSE");
  EXPECT_EQ(json::parse(progress.back())["completed"], true);
  http.push({{}, std::string("TRANSPORT|connection refused"), false, {}});
  EXPECT_EQ(fb::submit(in, deps).error(), "NETWORK_ERROR|TRANSPORT|connection refused");
  fake::ScriptedAnswer big;
  big.response.status = 200;
  // 2 << 20 is 2097152 bytes, more than an answer may hold. The check looks at the prefix alone,
  // leaving the rest of the message free.
  big.response.body = std::string(2 << 20, ' ');
  http.push(big);
  EXPECT_EQ(fb::submit(in, deps).error().rfind("TOO_LARGE|", 0), 0u);
  deps.signed_out_base_url = [] { return std::string("http://svc.test"); };
  // Counted before the call, so the last check proves that a plain http address is refused without
  // sending anything.
  const size_t sent = http.requests().size();
  EXPECT_EQ(fb::submit(in, deps).error(), "NETWORK_ERROR|https required");
  EXPECT_EQ(http.requests().size(), sent);
}

}  // namespace submit_test
