#include "records/answers.h"

#include <cstdlib>

#include "support/text.h"

namespace tessaro_lib::records {

const json::RecordSpec<ComputerNameView>& json_record(const ComputerNameView*) {
  using R = ComputerNameView;
  static const auto spec = json::record<R>("ComputerNameView")
                               .req("name", &R::name)
                               .req("defaultName", &R::default_name)
                               .req("customName", &R::custom_name)
                               .build();
  return spec;
}

std::string default_computer_name(const EnvLookup& env) {
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    if (env) return env(name);
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    auto v = lookup(var);
    if (v && support::text::is_valid_utf8(*v)) return *v;
  }
  return "vornix";
}

ComputerNameView make_computer_name_view(std::optional<std::string> custom, const EnvLookup& env) {
  ComputerNameView v;
  v.default_name = default_computer_name(env);
  v.name = custom ? *custom : v.default_name;
  v.custom_name = std::move(custom);
  return v;
}

const json::RecordSpec<AuthCaptchaChallenge>& json_record(const AuthCaptchaChallenge*) {
  using R = AuthCaptchaChallenge;
  static const auto spec = json::record<R>("AuthCaptchaChallenge")
                               .req("tileY", &R::tile_y)
                               .req("captchaToken", &R::captcha_token)
                               .req("image", &R::image)
                               .req("tile", &R::tile)
                               .req("imageWidth", &R::image_width)
                               .req("imageHeight", &R::image_height)
                               .req("expiresIn", &R::expires_in)
                               .req("honeypotName", &R::honeypot_name)
                               .build();
  return spec;
}

namespace {
struct ServiceCaptcha {
  AuthCaptchaChallenge c;
};
const json::RecordSpec<ServiceCaptcha>& json_record(const ServiceCaptcha*) {
  using R = AuthCaptchaChallenge;
  static const auto inner = json::record<R>("AuthCaptchaChallenge")
                                .req("tile_y", &R::tile_y)
                                .req("captcha_token", &R::captcha_token)
                                .req("image", &R::image)
                                .req("tile", &R::tile)
                                .req("image_width", &R::image_width)
                                .req("image_height", &R::image_height)
                                .req("expires_in", &R::expires_in)
                                .req("honeypot_name", &R::honeypot_name)
                                .build();
  static const auto spec = json::record<ServiceCaptcha>("AuthCaptchaChallenge").flatten(&ServiceCaptcha::c, inner).build();
  return spec;
}
}  // namespace

support::Result<AuthCaptchaChallenge> read_service_captcha_challenge(std::string_view text) {
  VX_TRY_ASSIGN(ServiceCaptcha s, json::read<ServiceCaptcha>(text));
  return s.c;
}

const json::RecordSpec<FeedbackSubmitResponse>& json_record(const FeedbackSubmitResponse*) {
  using R = FeedbackSubmitResponse;
  static const auto spec = json::record<R>("FeedbackSubmitResponse")
                               .req("feedbackId", &R::feedback_id)
                               .req("receivedAt", &R::received_at)
                               .build();
  return spec;
}

const json::RecordSpec<FeedbackUploadProgress>& json_record(const FeedbackUploadProgress*) {
  using R = FeedbackUploadProgress;
  static const auto spec = json::record<R>("FeedbackUploadProgress")
                               .req("uploadedBytes", &R::uploaded_bytes)
                               .req("completed", &R::completed)
                               .build();
  return spec;
}

void UploadProgressCounter::add(std::uint64_t piece) {
  std::uint64_t cur = total_.load();
  std::uint64_t next;
  do {
    next = cur > UINT64_MAX - piece ? UINT64_MAX : cur + piece;
  } while (!total_.compare_exchange_weak(cur, next));
  if (sink_) sink_(FeedbackUploadProgress{next, false});
}

void UploadProgressCounter::finish() {
  if (sink_) sink_(FeedbackUploadProgress{total_.load(), true});
}

const json::RecordSpec<ScanRetryPage>& json_record(const ScanRetryPage*) {
  using R = ScanRetryPage;
  static const auto spec = json::record<R>("ScanRetryPage").req("items", &R::items).req("total", &R::total).build();
  return spec;
}

std::string write_rebuild_counts(std::uint32_t marked, std::uint32_t errors) {
  return "[" + std::to_string(marked) + "," + std::to_string(errors) + "]";
}

std::string write_rebuild_counts(std::uint32_t marked, std::uint32_t errors, std::uint64_t pending_fts) {
  return "[" + std::to_string(marked) + "," + std::to_string(errors) + "," + std::to_string(pending_fts) + "]";
}

}  // namespace tessaro_lib::records
