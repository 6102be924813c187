// The phone-access grant (settings key mobile_access.config.v1) and the message kind tag of the
// phone data channel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tessaro_lib::records {

namespace json = support::json;

struct AuthorizedDirectory {
  std::int64_t id = 0;
  std::string path;
  bool operator==(const AuthorizedDirectory&) const = default;
};
const json::RecordSpec<AuthorizedDirectory>& json_record(const AuthorizedDirectory*);

struct Grant {
  std::string user_id;
  std::string device_id;
  std::string server_base_url;
  bool enabled = false;
  bool allow_server_relay = true;
  std::vector<AuthorizedDirectory> directories;
  bool operator==(const Grant&) const = default;
};
const json::RecordSpec<Grant>& json_record(const Grant*);
inline constexpr std::string_view kGrantSettingsKey = "mobile_access.config.v1";

enum class MessageKind {
  DisplayProfile, Hello, HelloV2, Search, Download, DownloadReady, DownloadCancel, DownloadComplete, ReadText
};
const json::EnumSpec<MessageKind>& json_enum(const MessageKind*);

}  // namespace tessaro_lib::records
