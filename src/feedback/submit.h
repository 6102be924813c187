// Sending one piece of feedback: a multipart upload of the text, this computer's descriptor, the
// staged pictures and the prepared diagnostics archive, streamed from disk with progress.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account.h"
#include "diagnostics/feedback_export.h"
#include "feedback/images.h"
#include "records/answers.h"
#include "records/feedback.h"
#include "support/result.h"

namespace tessaro_lib::platform {
class HttpClient;
}

namespace tessaro_lib::feedback {

inline constexpr std::uint64_t kMaxImagesTotalBytes = 31457280;
inline constexpr std::uint64_t kMaxAnswerBytes = 1u << 20;

// "FEEDBACK_DESCRIPTION_INVALID", "FEEDBACK_TYPE_INVALID" or "FEEDBACK_IMAGES_LIMIT".
support::Status validate_submission(const records::FeedbackSubmitInput& in);

// What a submission uses of the rest of the program; the command fills it from the account
// service, tests with fakes.
struct SubmitDeps {
  platform::HttpClient* http = nullptr;
  std::function<support::Result<std::optional<auth::CachedAccessToken>>()> credentials;
  std::function<std::string()> signed_out_base_url;
  std::function<support::Result<std::string>()> device_descriptor;
  std::function<void(const auth::CachedAccessToken&, int status)> answered;  // drops a refused token
  std::function<support::Result<OpenedFeedbackImage>(std::string_view)> load_image = load_prepared_images;
  std::function<support::Result<diagnostics::feedback_export::OpenedFeedbackDiagnostics>(std::string_view)>
      open_archive = diagnostics::feedback_export::open_prepared_archive;
  // One progress message, as JSON text; never blocks.
  std::function<void(const std::string&)> progress;
};

support::Result<records::FeedbackSubmitResponse> submit(const records::FeedbackSubmitInput& in, const SubmitDeps& deps);

}  // namespace tessaro_lib::feedback
