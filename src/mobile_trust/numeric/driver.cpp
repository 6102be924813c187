/*
 * Carries pairing messages between this desktop and the service over HTTP, one request per cycle.
 * A cycle reads the binding and prepares a request under locks, waits for the network without
 * them, then takes them again and applies the reply only if binding and sign-in are unchanged.
 * During the wait a watching loop looks for a channel reset and asks a callback whether the
 * binding still holds. Locks are taken in the order registration, credential, pairing state, and
 * new code has to keep that order. The background task repeats the cycle, and an error ends only
 * the cycle it came from.
 */
#include "mobile_trust/numeric/driver.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "auth/access_session.h"
#include "auth/account.h"
#include "database/database.h"
#include "db_ops/directories.h"
#include "mobile_access/grant.h"
#include "platform/http_client.h"
#include "support/json.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::mobile_trust::numeric {

namespace sql = support::sqlite;

namespace {

constexpr const char* kDriverTarget = "tessaro_lib::mobile_trust::numeric::commands";
constexpr std::uint64_t kMaxAnswer = 131072;

// A snapshot compared by value. A changed grant or another connection id makes two snapshots
// unequal, and a reply requested under the first is then refused.
struct Binding {
  records::Grant grant;
  std::string connection_id;
  bool operator==(const Binding&) const = default;
};

// With the registration and credential locks held.
support::Result<std::optional<Binding>> read_binding(mobile_access::PhoneAccess& pa) {
  // An empty result means that nothing is bound and is not an error. prepare_cycle answers it by
  // closing what is open, while the checks during and after a request turn it into a mismatch.
  const auto& reg = pa.registration();
  if (!reg.grant) return std::optional<Binding>();
  VX_TRY_ASSIGN(auto session, auth::load_session(pa.account()));
  if (!reg.grant->enabled) return std::optional<Binding>();
  // The grant held by the registration is not enough on its own: it is compared with a freshly
  // loaded one and with the session, and its directories must still be enabled.
  VX_TRY_ASSIGN(auto stored, mobile_access::load_grant());
  if (!mobile_access::grant_still_current(*reg.grant, stored, session)) return std::optional<Binding>();
  VX_TRY_ASSIGN(auto dirs, db_ops::list_scan_directories());
  if (!mobile_access::granted_directories_enabled(reg.grant->directories, dirs)) return std::optional<Binding>();
  return std::optional<Binding>(Binding{*reg.grant, reg.connection_id});
}

// What the first locked section passes on. The cycle owns these values, so the later steps can use
// them after the locks are released.
struct Prepared {
  Binding binding;
  TransportHandle handle;
  NumericRequest request;
};

// Decides what this cycle does. A missing binding closes a running transport or batch and yields
// no request; a present one opens the transport for its connection and picks the next request.
support::Result<std::optional<Prepared>> prepare_cycle(NumericPairing& np, const std::optional<Binding>& binding) {
  std::lock_guard state(np.mu());
  const bool active = np.transport().transport || np.state().batch;
  if (!binding) {
    // With nothing bound and nothing active, the cycle ends before it asks for a database
    // connection.
    if (!active) return std::optional<Prepared>();
    auto pooled = database::get_connection();
    if (!pooled) return trust_storage_error(pooled.error());
    VX_TRY(close_transport(np, pooled->get()));
    return std::optional<Prepared>();
  }
  auto pooled = database::get_connection();
  if (!pooled) return trust_storage_error(pooled.error());
  // Runs only on a bound cycle that finds neither a transport nor a batch, and before
  // open_transport uses the connection.
  if (!active) VX_TRY(ensure_schema(pooled->get()));
  VX_TRY_ASSIGN(auto ctx, signed_in_context(np.services().account, binding->grant.user_id));
  VX_TRY_ASSIGN(auto handle, open_transport(np, pooled->get(), ctx, binding->connection_id));
  VX_TRY_ASSIGN(auto request, next_request(np));
  return std::optional<Prepared>(Prepared{*binding, std::move(handle), std::move(request)});
}

// "MOBILE_TIMEOUT|numeric HTTP deadline" becomes "MOBILE_TIMEOUT". Without a bar, find gives npos
// and the whole text is returned.
std::string code_of(const std::string& error) { return error.substr(0, error.find('|')); }

// The handle's deadline, the identity generation and the cancel generation are those it was
// made under.
support::Status check_handle_current(NumericPairing& np, const TransportHandle& h) {
  if (!(np.services().clock.now() < h.deadline) || np.services().account.identity_generation() != h.identity_generation ||
      np.cancel_watch().get() != h.cancel_generation)
    return support::err(std::string(kTransportCancelled));
  return {};
}

// With the connection and credential locks held: the binding the cycle started under, the same
// sign-in, and the handle still current.
support::Status check_binding_current(NumericPairing& np, const Binding& expected, const auth::CachedAccessToken& creds,
                                      const TransportHandle& h, const std::optional<Binding>& fresh) {
  // A changed binding or sign-in is reported as a mismatch, an outdated handle as a cancelled
  // transport. The handle comes last, so a mismatch wins when both apply.
  if (!fresh || !(*fresh == expected)) return mismatch();
  VX_TRY_ASSIGN(auto same, mobile_runtime::session_matches_current(np.access().account(), creds));
  if (!same) return mismatch();
  return check_handle_current(np, h);
}

// The longest wait before the loop looks for a reset again. The binding check is ten times rarer
// because it takes two locks and loads stored data.
constexpr auto kWatchSlice = std::chrono::milliseconds(10);
constexpr auto kBindingCheckPeriod = std::chrono::milliseconds(100);

// The request on a thread of its own while this one watches: a reset of the channels (looked at
// first) or a failed binding check cancels it and ends the exchange with its text; the client's
// own result is dropped then. Either way the request thread is joined before returning.
support::Result<support::Result<platform::HttpResponse>> exchange_with_watch(
    NumericPairing& np, platform::HttpClient& http, platform::HttpRequest req, const TransportHandle& h,
    const std::function<support::Status()>& still_bound) {
  // Lives on this stack frame while the request thread writes to it by reference. Once that thread
  // has started, no path may leave the function without joining it.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<support::Result<platform::HttpResponse>> answer;
  } out;
  support::CancellationToken abort;
  // Set before the thread starts, because the thread reads req by reference and it must not be
  // changed from then on.
  req.cancel = abort;
  auto sender = support::thread::spawn("mobile-numeric-request", [&] {
    auto a = http.send(req);
    std::lock_guard g(out.mu);
    out.answer.emplace(std::move(a));
    out.cv.notify_all();
  });
  if (!sender) return support::err("MOBILE_NETWORK_FAILED|" + sender.error());
  std::optional<support::Error> abandoned;
  auto next_check = std::chrono::steady_clock::now() + kBindingCheckPeriod;
  for (;;) {
    if (np.cancel_watch().get() != h.cancel_generation || np.cancel_watch().is_closed()) {
      abandoned = support::err(std::string(kTransportCancelled));
      break;
    }
    if (still_bound && std::chrono::steady_clock::now() >= next_check) {
      if (auto st = still_bound(); !st) {
        abandoned = std::move(st).take_error();
        break;
      }
      // Counted from the planned time, not from now. If the check due at 100 ms runs at 130 ms,
      // the next is still due at 200 ms.
      next_check += kBindingCheckPeriod;
    }
    // Locked only after the binding check, so the callback does not run with this mutex held. The
    // predicate also catches an answer stored before the wait began, and leaving the loop body
    // unlocks before the join.
    std::unique_lock g(out.mu);
    if (out.cv.wait_for(g, kWatchSlice, [&] { return out.answer.has_value(); })) break;
  }
  // Cancelling has to come before the join; otherwise the join could last until the request's own
  // timeout.
  if (abandoned) abort.cancel();
  sender->join();
  if (abandoned) return std::move(*abandoned);
  // A reset that came with the answer still wins.
  if (np.cancel_watch().get() != h.cancel_generation) return support::err(std::string(kTransportCancelled));
  // Reached only when the loop ended through the wait, so the answer is present.
  return std::move(*out.answer);
}

}  // namespace

