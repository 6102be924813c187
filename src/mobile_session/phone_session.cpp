/*
 * Drives one phone session on the calling thread: the handshake first, then a loop that looks for
 * a finished worker's answer and for the next frame from the phone. The handshake builds a chain
 * of signed tokens, each naming the hash of the one before, and ends by filling the session's peer
 * record, which the answers sent later depend on. Searches and text reads share one worker place
 * and report back through a oneshot channel, while a download runs beside them and is steered
 * through a shared control state. A handler that returns a failure ends the session; a refused
 * request is answered with an error message and the loop goes on.
 */
#include "mobile_session/phone_session.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

#include "database/database.h"
#include "mobile_access/grant.h"
#include "mobile_session/path_policy.h"
#include "mobile_session/transport.h"
#include "mobile_trust/peers.h"
#include "platform/webrtc_sdp.h"
#include "support/log.h"
#include "support/oneshot.h"
#include "support/thread.h"

namespace tessaro_lib::mobile_session {

using support::err;
using mobile_trust::Claims;
using mobile_trust::TokenExpectation;
using mobile_trust::TokenRole;
namespace crypto = mobile_trust::crypto;

namespace {

constexpr const char* kMismatch = "MOBILE_AUTH_BINDING_FAILED|peer identity mismatch";
constexpr const char* kTrustRequired = "MOBILE_TRUST_REQUIRED|local trust required";
constexpr const char* kNotAuthenticated = "MOBILE_TRUST_REQUIRED|peer not authenticated";
constexpr const char* kStopped = "MOBILE_CHANNEL_CLOSED|session ended";
// The longest single wait for a frame, so an idle session notices a cancelled stop or a changed
// identity after about 20 ms.
constexpr auto kLoopSlice = std::chrono::milliseconds(20);

std::string session_path(const mobile_runtime::Session& s) {
  return "/v1/mobile/access-sessions/" + auth::percent_encode_segment(s.id);
}

// Runs `f` on a thread of its own; its result comes back through the receiver, which the session
// may drop at any time (the thread holds only what `f` owns).
template <class F>
auto spawn_task(const char* name, F f) -> support::Result<support::oneshot::Receiver<decltype(f())>> {
  using R = decltype(f());
  auto [tx, rx] = support::oneshot::channel<R>();
  auto shared_tx = std::make_shared<support::oneshot::Sender<R>>(std::move(tx));
  auto body = std::make_shared<F>(std::move(f));  // the thread's function must be copyable
  VX_TRY(support::thread::spawn_detached(name, [shared_tx, body] { shared_tx->send((*body)()); }));
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(rx);
}

// What the session keeps of its running download. The control is shared with the download's
// thread, so the session can still steer the task after handing it over.
struct ActiveDownload {
  mobile_download::DownloadSource source;
  std::string transfer_id;
  std::shared_ptr<support::Watch<DownloadControl>> control;
};

// Turns every other state into Cancelled, Completed included. A repeated call changes nothing, so
// the loop, the phone's cancel and the destructor can each call it without asking whether another
// did.
void cancel_control(support::Watch<DownloadControl>& control) {
  control.modify([](DownloadControl& c) {
    if (c.state == DownloadControl::State::Cancelled) return false;
    c.state = DownloadControl::State::Cancelled;
    return true;
  });
}

bool valid_transfer_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-') return false;
  return true;
}

// Lives for a single run() and holds references into the SessionRun and its environment, so both
// must outlive it. The download slot, the reference tables and the worker place have no lock
// because only the session's own thread touches them; other threads get copies or shared objects.
class PhoneSession {
 public:
  explicit PhoneSession(SessionRun& run)
      : run_(run),
        env_(*run.env),
        acc_(env_.phone->account()),
        clock_(*env_.clock),
        sec_(run.security),
        connection_(run.state.subscribe()) {}

