#include "records/feedback.h"

namespace tessaro_lib::records {

const json::RecordSpec<AuthCaptchaInput>& json_record(const AuthCaptchaInput*) {
  using R = AuthCaptchaInput;
  static const auto spec = json::record<R>("AuthCaptchaInput")
                               .req("token", &R::token)
                               .req("x", &R::x)
                               .req("y", &R::y)
                               .req("width", &R::width)
                               .req("height", &R::height)
                               .build();
  return spec;
}

const json::RecordSpec<AuthHoneypotInput>& json_record(const AuthHoneypotInput*) {
  using R = AuthHoneypotInput;
  static const auto spec = json::record<R>("AuthHoneypotInput").req("name", &R::name).req("value", &R::value).build();
  return spec;
}

const json::RecordSpec<FeedbackImageInput>& json_record(const FeedbackImageInput*) {
  using R = FeedbackImageInput;
  static const auto spec = json::record<R>("FeedbackImageInput").req("artifactId", &R::artifact_id).build();
  return spec;
}

const json::RecordSpec<FeedbackSubmitInput>& json_record(const FeedbackSubmitInput*) {
  using R = FeedbackSubmitInput;
  static const auto spec = json::record<R>("FeedbackSubmitInput")
                               .req("clientSubmissionId", &R::client_submission_id)
                               .req("feedbackType", &R::feedback_type)
                               .req("description", &R::description)
                               .req("includeDiagnostics", &R::include_diagnostics)
                               .req("diagnosticArtifactId", &R::diagnostic_artifact_id)
                               .req("captcha", &R::captcha)
                               .req("honeypot", &R::honeypot)
                               .opt("images", &R::images)
                               .build();
  return spec;
}

}  // namespace tessaro_lib::records
