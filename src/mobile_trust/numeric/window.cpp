/*
 * Runs the approval window for pairing a phone by a compared code: it feeds the phone's frames to
 * the single pending pairing, takes the user's decision and reports the state as JSON. A pairing
 * is taken out of the shared state for each later frame and put back only if that step succeeds
 * and continues. A window command takes its locks, compares the decision with a freshly read
 * status, acts, and reads the status again. The last comparison shown is remembered, so that a
 * finished pairing can still be reported.
 */
#include "mobile_trust/numeric/window.h"

#include "auth/account.h"
#include "database/database.h"
#include "mobile_access/grant.h"
#include "support/json.h"

namespace tessaro_lib::mobile_trust::numeric {

namespace sql = support::sqlite;

// Absent optionals are written as null, so the record has the same keys in each state. The
// revision goes out as a string, and require_window_binding later compares it as text.
std::string write_window_status(const NumericWindowStatus& s) {
  namespace json = support::json;
  std::string out = "{\"window_open\":";
  out += s.window_open ? "true" : "false";
  out += ",\"window_id\":";
  if (s.window_id) json::write_string(out, *s.window_id);
  else out += "null";
  out += ",\"authorization_revision\":";
  json::write_string(out, s.authorization_revision);
  out += ",\"remaining_ms\":" + std::to_string(s.remaining_ms);
  out += ",\"remaining\":" + std::to_string(static_cast<unsigned>(s.remaining));
  out += ",\"phase\":";
  json::write_string(out, s.phase);
  out += ",\"operation\":" + (s.operation ? json::write(*s.operation) : std::string("null"));
  out += ",\"result\":" + (s.result ? json::write(*s.result) : std::string("null"));
  out += '}';
  return out;
}

// services_ is built from the members because the parameters have already been moved from. This
// relies on access_ and clock_ being declared before services_ in the class.
NumericPairing::NumericPairing(std::shared_ptr<mobile_access::PhoneAccess> access, std::shared_ptr<support::Clock> clock,
                               crypto::RandomSource& rng)
    : access_(std::move(access)), clock_(std::move(clock)), services_{access_->account(), *clock_, rng} {}

// The generation moves first, which marks requests under way as outdated. The seen list and the
// open transport are kept here; open_batch clears them itself.
void NumericPairing::reset_channels() {
  cancel_.modify([](std::uint64_t& g) {
    ++g;
    return true;
  });
  transport_.handshake.reset();
  transport_.recovery.reset();
  transport_.poll_toggle = false;
}

// A read also maintains memory_, dropping it when the window or context is no longer the one
// remembered. Without a current batch the phase keeps its default "closed" and just the account's
// generation is filled in.
support::Result<NumericWindowStatus> NumericPairing::read_window_state(sql::Connection& conn, const NumericContext& ctx) {
  std::lock_guard memory(memory_mu_);
  NumericWindowStatus s;
  s.authorization_revision = std::to_string(services_.account.identity_generation());
  auto batch = check_pairing_current(services_, state_, ctx);
  if (!batch) {
    memory_.reset();
    return s;
  }
  if (memory_ && (!(memory_->context == ctx) || memory_->window_id != batch->window_id)) memory_.reset();
  s.window_open = true;
  s.window_id = batch->window_id;
  s.authorization_revision = std::to_string(batch->identity_generation);
  // The deadline may pass after the check above, so the difference is clamped before it becomes
  // unsigned: 5 ms too late gives 0, not a huge number.
  const auto left = batch->deadline - services_.clock.now();
  s.remaining_ms = left.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) : 0;
  VX_TRY_ASSIGN(s.remaining, remaining_budget(conn));
  s.phase = "idle";
  if (state_.pending) {
    const PendingPairing& p = *state_.pending;
    VX_TRY(check_pairing_fresh(services_, p, conn));
    // A new pairing that has no comparison yet erases the memory, so an older result is not shown
    // beside it.
    auto view = comparison_view(p);
    if (view) memory_ = WindowMemory{ctx, batch->window_id, p.authorization.pairing_session_id, view->binding};
    else memory_.reset();
    s.operation = records::NumericWindowOperation{p.authorization.pairing_session_id,
                                                  view ? std::optional(view->binding) : std::nullopt,
                                                  view ? std::optional(view->code) : std::nullopt};
    // The phase follows from the transcript's length: 5 is "exchanging", 6 "comparing", 7
    // "waiting_approval", 8 and 9 "approved", 10 "committed_wait_ack". The limit of 9 in
    // apply_recovery_message uses the same scale, so change both together.
    const auto n = p.transcript.size();
    s.phase = n < 6 ? "exchanging" : n == 6 ? "comparing" : n == 7 ? "waiting_approval" : n <= 9 ? "approved" : "committed_wait_ack";
  }
  if (memory_) {
    VX_TRY_ASSIGN(auto owner, validate_identity_origin(ctx));
    auto st = conn.prepare_reused(records::kNumericCommitRowSql);
    if (!st) return trust_storage_error(st.error());
    auto row = records::read_commit_row(**st, {owner, memory_->operation, memory_->binding});
    if (!row) {
      // No row just means that nothing is committed for this comparison yet, which is not an
      // error.
      if (!row.error_info().is_no_rows()) return trust_storage_error(row.error());
    } else {
      // A result is current only while the viewer is trusted and the public key in the row still
      // hashes to the key id recorded with it.
      const bool current =
          row->viewer_trusted &&
          crypto::sha256_base64url(std::string(row->public_key.begin(), row->public_key.end())) == row->desktop_key_id;
      s.result = records::NumericWindowResult{memory_->operation, row->commit_id, current};
      // A pending pairing keeps its own phase and operation. The code is not remembered, hence the
      // nullopt.
      if (!state_.pending) {
        s.phase = "completed";
        s.operation = records::NumericWindowOperation{memory_->operation, memory_->binding, std::nullopt};
      }
    }
  }
  return s;
}