  ~PhoneSession() {
    // The loop is gone: a running download stops, a running worker's answer is dropped.
    if (slot_.record) {
      cancel_control(*slot_.record->control);
      slot_.record->control->close();
    }
  }

  support::Status run() {
    if (auto s = handshake(); !s) return s;
    return serve();
  }

 private:
  bool relay() const { return sec_.relay_allowed; }
  bool stopped() const { return run_.stop.is_cancelled(); }
  // The request loop compares with the generation recorded for the run, the handshake with the one
  // in the security data.
  bool authorization_changed() { return acc_.identity_generation() != run_.authorization_generation; }

  // Copies the values that must stay the same along the token chain. The caller adds what differs
  // from token to token: the signer's identity epoch, the previous token's hash and the viewer
  // nonce.
  TokenExpectation expectation_from(const Claims& c, TokenRole role) const {
    TokenExpectation e;
    e.role = role;
    e.server_origin = c.server_origin;
    e.user_id = c.user_id;
    e.computer_id = c.computer_id;
    e.connection_id = c.connection_id;
    e.session_id = c.session_id;
    e.desktop_key_id = c.desktop_key_id;
    e.desktop_nonce = c.desktop_nonce;
    e.pairing_id = std::nullopt;  // must be absent
    if (c.viewer_key_id) e.viewer_key_id = *c.viewer_key_id;
    e.policy_version = c.policy_version;
    e.allow_server_relay = c.allow_server_relay;
    return e;
  }

  support::Status wait_gathered() {
    const auto deadline = clock_.now() + kGatherWait;
    // The stack's thread sets the flag through the session's handler. Waiting in slices lets a
    // cancelled stop or the deadline be noticed in between, and since the flag is tested first,
    // gathering that completes just at the deadline still counts.
    while (!run_.gathered->get()) {
      if (stopped()) return err(kStopped);
      if (clock_.now() >= deadline) return err("MOBILE_TIMEOUT|ICE gathering");
      run_.gathered->wait_until_value([](bool v) { return v; }, kWaitSlice);
    }
    return {};
  }

  // Offer signed and checked; kept in the context with its hash.
  support::Result<std::string> sign_offer(const std::string& local_sdp) {
    // Each offer gets a fresh nonce, and expectation_from demands the same value in the answer and
    // the hello, so tokens made for an earlier offer do not fit this one.
    auto nonce = mobile_trust::random_nonce();
    if (!nonce) return err("MOBILE_AUTH_BINDING_FAILED|secure randomness unavailable");
    const mobile_runtime::Session& s = run_.session;
    Claims c;
    c.domain = "vornix-mobile-v2";
    c.protocol = 2;
    c.role = TokenRole::Offer;
    c.server_origin = sec_.local.context.server_origin;
    c.user_id = sec_.local.context.user_id;
    c.computer_id = sec_.local.context.desktop_device_id;
    c.connection_id = s.connection_id;
    c.session_id = s.id;
    c.desktop_key_id = crypto::sha256_base64url(sec_.local.public_key());
    c.viewer_key_id = crypto::sha256_base64url(sec_.viewer_public_key);
    c.identity_epoch = sec_.local.identity_epoch;
    c.desktop_nonce = std::move(*nonce);
    c.policy_version = 1;
    c.allow_server_relay = sec_.relay_allowed;
    // The hash covers the exact text that is later posted to the service; a single changed byte
    // gives another hash and fails the check.
    c.sdp_hash = crypto::sha256_base64url(local_sdp);
    VX_TRY_ASSIGN(auto token, mobile_trust::sign_pairing_token(c, sec_.local.key_pair));
    TokenExpectation e = expectation_from(c, TokenRole::Offer);
    e.viewer_nonce = mobile_trust::NoValue{};
    e.identity_epoch = sec_.local.identity_epoch;
    // The token just signed is verified like a received one, and the claims and hash kept are
    // those the check returned. The answer is later measured against them.
    VX_TRY_ASSIGN(auto verified, mobile_trust::verify_pairing_token_for_sdp(token, sec_.local.public_key(), e, local_sdp));
    sec_.offer_claims = std::move(verified.claims);
    sec_.offer_token_hash = std::move(verified.token_hash);
    return token;
  }

