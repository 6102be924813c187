// The feedback submission input read from the front end, with its captcha and honeypot members.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tessaro_lib::records {

namespace json = support::json;

// Position and size are doubles, so fractional coordinates are kept; the struct itself does not
// tie x and y to width and height.
struct AuthCaptchaInput {
  std::string token;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
const json::RecordSpec<AuthCaptchaInput>& json_record(const AuthCaptchaInput*);

struct AuthHoneypotInput {
  std::string name;
  std::string value;
};
const json::RecordSpec<AuthHoneypotInput>& json_record(const AuthHoneypotInput*);

// A struct around a single id, which gives each image an object form with the key artifactId.
struct FeedbackImageInput {
  std::string artifact_id;
};
const json::RecordSpec<FeedbackImageInput>& json_record(const FeedbackImageInput*);

struct FeedbackSubmitInput {
  std::string client_submission_id;
  std::string feedback_type;
  std::string description;
  bool include_diagnostics = false;
  // Separate from include_diagnostics: the flag can be true while no id is present, so code that
  // needs the artifact must test this member too.
  std::optional<std::string> diagnostic_artifact_id;
  // This and honeypot may be empty, so test for a value before using either.
  std::optional<AuthCaptchaInput> captcha;
  std::optional<AuthHoneypotInput> honeypot;
  std::vector<FeedbackImageInput> images;
};
const json::RecordSpec<FeedbackSubmitInput>& json_record(const FeedbackSubmitInput*);

}  // namespace tessaro_lib::records
