// What a paired phone or browser sends on the data channel: one JSON object per text frame,
// tagged by "type", read by strict rules (every field required, no other member, integers only
// where numbers stand), and the content type of a download offer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "support/result.h"

namespace tessaro_lib::mobile_runtime {

enum class SearchMode { Mixed, NameOnly, ContentOnly };

struct DisplayProfile {
  std::string request_id, fingerprint, display_name;
  bool operator==(const DisplayProfile&) const = default;
};
struct Hello {
  std::string session_id, proof;
  bool operator==(const Hello&) const = default;
};
struct HelloV2 {
  std::string session_id, proof, auth;
  bool operator==(const HelloV2&) const = default;
};
struct Search {
  std::string request_id, query;
  SearchMode mode = SearchMode::Mixed;
  std::uint32_t page = 0;
  bool operator==(const Search&) const = default;
};
struct Download {
  std::string transfer_id, download_ref;
  bool operator==(const Download&) const = default;
};
struct DownloadReady {
  std::string transfer_id;
  bool operator==(const DownloadReady&) const = default;
};
struct DownloadCancel {
  std::string transfer_id;
  bool operator==(const DownloadCancel&) const = default;
};
struct DownloadComplete {
  std::string transfer_id, sha256;
  bool operator==(const DownloadComplete&) const = default;
};
struct ReadText {
  std::string request_id, result_id;
  std::uint64_t offset = 0;
  std::string version;
  bool operator==(const ReadText&) const = default;
};

using Message = std::variant<DisplayProfile, Hello, HelloV2, Search, Download, DownloadReady, DownloadCancel,
                             DownloadComplete, ReadText>;

inline constexpr std::size_t kMaxFrameBytes = 24'576;
inline constexpr std::size_t kMaxBusinessMessageBytes = 4'096;
inline constexpr int kMaxMessageDepth = 127;

inline constexpr std::string_view kFrameTooLarge = "MOBILE_PROTOCOL_INVALID|message too large";
inline constexpr std::string_view kInvalidMessage = "MOBILE_PROTOCOL_INVALID|invalid message";
inline constexpr std::string_view kBusinessTooLarge = "MOBILE_PROTOCOL_INVALID|business message too large";

// The frame's bytes as one message; any broken rule is "MOBILE_PROTOCOL_INVALID|invalid message".
support::Result<Message> decode_message(std::string_view bytes);
// Every received data frame, in arrival order: not text or above 24,576 bytes, then the decoding,
// then 4,096 bytes for anything but HelloV2.
support::Result<Message> accept_frame(bool is_text, std::string_view bytes);

}  // namespace tessaro_lib::mobile_runtime

namespace tessaro_lib::mobile_download {

// By the part after the last "." (the whole name without one), ASCII case folded: pdf, txt,
// docx, xlsx, pptx; anything else "application/octet-stream".
std::string content_type_for_extension(std::string_view display_name);

}  // namespace tessaro_lib::mobile_download