  support::Result<mobile_runtime::Session> wait_answer() {
    const auto deadline = clock_.now() + kAnswerWait;
    for (;;) {
      if (stopped()) return err(kStopped);
      mobile_runtime::Session fetched;
      VX_TRY(mobile_runtime::fetch_access_session(acc_, run_.grant, "GET", session_path(run_.session), std::nullopt,
                                                  [&](std::string_view text) -> support::Status {
                                                    VX_TRY_ASSIGN(fetched, mobile_runtime::read_access_session(text));
                                                    return {};
                                                  }));
      // An empty answer means the phone has not replied yet, so polling goes on. A failed fetch or
      // an unreadable reply ends the wait at once instead of being retried.
      if (!fetched.answer_sdp.empty()) return fetched;
      // A pause that would overshoot the deadline is cut short, with no further fetch. With the 45
      // s limit, a poll ending at 44.3 s sleeps 0.7 s and times out; one ending at exactly 44 s
      // sleeps the full second and fetches once more.
      if (clock_.now() + kAnswerPause > deadline) {
        clock_.sleep_until(deadline);
        return err("MOBILE_TIMEOUT|waiting for answer");
      }
      clock_.sleep_for(kAnswerPause);
    }
  }

  support::Status handshake() {
    rtc::PeerConnection& pc = *run_.pc;
    // The channel must exist before the offer is created, otherwise the offer would have no data
    // channel section to negotiate.
    VX_TRY_ASSIGN(ch_, pc.create_data_channel(std::string(kMessageChannel)));
    VX_TRY(pc.create_offer());
    VX_TRY(wait_gathered());
    auto local_sdp = pc.local_description();
    if (!local_sdp) return err("MOBILE_CONNECT_FAILED|missing offer");
    // With relay forbidden, a relay candidate gathered on this side ends the session before the
    // offer is signed or sent.
    VX_TRY(check_description_candidates(*local_sdp, relay()));
    VX_TRY_ASSIGN(auto offer_token, sign_offer(*local_sdp));
    const std::string body = nlohmann::json{{"kind", "offer"}, {"sdp", *local_sdp}, {"auth", offer_token}}.dump();
    VX_TRY(mobile_runtime::fetch_access_session(acc_, run_.grant, "POST", session_path(run_.session) + "/signal", body,
                                                {}));
    VX_TRY_ASSIGN(auto answered, wait_answer());

    if (!sec_.offer_claims) return err(kMismatch);
    TokenExpectation answer_expected = expectation_from(*sec_.offer_claims, TokenRole::Answer);
    // The answer is signed by the phone, so its own epoch applies here, and it must name the hash
    // of this session's offer token. An answer given to another offer fails.
    answer_expected.identity_epoch = sec_.viewer_identity_epoch;
    answer_expected.previous_hash = sec_.offer_token_hash;
    VX_TRY_ASSIGN(auto answer, mobile_trust::verify_pairing_token_for_sdp(answered.answer_auth, sec_.viewer_public_key,
                                                                           answer_expected, answered.answer_sdp));
    sec_.answer = std::move(answer);

    // The stack gets the phone's description only after its signature, its syntax and its
    // candidates have passed, because applying it makes the stack start connecting to the
    // addresses it names.
    auto parsed = rtc::parse_sdp(answered.answer_sdp);
    if (!parsed) return std::move(parsed).take_error();
    VX_TRY(check_description_candidates(answered.answer_sdp, relay()));
    VX_TRY(pc.set_remote_answer(answered.answer_sdp));

    VX_TRY_ASSIGN(auto first, receive_message(*ch_, clock_, clock_.now() + kIdentityWait,
                                              "MOBILE_TIMEOUT|waiting for identity", &run_.stop));
    // The first message must be the v2 identity; any other kind, the older Hello included, ends
    // the session.
    const auto* hello = std::get_if<mobile_runtime::HelloV2>(&first);
    if (!hello) return err("MOBILE_PROTOCOL_UNSUPPORTED|v2 identity required");
    VX_TRY(check_peer_proof(hello->session_id, hello->proof, run_.session.id, run_.session.proof_hash));
    // A message has come through the channel, so the transport is up and there is a selected pair
    // to look at; before that the check would fail for lack of one.
    VX_TRY(verify_selected_path(pc, relay()));
    // This is only an early exit. The comparison is repeated under the credential lock, since the
    // identity can change while the checks below run.
    if (acc_.identity_generation() != sec_.authorization_generation) return err(kTrustRequired);
    if (!sec_.answer) return err(kMismatch);
    // A reference into sec_.answer, used down to the signing of the ready token; the answer must
    // not be replaced before then.
    const Claims& answer_claims = sec_.answer->claims;
    TokenExpectation hello_expected = expectation_from(answer_claims, TokenRole::Hello);
    hello_expected.identity_epoch = answer_claims.identity_epoch;
    hello_expected.previous_hash = sec_.answer->token_hash;
    if (answer_claims.viewer_nonce) hello_expected.viewer_nonce = *answer_claims.viewer_nonce;
    VX_TRY_ASSIGN(auto hello_token, mobile_trust::verify_pairing_token(hello->auth, sec_.viewer_public_key,
                                                                        hello_expected, answer_claims.sdp_hash));

    // Both descriptions are read back from the stack and hashed again, so the session goes on only
    // if what the stack really uses is what the two tokens signed.
    auto remote = pc.remote_description();
    auto local = pc.local_description();
    if (!remote || !crypto::constant_time_equal(crypto::sha256_base64url(*remote), answer_claims.sdp_hash) || !local ||
        !crypto::constant_time_equal(crypto::sha256_base64url(*local), sec_.offer_claims->sdp_hash))
      return err(kMismatch);
    // The signed hash covers the remote description, and the certificate from the DTLS handshake
    // must match that description. This ties the encrypted channel to the phone's trusted key, not
    // just to whoever answered.
    const std::string certificate = pc.remote_certificate_der();
    if (certificate.empty()) return err(kMismatch);
    VX_TRY(mobile_trust::verify_transport_certificate(*remote, certificate));

    auto peer = std::make_shared<mobile_trust::AuthenticatedPeer>();
    std::string ready_token;
    {
      // The grant, the identity generation and the trust epoch are read, and the ready token is
      // signed, under one lock, so a change made under the same lock cannot fall between the check
      // and the signature.
      std::lock_guard credential(acc_.credential_lock());
      VX_TRY(mobile_access::require_grant(*env_.phone, answer_claims.user_id));
      if (acc_.identity_generation() != sec_.authorization_generation) return err(kTrustRequired);
      VX_TRY_ASSIGN(auto conn, database::get_connection());
      VX_TRY_ASSIGN(auto trust_epoch, mobile_trust::load_trust_epoch(conn.get(), sec_.local.context));
      if (!sec_.offer_claims) return err(kMismatch);
      peer->context = sec_.local.context;
      peer->desktop_public_key = sec_.local.public_key();
      peer->peer_public_key = sec_.viewer_public_key;
      peer->offer_sdp_hash = sec_.offer_claims->sdp_hash;
      peer->offer_auth_hash = sec_.offer_token_hash;
      peer->answer_sdp_hash = answer_claims.sdp_hash;
      peer->answer_auth_hash = sec_.answer->token_hash;
      peer->trust_epoch = trust_epoch;
      peer->identity_generation = sec_.authorization_generation;
      peer->peer_identity_epoch = answer_claims.identity_epoch;
      // The ready token repeats the hello's claims, but takes the desktop's role and epoch and
      // names the hello's hash, which closes the chain of offer, answer, hello and ready.
      Claims ready = hello_token.claims;
      ready.role = TokenRole::Ready;
      ready.identity_epoch = sec_.local.identity_epoch;
      ready.previous_hash = hello_token.token_hash;
      VX_TRY_ASSIGN(ready_token, mobile_trust::sign_pairing_token(ready, sec_.local.key_pair));
    }
    {
      // The credential lock was released at the end of the block above, so the two locks are not
      // held together here. A record already marked authenticated is refused, not overwritten.
      mobile_runtime::PeerAuthentication& slot = *run_.session.peer;
      std::lock_guard lk(slot.mu);
      if (slot.authenticated) return err("MOBILE_AUTH_BINDING_FAILED|duplicate authentication");
      slot.authenticated = true;
      slot.binding = mobile_runtime::peer_binding_of(answered);
      slot.trust_generation = sec_.authorization_generation;
      slot.record = peer;
    }
    // No lock is held any more, so the authorization is checked once again before the phone is
    // told that the session is ready.
    VX_TRY(recheck_authorization(acc_, run_.grant, run_.session, still_trusted()));
    VX_TRY(require_authenticated_peer(acc_, *run_.session.peer));
    nlohmann::json ready_msg = {{"type", "ready_v2"},
                                {"auth", ready_token},
                                {"session_id", run_.session.id},
                                {"download", true},
                                {"text", true},
                                {"max_download_bytes", records::kMobileDownloadMaxBytes},
                                {"display_profile_version", 1}};
    return send_to_authenticated_peer(acc_, *run_.session.peer, pc, *ch_, ready_msg, relay(), clock_);
  }

