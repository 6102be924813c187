// Records of the product's web service read by the account client: the sign-in answer with its
// user and device, and one device of the account's device list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tessaro_lib::records {

namespace json = support::json;

struct UserDto {
  std::string id;
  std::string email;
  bool operator==(const UserDto&) const = default;
};
const json::RecordSpec<UserDto>& json_record(const UserDto*);

struct DeviceDto {
  std::string id;
  bool operator==(const DeviceDto&) const = default;
};
const json::RecordSpec<DeviceDto>& json_record(const DeviceDto*);

// Every member is required and none may be null.
struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;  // seconds, not range-checked
  UserDto user;
  DeviceDto device;
  bool operator==(const AuthResponse&) const = default;
};
const json::RecordSpec<AuthResponse>& json_record(const AuthResponse*);

// The `data` member of a sign-in answer read from its JSON text: a JSON null gives nothing.
support::Result<std::optional<AuthResponse>> read_auth_response_data(std::string_view text);
// An AuthResponse from an already parsed value (the `auth` member of a device-login answer); a
// null is a failure here.
support::Result<AuthResponse> read_auth_response(const json::Ctx& ctx, const json::Node& node);

// One device of the account. The service sends snake-case keys; the front end receives the
// camel-case form of `write_account_device_for_front_end`.
struct AccountDeviceDto {
  std::optional<std::string> browser_fingerprint_hash;
  std::optional<bool> has_active_session;
  std::optional<std::string> kind;
  std::string id;
  std::string display_name;
  std::string platform;
  std::string app_version;
  std::string last_seen_at;  // as received, not parsed as a time
  std::string status;
  bool is_current = false;  // false when absent; null is refused
  bool operator==(const AccountDeviceDto&) const = default;
};
const json::RecordSpec<AccountDeviceDto>& json_record(const AccountDeviceDto*);

support::Result<std::vector<AccountDeviceDto>> read_account_device_list(std::string_view text);
support::Result<std::vector<AccountDeviceDto>> read_account_device_list(const json::Ctx& ctx, const json::Node& node);

// {"browserFingerprintHash":..,"hasActiveSession":..,"kind":..,"id":..,"displayName":..,
//  "platform":..,"appVersion":..,"lastSeenAt":..,"status":..,"isCurrent":..}, absent values null.
std::string write_account_device_for_front_end(const AccountDeviceDto& device);
// A JSON array of those objects, in list order.
std::string write_account_devices_for_front_end(const std::vector<AccountDeviceDto>& devices);

// The answer to renaming this computer: the name as the service stored it.
struct RenamedComputer {
  std::string display_name;
};
const json::RecordSpec<RenamedComputer>& json_record(const RenamedComputer*);

}  // namespace tessaro_lib::records
