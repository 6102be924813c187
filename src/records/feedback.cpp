/*
 * Maps the feedback form's records to JSON, mostly under camelCase keys that differ from the C++
 * member names. The captcha, honeypot and image records are parts of FeedbackSubmitInput, whose
 * spec ties them together. Its images member goes through read_images and write_images instead of
 * a plain member entry, since the reader adds a length check of its own. The specs are static and
 * built on first use.
 */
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

namespace {

// Each image as an object or as an array holding its id alone; more values are too many.
support::Status read_images(const json::Ctx& ctx, const json::Node& n, FeedbackSubmitInput& r) {
  // Any other kind of value is an error at this point, a single image object without its enclosing
  // array included.
  if (n.kind != json::Node::Kind::Array) return json::invalid_type(ctx, n, "a sequence");
  std::vector<FeedbackImageInput> images;
  for (const auto& item : n.items) {
    // An item such as ["a", "b"] is turned away before the codec sees it. ["a"] passes on, and so
    // does [], whose missing id is left for the codec to judge.
    if (item.kind == json::Node::Kind::Array && item.items.size() > 1)
      return json::invalid_length(ctx, item, item.items.size(), "fewer elements in array");
    FeedbackImageInput image;
    VX_TRY(json::Codec<FeedbackImageInput>::read(ctx, item, image));
    images.push_back(std::move(image));
  }
  // Assigned only after the whole loop, so an error at the third image leaves r.images as it was
  // instead of holding the first two.
  r.images = std::move(images);
  return {};
}

// Writing goes through the vector codec alone, so the output does not depend on which of the two
// forms an image was read from.
void write_images(std::string& out, const FeedbackSubmitInput& r) {
  json::Codec<std::vector<FeedbackImageInput>>::write(out, r.images);
}

}  // namespace

const json::RecordSpec<FeedbackSubmitInput>& json_record(const FeedbackSubmitInput*) {
  using R = FeedbackSubmitInput;
  // The diagnostic artifact id, captcha and honeypot are optional in the struct but registered
  // with req. The last function passed for images empties the list, so no earlier images linger
  // once it has run.
  static const auto spec = json::record<R>("FeedbackSubmitInput")
                               .req("clientSubmissionId", &R::client_submission_id)
                               .req("feedbackType", &R::feedback_type)
                               .req("description", &R::description)
                               .req("includeDiagnostics", &R::include_diagnostics)
                               .req("diagnosticArtifactId", &R::diagnostic_artifact_id)
                               .req("captcha", &R::captcha)
                               .req("honeypot", &R::honeypot)
                               .custom("images", read_images, write_images, [](R& r) { r.images.clear(); })
                               .build();
  return spec;
}

}  // namespace tessaro_lib::records