  PeerTrustCheck still_trusted() { return trust_store_check(acc_); }

  // Hands out a shared pointer taken under the lock, so the caller can go on using the record
  // after the lock is released. The result is null before authentication.
  std::shared_ptr<const mobile_trust::AuthenticatedPeer> binding() {
    std::lock_guard lk(run_.session.peer->mu);
    return run_.session.peer->authenticated ? run_.session.peer->record : nullptr;
  }

  SessionContext context() const { return session_context(run_); }

  // Refusals take the plain send path instead of the one that needs the peer record; they carry
  // nothing but a type, the request's own id and a code.
  support::Status refuse(const nlohmann::json& message) {
    return send_message(*run_.pc, *ch_, message, relay(), clock_);
  }
  support::Status request_error(const std::string& request_id, const std::string& code) {
    return refuse({{"type", "error"}, {"request_id", request_id}, {"code", code}});
  }

  // ---- the request loop ----

  support::Status serve() {
    for (;;) {
      // The flag behind finished() is set by the download's thread after its work has returned, so
      // the record is dropped only when the task is done with it.
      if (slot_.record && slot_.finished && slot_.finished()) {
        cancel_control(*slot_.record->control);
        slot_.record.reset();
        slot_.finished = nullptr;
      }
      if (stopped()) return err(kStopped);
      if (authorization_changed()) return err("MOBILE_AUTHORIZATION_CHANGED|authorization changed");
      if (worker_) {
        WorkerResult out;
        auto st = worker_->try_recv(out);
        // Empty means the worker is still running. With any other status the place is freed before
        // the answer is handled, and a status other than Ok brings no result and ends the session.
        if (st != support::oneshot::Status::Empty) {
          worker_.reset();
          if (st != support::oneshot::Status::Ok) return err("SEARCH_QUERY_FAILED|worker failed");
          VX_TRY(answer_worker(std::move(out)));
          // Starts the turn again so that stop and the authorization are checked before another
          // frame is taken.
          continue;
        }
      }
      // While a worker runs, the wait for a frame shrinks from 20 ms to 5 ms, so a finished answer
      // is picked up sooner. No frame within the slice is not an error.
      VX_TRY_ASSIGN(auto frame, detail::poll_frame(*ch_, worker_ ? std::chrono::milliseconds(5) : kLoopSlice));
      if (!frame) continue;
      VX_TRY_ASSIGN(auto message, mobile_runtime::accept_frame(frame->text, frame->data));
      // Overload resolution picks the handler, so a new message type needs a handle() of its own.
      // The status it returns decides whether the loop continues.
      VX_TRY(std::visit([this](auto& m) { return handle(m); }, message));
    }
  }

