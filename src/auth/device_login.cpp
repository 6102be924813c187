// Device login: the service answers a login preparation with credentials or with a pending
// device operation; the user chooses devices and the operation is advanced (status, commit,
// claim, cancel) until credentials come, it lapses or it is cancelled. One operation at most is
// held, in memory only, for at most 300 seconds after each answer that carries it.
#include <chrono>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/account.h"
#include "auth/diagnostics.h"
#include "auth/ids.h"
#include "support/json.h"
#include "support/rfc3339.h"

namespace tessaro_lib::auth {

namespace json = support::json;
using Clock = std::chrono::steady_clock;

struct OperationWire {
  std::string id;
  std::string email;
  std::string state;
  std::string claim_state;
  std::vector<records::AccountDeviceDto> devices;
  std::uint64_t required_removals = 0;
  std::string expires_at;
  std::optional<std::string> token;
  std::optional<std::string> challenge;
  std::int32_t revision = 0;
};

const json::RecordSpec<OperationWire>& json_record(const OperationWire*) {
  using R = OperationWire;
  static const auto spec = json::record<R>("OperationWire")
                               .req("id", &R::id)
                               .req("email", &R::email)
                               .req("state", &R::state)
                               .req("claim_state", &R::claim_state)
                               .req("devices", &R::devices)
                               .req("required_removals", &R::required_removals)
                               .req("expires_at", &R::expires_at)
                               .opt("token", &R::token)
                               .opt("challenge", &R::challenge)
                               .req("revision", &R::revision)
                               .build();
  return spec;
}

struct PendingDeviceLogin {
  std::string server_base_url;
  std::string fingerprint;
  std::string token;
  std::string challenge;
  std::string claim_key;
  OperationWire view;
  std::optional<std::vector<std::string>> selected_device_ids;
  Clock::time_point expiry_deadline;
  std::optional<Clock::time_point> extended_deadline;
  std::int32_t revision = 0;
  Clock::time_point deadline() const { return extended_deadline.value_or(expiry_deadline); }
};

DeviceLoginState::DeviceLoginState() = default;
DeviceLoginState::~DeviceLoginState() = default;

namespace {

bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_operation(std::string_view e) {
  return has_prefix(e, "DEVICE_RECOVERY_INVALID|") || has_prefix(e, "DEVICE_RECOVERY_EXPIRED|");
}

struct LoginWire {
  std::optional<records::AuthResponse> auth;  // "authenticated"
  std::optional<OperationWire> operation;     // "device_selection"
};

support::Result<LoginWire> read_login_wire(std::string_view data) {
  auto fail = [](std::string_view category) {
    return support::err("AUTH_RESPONSE_INVALID|device login response category " + std::string(category));
  };
  auto node = json::parse_node(data);
  if (!node) return fail("Syntax");
  const json::Ctx ctx(data);
  if (node->kind != json::Node::Kind::Object) return fail("Data");
  const json::Node* state = nullptr;
  const json::Node* auth = nullptr;
  const json::Node* operation = nullptr;
  for (std::size_t k = 0; k < node->keys.size(); ++k) {
    if (node->keys[k] == "state") state = &node->items[k];
    else if (node->keys[k] == "auth") auth = &node->items[k];
    else if (node->keys[k] == "operation") operation = &node->items[k];
  }
  if (!state || state->kind != json::Node::Kind::String) return fail("Data");
  LoginWire w;
  if (state->s == "authenticated" && auth) {
    auto a = records::read_auth_response(ctx, *auth);
    if (!a) return fail("Data");
    w.auth = std::move(*a);
  } else if (state->s == "device_selection" && operation) {
    auto o = json::read_node<OperationWire>(ctx, *operation);
    if (!o) return fail("Data");
    w.operation = std::move(*o);
  } else {
    return fail("Data");
  }
  return w;
}

support::Result<Clock::time_point> operation_deadline(const OperationWire& op) {
  const auto at = support::rfc3339::parse(op.expires_at);
  if (!at) return support::err("AUTH_RESPONSE_INVALID|invalid operation expiry");
  const std::int64_t now = unix_now();
  // expiry − now, saturating; at least 0 and at most 300 seconds.
  std::int64_t remaining = 0;
  if (at->secs > now) remaining = (now < 0 && at->secs > std::numeric_limits<std::int64_t>::max() + now)
                                      ? 300
                                      : at->secs - now;
  return Clock::now() + std::chrono::seconds(std::min<std::int64_t>(remaining, 300));
}

std::string write_view(const OperationWire& v) {
  std::string out = "{\"id\":";
  json::write_string(out, v.id);
  out += ",\"email\":";
  json::write_string(out, v.email);
  out += ",\"state\":";
  json::write_string(out, v.state);
  out += ",\"claimState\":";
  json::write_string(out, v.claim_state);
  out += ",\"devices\":" + records::write_account_devices_for_front_end(v.devices);
  out += ",\"requiredRemovals\":" + std::to_string(v.required_removals) + ",\"expiresAt\":";
  json::write_string(out, v.expires_at);
  out += "}";
  return out;
}

std::string selection_outcome(const OperationWire& v) {
  return "{\"state\":\"deviceSelection\",\"operation\":" + write_view(v) + "}";
}
std::string authenticated_outcome(const AuthSession& s) {
  return "{\"state\":\"authenticated\",\"result\":{\"session\":" + json::write(s) + "}}";
}

// Drops the held operation when it is still `id` and expired; never contacts the service.
void arm_expiry(const std::shared_ptr<DeviceLoginState>& state, const PendingDeviceLogin& p) {
  // Expired on arrival: the next step finds it so and says so; a drop now would race that step.
  if (Clock::now() >= p.deadline()) return;
  std::thread([state, id = p.view.id, deadline = p.deadline()] {
    std::this_thread::sleep_until(deadline);
    std::lock_guard lk(state->mu);
    if (state->pending && state->pending->view.id == id && Clock::now() >= state->pending->deadline())
      state->pending.reset();
  }).detach();
}

support::Result<std::string> merge_operation(PendingDeviceLogin& held, const OperationWire& newer) {
  if (newer.id != held.view.id) return support::err("AUTH_RESPONSE_INVALID|device operation mismatch");
  VX_TRY_ASSIGN(auto deadline, operation_deadline(newer));
  held.expiry_deadline = deadline;
  held.extended_deadline.reset();
  held.revision = newer.revision;
  held.view = newer;
  return selection_outcome(held.view);
}

support::Result<LoginWire> request_stage(Account& acc, const std::string& stage, const PendingDeviceLogin& p) {
  const nlohmann::json body = {{"challenge", p.challenge},
                               {"claim_key", p.claim_key},
                               {"fingerprint", p.fingerprint},
                               {"operation_id", p.view.id},
                               {"revision", p.revision},
                               {"selected_device_ids", p.selected_device_ids.value_or(std::vector<std::string>{})},
                               {"token", p.token}};
  VX_TRY_ASSIGN(auto data, post_json(acc, p.server_base_url, "/v1/auth/device-login/" + stage, body.dump()));
  return read_login_wire(data);
}

// The completion of a sign-in by device login: phone access off, the activity report woken.
support::Result<std::string> complete_sign_in(Account& acc, const AuthSession& saved) {
  const auto start = auth_diagnostics::steady_now_ns();
  auto off = disable_mobile_access(acc);
  auth_diagnostics::record_operation_event("disable_mobile_access", "", "", "", std::nullopt,
                                           off.ok() ? std::nullopt : std::optional<std::string>(off.error()),
                                           auth_diagnostics::elapsed_ms_since(start));
  VX_TRY(off);
  acc.activity().notify_identity_changed();
  return authenticated_outcome(saved);
}

support::Result<std::string> claim(Account& acc, std::unique_ptr<PendingDeviceLogin>& slot) {
  auto answer = request_stage(acc, "claim", *slot);
  if (!answer) {
    if (ends_operation(answer.error())) slot.reset();
    return std::move(answer).take_error();
  }
  if (answer->auth) {
    VX_TRY_ASSIGN(auto saved, save_session_after_sign_in(acc, slot->server_base_url, *answer->auth));
    slot.reset();
    return complete_sign_in(acc, saved);
  }
  return merge_operation(*slot, *answer->operation);
}

support::Result<std::string> commit(Account& acc, std::unique_ptr<PendingDeviceLogin>& slot,
                                    const std::vector<std::string>& selected) {
  PendingDeviceLogin& p = *slot;
  if (p.view.state == "pending") {
    if (!p.selected_device_ids) p.selected_device_ids = selected;
    if (!p.extended_deadline) p.extended_deadline = p.expiry_deadline + std::chrono::seconds(300);
    auto answer = request_stage(acc, "commit", p);
    if (!answer) {
      const std::string& e = answer.error();
      if (has_prefix(e, "DEVICE_SELECTION_CHANGED|")) {
        p.selected_device_ids.reset();
        p.extended_deadline.reset();
      }
      if (ends_operation(e)) slot.reset();
      return std::move(answer).take_error();
    }
    if (answer->auth) return support::err("AUTH_RESPONSE_INVALID|commit returned credentials");
    VX_TRY(merge_operation(p, *answer->operation));
    if (p.view.state != "completed") return support::err("AUTH_RESPONSE_INVALID|replacement not completed");
  }
  return claim(acc, slot);
}

}  // namespace

void clear_pending_device_login(Account& acc) {
  std::lock_guard lk(acc.device_login()->mu);
  acc.device_login()->pending.reset();
}

support::Result<std::string> prepare_login(Account& acc, const SignInInput& in) {
  std::lock_guard credential(acc.credential_lock());
  const auto& state = acc.device_login();
  std::lock_guard held(state->mu);
  state->pending.reset();
  const std::string base = server_base_url(in.server_base_url);
  VX_TRY_ASSIGN(auto body, captcha_protected_body(in.email, in.captcha, in.honeypot, {{"password", in.password}}));
  const auto descriptor = nlohmann::json::parse(body)["device"];
  if (!descriptor.contains("fingerprint") || !descriptor["fingerprint"].is_string())
    return support::err("AUTH_RESPONSE_INVALID|device fingerprint missing");
  auto data = post_json(acc, base, "/v1/auth/login/prepare", body);
  if (!data) {
    if (has_prefix(data.error(), "HTTP_404"))
      return support::err("DEVICE_RECOVERY_UNAVAILABLE|server does not support login preparation");
    return std::move(data).take_error();
  }
  VX_TRY_ASSIGN(auto wire, read_login_wire(*data));
  if (wire.auth) {
    VX_TRY_ASSIGN(auto saved, save_session_after_sign_in(acc, base, *wire.auth));
    return complete_sign_in(acc, saved);
  }
  const OperationWire& op = *wire.operation;
  if (op.state != "pending") return support::err("AUTH_RESPONSE_INVALID|expected pending device operation");
  if (!op.token || op.token->empty()) return support::err("AUTH_RESPONSE_INVALID|operation proof missing");
  if (!op.challenge || op.challenge->empty()) return support::err("AUTH_RESPONSE_INVALID|operation challenge missing");
  VX_TRY_ASSIGN(auto deadline, operation_deadline(op));
  auto p = std::make_unique<PendingDeviceLogin>();
  p->server_base_url = base;
  p->fingerprint = descriptor["fingerprint"].get<std::string>();
  p->token = *op.token;
  p->challenge = *op.challenge;
  p->claim_key = new_request_id();
  p->view = op;
  p->expiry_deadline = deadline;
  p->revision = op.revision;
  state->pending = std::move(p);
  arm_expiry(state, *state->pending);
  return selection_outcome(op);
}

support::Result<std::string> device_login_action(Account& acc, const std::string& action,
                                                 const std::string& operation_id,
                                                 const std::vector<std::string>& selected) {
  std::lock_guard credential(acc.credential_lock());
  const auto& state = acc.device_login();
  std::lock_guard held(state->mu);
  auto& slot = state->pending;
  if (!slot) return support::err("DEVICE_RECOVERY_EXPIRED|no pending device login");
  if (slot->view.id != operation_id) return support::err("DEVICE_RECOVERY_INVALID|operation mismatch");
  if (Clock::now() >= slot->deadline()) {
    slot.reset();
    return support::err("DEVICE_RECOVERY_EXPIRED|device operation expired");
  }
  support::Result<std::string> out = support::err("");
  if (action == "continue") {
    out = commit(acc, slot, selected);
  } else {
    auto answer = request_stage(acc, action, *slot);
    if (!answer) {
      if (ends_operation(answer.error())) slot.reset();
      out = std::move(answer).take_error();
    } else if (answer->auth) {
      out = support::err("AUTH_RESPONSE_INVALID|unexpected credentials");
    } else {
      out = merge_operation(*slot, *answer->operation);
      if (out && action == "status" && slot->view.state == "pending") slot->selected_device_ids.reset();
      if (out && action == "cancel") {
        slot.reset();
        out = std::string("null");
      }
    }
  }
  if (slot && (action == "continue" || (action == "status" && out.ok()))) arm_expiry(state, *slot);
  return out;
}

}  // namespace tessaro_lib::auth
