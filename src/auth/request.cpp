// The request core: every account request is sent once through here (no retries: account calls
// change state), with a request id, the background marker, a 10-second bound and a byte cap.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/account.h"
#include "auth/diagnostics.h"
#include "auth/ids.h"
#include "support/json.h"
#include "support/log.h"

namespace tessaro_lib::auth {

namespace hf = platform::http_failure;
namespace ad = auth_diagnostics;

namespace {

std::string_view detail_of(std::string_view failure) {
  const auto bar = failure.find('|');
  return bar == std::string_view::npos ? std::string_view() : failure.substr(bar + 1);
}

}  // namespace

support::Result<std::string> send_api_request(Account& acc, ApiRequest req, Payload payload,
                                              const std::function<support::Status(std::string_view)>& read_data) {
  const auto start = ad::steady_now_ns();
  const std::string request_id = new_request_id();
  std::string stage = "network";
  std::optional<std::uint16_t> status;

  platform::HttpRequest h;
  h.method = req.method;
  h.url = req.url;
  h.timeout = std::chrono::seconds(10);
  h.headers.push_back({"X-Request-ID", request_id, false});
  if (ad::is_background_scope()) h.headers.push_back({"X-Vornix-Background", "1", false});
  if (req.bearer) h.headers.push_back({"Authorization", "Bearer " + *req.bearer, true});
  if (req.json_body) {
    h.headers.push_back({"Content-Type", "application/json", false});
    h.body = *req.json_body;
  }
  const bool capped = req.byte_cap.has_value();
  h.max_body_bytes = std::min(req.byte_cap.value_or(kMaxAnswerBytes), kMaxAnswerBytes);
  h.on_head = [&](int st, const auto&) {
    status = static_cast<std::uint16_t>(st);
    stage = "response";
    acc.invalidate_on_unauthorized(req.token_owner, st);
  };

  support::Result<std::string> result = support::err("");
  auto answer = acc.http().send(h);
  if (answer) {
    result = parse_api_response(answer->status, answer->body, payload, read_data);
  } else {
    const std::string& f = answer.error();
    if (platform::http_failed_with(f, hf::kHttpsRequired)) {
      VX_WARN(kLogTarget, "[AUTH] refused service address {}: https required", detail_of(f));
      result = support::err("NETWORK_ERROR|https required");
    } else if (platform::http_failed_with(f, hf::kTooLarge)) {
      VX_WARN(kLogTarget, "bounded API response: response exceeds the allowed byte limit");
      result = support::err("INVALID_RESPONSE|response exceeds byte limit");
    } else if (status) {  // the head had come: the body could not be read (a stall included)
      if (capped) VX_WARN(kLogTarget, "bounded API response: response body read failed: {}", detail_of(f));
      result = support::err("RESPONSE_READ_ERROR|response read failed");
    } else if (platform::http_failed_with(f, hf::kTimedOut)) {
      result = support::err("TIMEOUT|request timed out");
    } else {
      VX_WARN(kLogTarget, "[AUTH] {} {} failed: {}", req.method, req.diagnostic_path, detail_of(f));
      result = support::err("NETWORK_ERROR|request failed");
    }
  }
  ad::record_operation_event(stage, req.method, req.diagnostic_path, request_id, status,
                             result.ok() ? std::nullopt : std::optional<std::string>(result.error()),
                             ad::elapsed_ms_since(start));
  return result;
}

support::Result<std::string> post_json(Account& acc, const std::string& base_url, const std::string& path,
                                       const std::string& body_json) {
  ApiRequest r;
  r.method = "POST";
  r.url = base_url + path;
  r.diagnostic_path = path;
  r.json_body = body_json;
  return send_api_request(acc, std::move(r), Payload::Value, {});
}

support::Result<std::string> logout_request(Account& acc, const std::string& base_url, const std::string& refresh_token) {
  return post_json(acc, base_url, "/v1/auth/logout", nlohmann::json{{"refresh_token", refresh_token}}.dump());
}

support::Result<records::AuthResponse> post_sign_in_request(Account& acc, const std::string& base_url,
                                                            const std::string& path, const std::string& body_json) {
  ApiRequest r;
  r.method = "POST";
  r.url = base_url + path;
  r.diagnostic_path = path;
  r.json_body = body_json;
  std::optional<records::AuthResponse> read;
  auto data = send_api_request(acc, std::move(r), Payload::Record, [&](std::string_view text) -> support::Status {
    VX_TRY_ASSIGN(auto a, records::read_auth_response_data(text));
    read = std::move(a);
    return {};
  });
  std::optional<std::string> failure = data.ok() ? std::nullopt : std::optional<std::string>(data.error());
  if (!failure && !read) failure = "EMPTY_RESPONSE";
  if (failure) {
    // A refused refresh may end phone access before the saved sign-in goes.
    if (path == "/v1/auth/refresh")
      if (auto replaced = disable_on_unauthorized(acc, *failure)) failure = *replaced;
    return support::err(*failure);
  }
  return std::move(*read);
}

std::string percent_encode_segment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

support::Result<std::string> list_account_devices(Account& acc, const std::string& base_url,
                                                  const std::optional<std::string>& access_token,
                                                  std::vector<records::AccountDeviceDto>* out) {
  ApiRequest r;
  r.method = "GET";
  r.url = base_url + "/v1/devices";
  r.diagnostic_path = "/v1/devices";
  r.bearer = access_token;
  return send_api_request(acc, std::move(r), Payload::Record, [&](std::string_view text) -> support::Status {
    VX_TRY_ASSIGN(auto list, records::read_account_device_list(text));
    if (out) *out = std::move(list);
    return {};
  });
}

support::Result<std::string> delete_account_device(Account& acc, const std::string& base_url, const std::string& id,
                                                   const std::optional<std::string>& access_token) {
  ApiRequest r;
  r.method = "DELETE";
  r.url = base_url + "/v1/devices/" + percent_encode_segment(id);
  r.diagnostic_path = "/v1/devices/{id}";
  r.bearer = access_token;
  return send_api_request(acc, std::move(r), Payload::Value, {});
}

}  // namespace tessaro_lib::auth