  support::Status answer_worker(WorkerResult out) {
    nlohmann::json answer;
    if (!out.answer) {
      answer = {{"type", "error"}, {"request_id", out.request_id}, {"code", public_session_code(out.answer.error())}};
    } else if (auto* found = std::get_if<mobile_search::SearchResponse>(&*out.answer)) {
      const auto now = clock_.now();
      // References are registered here and not in the worker because the tables belong to this
      // thread. It must happen before the response is written, since each download_ref is set in
      // the item being serialized; the phone later sends it back, or the result id for text.
      for (auto& r : found->items) {
        if (r.download) r.item.download_ref = mobile_download::register_download_ref(download_refs_, now, *r.download);
        if (r.text) mobile_text::register_text_ref(text_refs_, r.item.result_id, std::move(r.text), now);
      }
      answer = {{"type", "results"}, {"data", nlohmann::json::parse(mobile_search::write_search_response(*found))}};
    } else {
      answer = nlohmann::json::parse(records::write_text_page_message(std::get<records::TextReadPage>(*out.answer)));
    }
    std::string text;
    // dump() throws when a string is not valid UTF-8; caught here, it becomes an error that ends
    // the session instead of an exception leaving the loop.
    try {
      text = answer.dump();
    } catch (const nlohmann::json::exception& e) {
      return err(e.what());
    }
    // The text serves only to measure the answer. One that is too large is replaced by a short
    // error for the same request, so the session survives it.
    if (text.size() > kMaxSentBytes)
      answer = {{"type", "error"}, {"request_id", out.request_id}, {"code", "MOBILE_RESULT_TOO_LARGE"}};
    // This can wait through an interruption, and trust may be withdrawn meanwhile. The peer is
    // therefore verified after the wait, right before sending.
    VX_TRY(await_connection_recovery(connection_, &run_.stop));
    auto peer = binding();
    if (!peer) return err(kNotAuthenticated);
    VX_TRY(mobile_trust::verify_peer_still_trusted(acc_, *peer, run_.grant));
    return send_to_authenticated_peer(acc_, *run_.session.peer, *run_.pc, *ch_, answer, relay(), clock_);
  }

