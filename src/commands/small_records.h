// Small records that cross the command boundary: the drag target, the scan-job
// source, and the fixed checks of a feedback submission and of a phone-access grant carry-over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/feedback.h"
#include "records/recent_file.h"
#include "support/json.h"
#include "support/result.h"

namespace tessaro_lib::commands {

using records::RecentFileItem;

// Nothing known is an object of three nulls, never null itself.
struct DragTarget {
  std::optional<std::string> target_app_name;
  std::optional<std::string> target_app_path;
  std::optional<std::string> target_window_title;
};

enum class ScanJobSource : std::uint8_t { UserRequested = 0, AllScan = 1, System = 2 };

const support::json::RecordSpec<DragTarget>& json_record(const DragTarget*);
const support::json::EnumSpec<ScanJobSource>& json_enum(const ScanJobSource*);

// "CAPTCHA_REQUIRED" without captcha or honeypot; "FEEDBACK_DIAGNOSTICS_REQUIRED" when
// diagnostics are asked for without an artifact.
support::Status check_feedback_submission(const records::FeedbackSubmitInput& in);

// The identity a phone-access grant was issued for.
struct GrantIdentity {
  std::string user_id;
  std::string device_id;
  std::string server_base_url;
};
// A stored grant is reused only when all three identity texts match byte for byte.
template <class Grant, class IdentityOf>
std::optional<Grant> carry_over_grant(const std::optional<Grant>& stored, const GrantIdentity& current,
                                      IdentityOf identity_of) {
  if (!stored) return std::nullopt;
  const GrantIdentity g = identity_of(*stored);
  if (g.user_id != current.user_id || g.device_id != current.device_id ||
      g.server_base_url != current.server_base_url)
    return std::nullopt;
  return stored;
}

}  // namespace tessaro_lib::commands
