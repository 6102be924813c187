#include "records/account.h"

#include <map>

namespace tessaro_lib::records {

const json::RecordSpec<UserDto>& json_record(const UserDto*) {
  static const auto spec = json::record<UserDto>("UserDto").req("id", &UserDto::id).req("email", &UserDto::email).build();
  return spec;
}

const json::RecordSpec<DeviceDto>& json_record(const DeviceDto*) {
  static const auto spec = json::record<DeviceDto>("DeviceDto").req("id", &DeviceDto::id).build();
  return spec;
}

const json::RecordSpec<AuthResponse>& json_record(const AuthResponse*) {
  using R = AuthResponse;
  static const auto spec = json::record<R>("AuthResponse")
                               .req("access_token", &R::access_token)
                               .req("refresh_token", &R::refresh_token)
                               .req("expires_in", &R::expires_in)
                               .req("user", &R::user)
                               .req("device", &R::device)
                               .build();
  return spec;
}

namespace {
// A value that was parsed into a generic JSON value before: a repeated key keeps its last value
// and the keys of every object stand in ascending byte order, as in such a value.
json::Node as_generic_value(const json::Node& n) {
  json::Node out = n;
  if (n.kind == json::Node::Kind::Object) {
    std::map<std::string, std::size_t> last;
    for (std::size_t k = 0; k < n.keys.size(); ++k) last[n.keys[k]] = k;
    out.keys.clear();
    out.items.clear();
    out.key_ends.clear();
    for (const auto& [key, k] : last) {
      out.keys.push_back(key);
      out.items.push_back(as_generic_value(n.items[k]));
      out.key_ends.push_back(k < n.key_ends.size() ? n.key_ends[k] : 0);
    }
  } else if (n.kind == json::Node::Kind::Array) {
    for (auto& item : out.items) item = as_generic_value(item);
  }
  return out;
}
}  // namespace

support::Result<std::optional<AuthResponse>> read_auth_response_data(std::string_view text) {
  return json::read<std::optional<AuthResponse>>(text);
}

support::Result<AuthResponse> read_auth_response(const json::Ctx& ctx, const json::Node& node) {
  return json::read_node<AuthResponse>(ctx, as_generic_value(node));
}

const json::RecordSpec<AccountDeviceDto>& json_record(const AccountDeviceDto*) {
  using R = AccountDeviceDto;
  static const auto spec = json::record<R>("AccountDeviceDto")
                               .opt("browser_fingerprint_hash", &R::browser_fingerprint_hash)
                               .opt("has_active_session", &R::has_active_session)
                               .opt("kind", &R::kind)
                               .req("id", &R::id)
                               .req("display_name", &R::display_name)
                               .req("platform", &R::platform)
                               .req("app_version", &R::app_version)
                               .req("last_seen_at", &R::last_seen_at)
                               .req("status", &R::status)
                               .opt("is_current", &R::is_current, false)
                               .build();
  return spec;
}

namespace {
// The same members under the front end's keys, in the same order.
const json::RecordSpec<AccountDeviceDto>& front_end_spec() {
  using R = AccountDeviceDto;
  static const auto spec = json::record<R>("AccountDeviceDto")
                               .req("browserFingerprintHash", &R::browser_fingerprint_hash)
                               .req("hasActiveSession", &R::has_active_session)
                               .req("kind", &R::kind)
                               .req("id", &R::id)
                               .req("displayName", &R::display_name)
                               .req("platform", &R::platform)
                               .req("appVersion", &R::app_version)
                               .req("lastSeenAt", &R::last_seen_at)
                               .req("status", &R::status)
                               .req("isCurrent", &R::is_current)
                               .build();
  return spec;
}
}  // namespace

support::Result<std::vector<AccountDeviceDto>> read_account_device_list(std::string_view text) {
  return json::read<std::vector<AccountDeviceDto>>(text);
}

support::Result<std::vector<AccountDeviceDto>> read_account_device_list(const json::Ctx& ctx, const json::Node& node) {
  return json::read_node<std::vector<AccountDeviceDto>>(ctx, as_generic_value(node));
}

std::string write_account_device_for_front_end(const AccountDeviceDto& device) {
  std::string out;
  json::write_record(front_end_spec(), out, device);
  return out;
}

std::string write_account_devices_for_front_end(const std::vector<AccountDeviceDto>& devices) {
  std::string out = "[";
  for (std::size_t k = 0; k < devices.size(); ++k) {
    if (k) out += ',';
    json::write_record(front_end_spec(), out, devices[k]);
  }
  out += ']';
  return out;
}

const json::RecordSpec<RenamedComputer>& json_record(const RenamedComputer*) {
  static const auto spec =
      json::record<RenamedComputer>("RenamedComputer").req("display_name", &RenamedComputer::display_name).build();
  return spec;
}

}  // namespace tessaro_lib::records