  // Busy unless no worker runs here and the process has a permit free.
  std::optional<PermitGate::Permit> take_permit() {
    if (worker_) return std::nullopt;
    return phone_request_gate().try_acquire();
  }

  template <class F>
  support::Status start_worker(F f) {
    VX_TRY_ASSIGN(auto rx, spawn_task("phone-worker", std::move(f)));
    worker_ = std::move(rx);
    return {};
  }

  support::Status handle(mobile_runtime::Search& m) {
    if (!connection_.peek().usable()) return request_error(m.request_id, "MOBILE_CONNECTION_INTERRUPTED");
    // The permit moves on into the worker instead of staying with the session, so a worker that
    // outlives its session still holds it.
    auto permit = take_permit();
    if (!permit) return request_error(m.request_id, "MOBILE_SEARCH_BUSY");
    // Everything is captured by value because the thread may outlive the session. The lambda is
    // mutable so that its captures can be moved into the work, which is called once.
    return start_worker(
        [work = env_.work.search, ctx = context(), grant = run_.grant, m, p = std::move(*permit)]() mutable {
          return work(ctx, std::move(grant), std::move(m), std::move(p));
        });
  }

  support::Status handle(mobile_runtime::ReadText& m) {
    if (!connection_.peek().usable()) return request_error(m.request_id, "MOBILE_CONNECTION_INTERRUPTED");
    // Resolved before a permit is taken, so a reference that cannot be resolved does not occupy
    // one.
    auto source = mobile_text::resolve_text_ref(text_refs_, m.result_id, clock_.now());
    if (!source) return request_error(m.request_id, public_session_code(source.error()));
    auto permit = take_permit();
    if (!permit) return request_error(m.request_id, "MOBILE_SEARCH_BUSY");
    return start_worker([work = env_.work.text, ctx = context(), grant = run_.grant, src = std::move(*source), m,
                         p = std::move(*permit)]() mutable {
      return work(ctx, std::move(grant), std::move(src), std::move(m), std::move(p));
    });
  }