// A message with seq 1 starts a pairing or repeats the answer to a matching start; other messages
// advance the pending one. An empty reply means there is nothing to send back.
support::Result<std::optional<std::string>> apply_handshake_message(NumericPairing& np, sql::Connection& conn,
                                                                    const NumericContext& ctx, std::string_view frame) {
  NumericServices& s = np.services();
  NumericPairingState& st = np.state();
  VX_TRY_ASSIGN(auto batch, check_pairing_current(s, st, ctx));
  VX_TRY_ASSIGN(auto message, decode_frame(frame));
  const Json& seq = message["core"]["seq"];
  // Only an integer counts: the string "1" or the number 1.0 is treated as a later message.
  const bool first = (seq.is_number_unsigned() || seq.is_number_integer()) && seq.get<std::int64_t>() == 1;
  using Reply = std::optional<std::string>;
  // If the release itself fails, its error is returned in place of e.
  const auto release_on_failure = [&](support::Error e) -> support::Result<Reply> {
    VX_TRY(release_attempt(conn, batch.window_id));
    return e;
  };
  if (first) {
    if (st.pending) {
      VX_TRY(check_pairing_fresh(s, *st.pending, conn));
      if (start_matches(*st.pending, message)) {
        // A phone that repeats its start gets the commit frame again, without a second attempt
        // being claimed.
        VX_TRY_ASSIGN(auto again, accept_commit_frame(*st.pending));
        return Reply(std::move(again));
      }
      return support::err("MOBILE_PAIRING_PENDING|active candidate cannot be replaced");
    }
    VX_TRY_ASSIGN(auto viewer, check_start_message(message, ctx));
    VX_TRY_ASSIGN(auto identity, load_or_create_identity(conn, s.account.protector(), ctx, false, s.rng));
    auto psid = random_nonce(s.rng);
    if (!psid) return trust_storage_error(psid.error());
    // A pairing does not outlive its window: with 10 seconds left in the batch, the deadline is 10
    // seconds away even if kTtlSeconds is larger.
    const auto deadline = std::min(s.clock.now() + std::chrono::seconds(kTtlSeconds), batch.deadline);
    // The attempt is claimed after the start message and the identity were accepted, so a
    // malformed start costs none. Failures after this line must go through release_on_failure.
    VX_TRY_ASSIGN(auto trust_epoch, claim_attempt(conn, identity, batch.window_id, *psid));
    NumericAuthorization auth{ctx,         identity.public_key(),     batch.window_id, *psid,
                              trust_epoch, batch.identity_generation, identity.identity_epoch};
    auto pending = begin_pairing(message, std::move(identity), std::move(auth), deadline, viewer.first, viewer.second, s.rng);
    if (!pending) return release_on_failure(std::move(pending).take_error());
    auto reply = accept_commit_frame(*pending);
    if (!reply) return release_on_failure(std::move(reply).take_error());
    st.pending.emplace(std::move(*pending));
    return Reply(std::move(*reply));
  }
  if (!st.pending) return support::err(std::string(kExpired));
  // Taken out before it is stepped, so each error path below leaves nothing pending. A path that
  // continues the pairing must put it back.
  PendingPairing p = std::move(*st.pending);
  st.pending.reset();
  if (auto fresh = check_pairing_fresh(s, p, conn); !fresh) return release_on_failure(std::move(fresh).take_error());
  auto step = step_pairing(std::move(p), message);
  if (!step) return release_on_failure(std::move(step).take_error());
  if (auto* c = std::get_if<StepContinue>(&*step)) {
    st.pending.emplace(std::move(c->pairing));
    return Reply(std::move(c->frame));
  }
  if (auto* prepared = std::get_if<StepPrepared>(&*step)) {
    // The frame is handed out only after commit_step succeeded, so a failed commit is not
    // announced to the phone.
    auto committed = commit_step(s, std::move(*prepared), conn);
    if (!committed) return release_on_failure(std::move(committed).take_error());
    st.pending.emplace(std::move(committed->pairing));
    return Reply(std::move(committed->frame));
  }
  // The remaining outcome ends the pairing without a reply. A failed release is tried once more,
  // and the second error is the one returned.
  if (auto released = release_attempt(conn, batch.window_id); !released) VX_TRY(release_attempt(conn, batch.window_id));
  return Reply();
}

