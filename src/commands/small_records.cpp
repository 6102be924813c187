#include "commands/small_records.h"

namespace tessaro_lib::commands {
namespace json = support::json;

const json::RecordSpec<DragTarget>& json_record(const DragTarget*) {
  using S = DragTarget;
  static const auto spec = json::record<S>("DragTarget")
                               .req("target_app_name", &S::target_app_name)
                               .req("target_app_path", &S::target_app_path)
                               .req("target_window_title", &S::target_window_title)
                               .build();
  return spec;
}

const json::EnumSpec<ScanJobSource>& json_enum(const ScanJobSource*) {
  using E = ScanJobSource;
  static const json::EnumSpec<E> spec{
      "ScanJobSource", {{E::UserRequested, "user_requested"}, {E::AllScan, "all_scan"}, {E::System, "system"}}};
  return spec;
}

support::Status check_feedback_submission(const records::FeedbackSubmitInput& in) {
  if (!in.captcha || !in.honeypot) return support::err("CAPTCHA_REQUIRED");
  if (in.include_diagnostics && !in.diagnostic_artifact_id) return support::err("FEEDBACK_DIAGNOSTICS_REQUIRED");
  return {};
}

}  // namespace tessaro_lib::commands