  support::Status handle(mobile_runtime::DisplayProfile& m) {
    if (m.request_id.empty() || m.request_id.size() > 64)
      return err("MOBILE_PROTOCOL_INVALID|invalid profile request");
    VX_TRY(recheck_authorization(acc_, run_.grant, run_.session, still_trusted()));
    bool saved = false;
    if (!profile_taken_) {
      // Set before the attempt, so there is one attempt per session: after a failure, later
      // requests are answered with saved false and nothing is retried.
      profile_taken_ = true;
      auto peer = binding();
      if (!peer) return err(kNotAuthenticated);
      // Inside this lambda a failed step leaves only the lambda, so it is logged and answered as
      // not saved instead of ending the session. Leaving it also releases the credential lock
      // before the answer is sent.
      auto st = [&]() -> support::Status {
        std::lock_guard credential(acc_.credential_lock());
        VX_TRY(mobile_access::require_grant(*env_.phone, run_.grant.user_id));
        VX_TRY(mobile_trust::verify_peer_still_trusted(acc_, *peer, run_.grant));
        VX_TRY_ASSIGN(auto conn, database::get_connection());
        VX_TRY(mobile_trust::record_browser_profile(conn.get(), peer->context, m.fingerprint, m.display_name,
                                                    peer->peer_public_key, peer->peer_identity_epoch,
                                                    clock_.unix_time_secs()));
        return mobile_access::emit_browser_profile_changed(*env_.phone);
      }();
      if (st) {
        saved = true;
      } else {
        VX_WARN(kSessionLog, "mobile browser display profile: {}", st.error());
      }
    }
    nlohmann::json answer = {{"type", "display_profile_result"}, {"request_id", m.request_id}, {"saved", saved}};
    return send_to_authenticated_peer(acc_, *run_.session.peer, *run_.pc, *ch_, answer, relay(), clock_);
  }

  support::Status handle(mobile_runtime::Download& m) {
    // A malformed request ends the session, while the refusals below are sent to the phone and
    // leave it running.
    if (!valid_transfer_id(m.transfer_id) || m.download_ref.size() > 64)
      return err("MOBILE_PROTOCOL_INVALID|invalid download request");
    auto refuse_download = [&](const std::string& code) {
      return refuse({{"type", "download_error"}, {"transfer_id", m.transfer_id}, {"code", code}});
    };
    if (!connection_.peek().usable()) return refuse_download("MOBILE_CONNECTION_INTERRUPTED");
    // The download may have finished since the loop last cleared the slot, so its control is
    // cancelled before start_download looks at the slot.
    if (slot_.record && slot_.finished && slot_.finished()) cancel_control(*slot_.record->control);
    const auto now = clock_.now();
    auto admitted = start_download<ActiveDownload>(slot_, [&]() -> support::Result<std::optional<ActiveDownload>> {
      VX_TRY_ASSIGN(auto source, mobile_download::resolve_download_ref(download_refs_, m.download_ref, now));
      return std::optional<ActiveDownload>(ActiveDownload{std::move(source), {}, nullptr});
    });
    if (!admitted) return refuse_download(admitted.error());
    auto control = std::make_shared<support::Watch<DownloadControl>>(DownloadControl{});
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The job gets a copy of the source and takes over the permit; the control is shared with the
    // record that stays in the slot.
    DownloadTask job{run_.pc,
                     ch_,
                     run_.grant,
                     context(),
                     env_.files,
                     m.transfer_id,
                     AdmittedDownload<mobile_download::DownloadSource>{admitted->record.source, std::move(admitted->permit)},
                     control,
                     kDownloadTimeLimit,
                     run_.authorization_generation,
                     run_.state.subscribe()};
    auto started = support::thread::spawn_detached(
        "phone-download", [work = env_.work.download, job = std::make_shared<DownloadTask>(std::move(job)), done] {
          work(std::move(*job));
          // Stored last, so finished() cannot report true while the work is still using the job.
          done->store(true);
        });
    if (!started) return started;
    // The control is set before the record goes into the slot. The destructor, the loop and
    // control_for rely on this when they dereference it without a null test.
    admitted->record.transfer_id = m.transfer_id;
    admitted->record.control = control;
    slot_.record = std::move(admitted->record);
    slot_.finished = [done] { return done->load(); };
    return {};
  }

