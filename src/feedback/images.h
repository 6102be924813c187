// Pictures attached to feedback: checked, staged under <root>/feedback-images for a day, opened by
// the submission and released by the front end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::feedback {

inline constexpr const char* kImageUnavailable = "FEEDBACK_IMAGE_UNAVAILABLE";
inline constexpr std::uint64_t kMaxImageBytes = 10485760;
inline constexpr std::uint64_t kImageLifetimeSecs = 86400;

struct PreparedFeedbackImage {
  std::string artifact_id, safe_name, mime_type;
  std::uint64_t byte_size = 0;
  std::uint64_t expires_at = 0;
};
std::string PreparedFeedbackImage_to_json(const PreparedFeedbackImage& r);  // compact, record order
support::Result<PreparedFeedbackImage> PreparedFeedbackImage_from_json(std::string_view text);

struct OpenedFeedbackImage {
  PreparedFeedbackImage record;
  std::shared_ptr<int> fd;  // closed with the last copy
};

// The attempt id of the "x-vornix-diag-id" header (looked up without regard to case): printable
// ASCII only, the kept characters limited to 64; "unknown" otherwise.
std::string attempt_id(const std::map<std::string, std::string>& headers);

support::Status check_artifact_id(std::string_view id, const char* unavailable = kImageUnavailable);

// Staging and release share one lock: the sweep inside a staging removes every dot-named
// directory, and must not meet another staging's.
support::Result<PreparedFeedbackImage> prepare_image_in(const std::filesystem::path& runtime_root, bool raw_body,
                                                        std::string_view body,
                                                        const std::map<std::string, std::string>& headers,
                                                        std::uint64_t now);
support::Result<PreparedFeedbackImage> prepare_image(bool raw_body, std::string_view body,
                                                     const std::map<std::string, std::string>& headers);
support::Status release_image_in(const std::filesystem::path& runtime_root, std::string_view id);
support::Status release_image(std::string_view id);
support::Result<OpenedFeedbackImage> load_prepared_image_in(const std::filesystem::path& runtime_root, std::string_view id,
                                                            std::uint64_t now);
support::Result<OpenedFeedbackImage> load_prepared_images(std::string_view id);

support::Status sweep_expired_images(const std::filesystem::path& root, std::uint64_t now);
support::Status clean_expired_images_in(const std::filesystem::path& runtime_root);
support::Status clean_expired_images();

}  // namespace tessaro_lib::feedback