support::Result<std::string> open_numeric_transport(std::string_view server_base_url) {
  auto address = platform::parse_service_address(server_base_url);
  // A target of "/" passes while "/app" is refused, because the request paths are appended
  // directly to the bare origin.
  if (!address || address->scheme != "https" || address->has_userinfo || (!address->target.empty() && address->target != "/"))
    return invalid_transport();
  auto origin = url_origin(server_base_url);
  if (!origin) return invalid_transport();
  return *origin;
}

support::Result<NumericReply> send_numeric_request(NumericPairing& np, platform::HttpClient& http,
                                                   const std::string& origin, const TransportHandle& h,
                                                   const std::string& bearer, const NumericRequest& request,
                                                   const std::function<support::Status()>& still_bound) {
  // The bearer token may go only to the origin named in the handle's context, so this is settled
  // before anything is built or sent.
  if (origin != h.context.server_origin) return invalid_transport();
  if (np.cancel_watch().get() != h.cancel_generation) return support::err(std::string(kTransportCancelled));
  const auto now = np.services().clock.now();
  // A handle with 4 s left gets a 4 s timeout, one with 60 s left gets 10 s. With nothing left,
  // the call ends without sending.
  const auto left = std::min<support::Clock::Duration>(std::chrono::seconds(10), h.deadline - now);
  if (left <= support::Clock::Duration::zero()) return support::err("MOBILE_TIMEOUT|numeric HTTP deadline");
  platform::HttpRequest req;
  const std::string base = origin + "/v1/mobile/numeric-pairings";
  if (std::holds_alternative<ListRequest>(request)) {
    req.url = base + "/pending?connection_id=" + h.connection_id;
  } else if (const auto* f = std::get_if<FetchRequest>(&request)) {
    req.url = base + "/" + f->channel_id;
  } else {
    const auto& s = std::get<SendRequest>(request);
    req.method = "POST";
    req.url = base + "/" + s.channel_id + "/messages";
    // Assembled by hand, giving {"index":3,"wire":"..."} for sequence 3. The payload goes through
    // write_string so that it is quoted and escaped as a JSON string.
    req.body = "{\"index\":" + std::to_string(s.seq) + ",\"wire\":";
    support::json::write_string(req.body, s.payload);
    req.body += '}';
    req.headers.push_back({"Content-Type", "application/json", false});
  }
  req.headers.push_back({"Authorization", "Bearer " + bearer, true});
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  req.max_body_bytes = kMaxAnswer;
  auto exchanged = exchange_with_watch(np, http, std::move(req), h, still_bound);
  // There are two layers of failure. The outer one means the exchange was given up or its thread
  // did not start; the inner one is the HTTP client's own error and is translated below.
  if (!exchanged) return std::move(exchanged).take_error();
  auto& answer = *exchanged;
  if (!answer) {
    if (platform::http_failed_with(answer.error(), platform::http_failure::kTooLarge))
      return support::err("MOBILE_RESULT_TOO_LARGE|numeric response exceeds limit");
    if (platform::http_failed_with(answer.error(), platform::http_failure::kTimedOut))
      return support::err("MOBILE_TIMEOUT|numeric HTTP deadline");
    return support::err("MOBILE_NETWORK_FAILED|" + answer.error());
  }
  const std::string http_status = "MOBILE_NETWORK_FAILED|HTTP " + std::to_string(answer->status);
  if (answer->status < 200 || answer->status > 299) return support::err(http_status);
  // Separates a broken answer from a refusal. A body that does not parse, or an ok without data,
  // is an invalid transport; a well-formed refusal with status 200 becomes
  // "MOBILE_NETWORK_FAILED|HTTP 200".
  const auto judge = [&](auto envelope) -> support::Result<NumericReply> {
    if (!envelope) return invalid_transport();
    if (!envelope->ok || envelope->error) return support::err(http_status);
    if (!envelope->data) return invalid_transport();
    return NumericReply(std::move(*envelope->data));
  };
  if (std::holds_alternative<ListRequest>(request)) return judge(parse_relay_list_envelope(answer->body));
  if (std::holds_alternative<FetchRequest>(request)) return judge(parse_relay_envelope(answer->body));
  // A well-formed success envelope is not enough for a sent message: the service must also state
  // that it stored it.
  VX_TRY_ASSIGN(auto stored, judge(parse_stored_envelope(answer->body)));
  if (!std::get<records::Stored>(stored).stored) return invalid_transport();
  return stored;
}