// The pending pairing is dropped only if session, viewer key and viewer epoch all match the
// abandoned one and its transcript has at most 9 entries. From 10 on it is already committed and
// stays.
support::Result<std::optional<std::string>> apply_recovery_message(NumericPairing& np, sql::Connection& conn,
                                                                   const NumericContext& ctx, std::string_view frame) {
  NumericPairingState& st = np.state();
  VX_TRY_ASSIGN(auto outcome, answer_recovery(np.services(), conn, ctx, frame));
  if (outcome.abandoned && st.pending &&
      pairing_matches(*st.pending, ctx, outcome.abandoned->pairing_session_id, outcome.abandoned->viewer_public_key,
                      outcome.abandoned->viewer_epoch) &&
      st.pending->transcript.size() <= 9) {
    st.pending.reset();
    if (st.batch) VX_TRY(release_attempt(conn, st.batch->window_id));
  }
  return std::optional<std::string>(std::move(outcome.response));
}

// Approval works on the pending pairing in place, so unlike a failed phone message, a refused
// decision does not take it out here.
support::Result<std::optional<std::string>> apply_decision(NumericPairing& np, sql::Connection& conn,
                                                           const NumericContext& ctx, std::string_view pairing_session_id,
                                                           std::string_view binding) {
  NumericPairingState& st = np.state();
  VX_TRY(check_pairing_current(np.services(), st, ctx));
  if (!st.pending) return support::err(std::string(kExpired));
  VX_TRY(check_pairing_fresh(np.services(), *st.pending, conn));
  return approve_comparison(*st.pending, pairing_session_id, binding);
}

// start_batch goes first: if it fails, the channels and the cancel generation stay as they were.
support::Status open_batch(NumericPairing& np, sql::Connection& conn, const NumericContext& ctx) {
  VX_TRY(start_batch(np.services(), np.state(), conn, ctx));
  // The phone's next pairing starts from a clean transport.
  np.reset_channels();
  np.transport().seen.clear();
  np.transport().transport.reset();
  return {};
}

// The channels go first, so requests under way are outdated even if end_batch fails.
support::Status close_batch(NumericPairing& np, sql::Connection& conn) {
  np.reset_channels();
  return end_batch(np.state(), conn);
}

support::Status cancel_pending(NumericPairing& np, sql::Connection& conn) {
  np.reset_channels();
  return abandon_pending(np.state(), conn);
}

