// Command answers and progress messages: computer name, captcha challenge, feedback answer and
// upload progress, scan-retry page and the index rebuild counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/progress.h"
#include "support/json.h"
#include "support/result.h"

namespace tessaro_lib::records {

namespace json = support::json;

struct ComputerNameView {
  std::string name;
  std::string default_name;
  std::optional<std::string> custom_name;
};
const json::RecordSpec<ComputerNameView>& json_record(const ComputerNameView*);

// COMPUTERNAME, else HOSTNAME, else "vornix"; a value that is not valid UTF-8 counts as unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::string default_computer_name(const EnvLookup& env = {});
// `custom` is the text under device.computer_name, when that row exists.
ComputerNameView make_computer_name_view(std::optional<std::string> custom, const EnvLookup& env = {});

struct AuthCaptchaChallenge {
  std::int64_t tile_y = 0;
  std::string captcha_token;
  std::string image;
  std::string tile;
  std::int64_t image_width = 0;
  std::int64_t image_height = 0;
  std::int64_t expires_in = 0;
  std::string honeypot_name;
};
// The front-end form (camel case).
const json::RecordSpec<AuthCaptchaChallenge>& json_record(const AuthCaptchaChallenge*);
// The web service's form (snake case).
support::Result<AuthCaptchaChallenge> read_service_captcha_challenge(std::string_view text);

struct FeedbackSubmitResponse {
  std::string feedback_id;
  std::string received_at;
};
const json::RecordSpec<FeedbackSubmitResponse>& json_record(const FeedbackSubmitResponse*);

struct FeedbackUploadProgress {
  std::uint64_t uploaded_bytes = 0;
  bool completed = false;
};
const json::RecordSpec<FeedbackUploadProgress>& json_record(const FeedbackUploadProgress*);

// Counts the bytes of an upload and reports each step; the total saturates instead of wrapping.
// A message the sink cannot deliver is simply dropped by the sink.
class UploadProgressCounter {
 public:
  explicit UploadProgressCounter(std::function<void(const FeedbackUploadProgress&)> sink) : sink_(std::move(sink)) {}
  void add(std::uint64_t piece);
  void finish();
  std::uint64_t total() const { return total_.load(); }

 private:
  std::atomic<std::uint64_t> total_{0};
  std::function<void(const FeedbackUploadProgress&)> sink_;
};

struct ScanRetryPage {
  std::vector<ScanRetryItem> items;
  std::uint64_t total = 0;
};
const json::RecordSpec<ScanRetryPage>& json_record(const ScanRetryPage*);

// "[marked,errors]" and "[marked,errors,pending_fts]".
std::string write_rebuild_counts(std::uint32_t marked, std::uint32_t errors);
std::string write_rebuild_counts(std::uint32_t marked, std::uint32_t errors, std::uint64_t pending_fts);

}  // namespace tessaro_lib::records