support::Status run_pairing_cycle(NumericPairing& np) {
  mobile_access::PhoneAccess& pa = np.access();
  auth::Account& acc = pa.account();
  std::optional<Prepared> prepared;
  {
    // These guards end with the block, so neither fetching the token nor the network wait holds
    // them.
    std::lock_guard connection(pa.registration_lock());
    std::lock_guard credentials(acc.credential_lock());
    VX_TRY_ASSIGN(auto binding, read_binding(pa));
    VX_TRY_ASSIGN(prepared, prepare_cycle(np, binding));
  }
  if (!prepared) return {};
  VX_TRY_ASSIGN(auto creds, auth::run_credential_operation(acc));
  if (!creds) return support::err("UNAUTHORIZED|signed out");
  // The sign-in may have changed since the locks were released. The token must belong to the user
  // and server of the grant before it is used in a request.
  if (creds->user_id != prepared->binding.grant.user_id ||
      creds->server_base_url != prepared->binding.grant.server_base_url)
    return mismatch();
  VX_TRY_ASSIGN(auto origin, open_numeric_transport(prepared->binding.grant.server_base_url));
  bool unbound = false;
  const auto still_bound = [&]() -> support::Status {
    std::lock_guard connection(pa.registration_lock());
    std::lock_guard credentials(acc.credential_lock());
    auto fresh = read_binding(pa);
    auto st = fresh ? check_binding_current(np, prepared->binding, *creds, prepared->handle, *fresh)
                    : support::Status(std::move(fresh).take_error());
    // Tells a lost binding from a failed request, since both come back as an error reply. It needs
    // no lock: the watching loop calls this function on the cycle's own thread.
    unbound = !st;
    return st;
  };
  auto reply = send_numeric_request(np, acc.http(), origin, prepared->handle, creds->access_token, prepared->request,
                                    still_bound);
  // The watch's verdict ends the cycle unapplied; the client's failures are the channel's to count.
  if (unbound) return std::move(reply).take_error();
  std::lock_guard connection(pa.registration_lock());
  std::lock_guard credentials(acc.credential_lock());
  // The watch may not have asked at all if the answer came within the first 100 ms, and otherwise
  // its last check can be that old. The binding and sign-in are therefore read again under the
  // locks that stay held while the reply is applied.
  VX_TRY_ASSIGN(auto fresh, read_binding(pa));
  if (!fresh || !(*fresh == prepared->binding)) return mismatch();
  VX_TRY_ASSIGN(auto same, mobile_runtime::session_matches_current(acc, *creds));
  if (!same) return mismatch();
  auto pooled = database::get_connection();
  if (!pooled) return trust_storage_error(pooled.error());
  // Taken last, as in the first half of the cycle. A failed reply is passed on as well, so that
  // apply_response sees timeouts and HTTP errors too.
  std::lock_guard state(np.mu());
  return apply_response(np, pooled->get(), prepared->handle, prepared->request, reply);
}

void start_phone_tasks(const std::shared_ptr<NumericPairing>& np) {
  static std::once_flag once;
  std::call_once(once, [np] {
    // The thread captures its own shared_ptr, which keeps the pairing object alive for as long as
    // the endless loop runs.
    auto started = support::thread::spawn_detached("mobile-numeric-pairing", [np] {
      for (;;) {
        if (auto st = run_pairing_cycle(*np); !st)
          VX_DEBUG(kDriverTarget, "[MOBILE_NC1] transport code={}", code_of(st.error()));
        // The pause follows the work, so two cycles start 500 ms plus the length of a cycle apart,
        // and cycles cannot overlap.
        np->services().clock.sleep_for(std::chrono::milliseconds(500));
      }
    });
    // call_once counts as done when the lambda returns normally, so a failed start is logged and
    // not tried again by later calls.
    if (!started) VX_WARN(kDriverTarget, "[MOBILE_NC1] the pairing driver did not start: {}", started.error());
  });
}

}  // namespace tessaro_lib::mobile_trust::numeric