support::Result<std::optional<std::string>> submit_decision(NumericPairing& np, sql::Connection& conn,
                                                            const NumericContext& ctx, std::string_view operation,
                                                            std::string_view binding) {
  VX_TRY_ASSIGN(auto reply, apply_decision(np, conn, ctx, operation, binding));
  // Message 8 goes out before any further fetch of the handshake channel.
  if (reply && np.transport().handshake) np.transport().handshake->outgoing.push_back(*reply);
  return reply;
}

// The binding is compared as an optional, so a Cancel sent before a comparison exists carries none
// and still matches. A decision made for an earlier window, revision or comparison is refused.
support::Status require_window_binding(const NumericWindowStatus& status, const WindowDecision& d) {
  if (!status.window_open || !status.window_id || *status.window_id != d.window_id ||
      status.authorization_revision != d.authorization_revision || !status.operation ||
      status.operation->id != d.operation || status.operation->binding != d.binding)
    return mismatch();
  return {};
}

// A missing label compares unequal to "main", so it is refused too.
support::Status require_main_webview(const std::optional<std::string>& webview, const std::optional<std::string>& window) {
  if (webview != "main" || window != "main") return mismatch();
  return {};
}

// The lock order is registration, credentials, np.mu(), then memory_mu_ inside read_window_state;
// code that takes several of them must keep it to avoid deadlock. CloseWindow, Cancel and Approve
// need a decision from the caller.
support::Result<std::string> run_window_command(NumericPairing& np, WindowCommand command,
                                                const std::string& expected_user_id,
                                                const std::optional<WindowDecision>& decision) {
  auth::Account& acc = np.services().account;
  std::lock_guard connection(np.access().registration_lock());
  std::lock_guard credentials(acc.credential_lock());
  VX_TRY_ASSIGN(auto ctx, signed_in_context(acc, expected_user_id));
  if (command == WindowCommand::OpenWindow || command == WindowCommand::Approve)
    VX_TRY(mobile_access::require_grant(np.access(), expected_user_id));
  auto pooled = database::get_connection();
  if (!pooled) return trust_storage_error(pooled.error());
  sql::Connection& conn = pooled->get();
  std::lock_guard state(np.mu());
  switch (command) {
    case WindowCommand::Status: break;
    case WindowCommand::OpenWindow:
      // Opening a window that is already open changes nothing, so a repeated command does not
      // discard a pairing in progress.
      if (!check_pairing_current(np.services(), np.state(), ctx)) {
        VX_TRY(ensure_schema(conn));
        VX_TRY(open_batch(np, conn, ctx));
      }
      break;
    case WindowCommand::CloseWindow: {
      // Read under the same lock as the close, so the window cannot change in between. The
      // operation is not compared, since closing applies whatever pairing the window holds.
      VX_TRY_ASSIGN(auto shown, np.read_window_state(conn, ctx));
      if (!shown.window_open || shown.window_id != decision->window_id ||
          shown.authorization_revision != decision->authorization_revision)
        return mismatch();
      VX_TRY(close_batch(np, conn));
      break;
    }
    case WindowCommand::Cancel: {
      VX_TRY_ASSIGN(auto shown, np.read_window_state(conn, ctx));
      VX_TRY(require_window_binding(shown, *decision));
      VX_TRY(cancel_pending(np, conn));
      break;
    }
    case WindowCommand::Approve: {
      VX_TRY_ASSIGN(auto shown, np.read_window_state(conn, ctx));
      VX_TRY(require_window_binding(shown, *decision));
      // A repeated Approve in a later phase just returns the status. After completion the binding
      // check still passes, because read_window_state fills in the remembered operation.
      if (shown.phase == "waiting_approval") {
        if (!decision->binding) return mismatch();
        VX_TRY(submit_decision(np, conn, ctx, decision->operation, *decision->binding));
      } else if (shown.phase != "approved" && shown.phase != "completed" && shown.phase != "committed_wait_ack") {
        return support::err("MOBILE_NUMERIC_CONFIRMATION_REQUIRED|verified phone confirmation required");
      }
      break;
    }
  }
  VX_TRY_ASSIGN(auto status, np.read_window_state(conn, ctx));
  return write_window_status(status);
}

}  // namespace tessaro_lib::mobile_trust::numeric