  // Returns null when the id is not that of the download in the slot, so late messages about an
  // earlier transfer are ignored without a reply.
  support::Watch<DownloadControl>* control_for(const std::string& transfer_id) {
    if (!slot_.record || slot_.record->transfer_id != transfer_id) return nullptr;
    return slot_.record->control.get();
  }

  support::Status handle(mobile_runtime::DownloadReady& m) {
    if (auto* c = control_for(m.transfer_id))
      c->modify([](DownloadControl& v) {
        // Only an offered download can become ready; a repeated or early message leaves the state
        // alone.
        if (v.state != DownloadControl::State::Offered) return false;
        v.state = DownloadControl::State::Ready;
        return true;
      });
    return {};
  }
  support::Status handle(mobile_runtime::DownloadCancel& m) {
    if (auto* c = control_for(m.transfer_id)) cancel_control(*c);
    return {};
  }
  support::Status handle(mobile_runtime::DownloadComplete& m) {
    if (auto* c = control_for(m.transfer_id))
      c->modify([&](DownloadControl& v) {
        // Completion counts only after Ready. The phone's hash is stored in the same modification
        // as the state, so it arrives together with Completed.
        if (v.state != DownloadControl::State::Ready) return false;
        v.state = DownloadControl::State::Completed;
        v.sha256 = m.sha256;
        return true;
      });
    return {};
  }
  support::Status handle(mobile_runtime::Hello&) { return err("MOBILE_PROTOCOL_UNSUPPORTED|already authenticated"); }
  support::Status handle(mobile_runtime::HelloV2&) { return err("MOBILE_PROTOCOL_UNSUPPORTED|already authenticated"); }

  // The order of these members matters: they are initialized as declared, and acc_ and clock_ are
  // taken from env_, which is taken from run_.
  SessionRun& run_;
  SessionEnvironment& env_;
  auth::Account& acc_;
  support::Clock& clock_;
  SessionSecurity& sec_;
  ConnectionStateReceiver connection_;
  std::shared_ptr<rtc::DataChannel> ch_;
  std::optional<support::oneshot::Receiver<WorkerResult>> worker_;
  DownloadSlot<ActiveDownload> slot_;
  mobile_download::DownloadRefs download_refs_;
  mobile_text::TextRefs text_refs_;
  bool profile_taken_ = false;
};

}  // namespace

SessionContext session_context(const SessionRun& run) {
  const SessionEnvironment& env = *run.env;
  return SessionContext{env.phone->account_ptr(), run.session, trust_store_check(env.phone->account()), env.backends,
                        env.runtime, env.clock};
}

// The temporary session object is destroyed after run() has produced its result, and its
// destructor then cancels a download that is still going.
support::Status run_phone_session(SessionRun& run) { return PhoneSession(run).run(); }

}  // namespace tessaro_lib::mobile_session
