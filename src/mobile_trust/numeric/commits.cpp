/*
 * Keeps the stored side of a numeric pairing: a single budget row that limits attempts, the
 * trusted peer and commit rows written together, and the signed reply to a recovery question.
 * start_batch refills the budget and opens a window, claim_attempt takes one attempt from it, and
 * release_attempt frees the active slot without giving the attempt back. commit_step seals and
 * frames message 10 before commit_pairing stores it, so the stored receipt is the same text that
 * is returned. answer_recovery later looks for that row and signs what it found. The functions
 * that take NumericPairingState expect its mutex to be held already.
 */
#include "mobile_trust/numeric/commits.h"

#include <limits>

#include "auth/account.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::mobile_trust::numeric {

namespace sql = support::sqlite;

namespace {

// Binds raw key bytes as a BLOB. SQLite does not treat a TEXT and a BLOB value as equal, so the
// public_key comparisons in the queries below depend on this conversion.
sql::Blob blob_of(std::string_view s) { return sql::Blob(s.begin(), s.end()); }

// A storage step's failure, logged once; the guard rolls the transaction back.
template <class T>
support::Status storage(const support::Result<T>& r) {
  // The success value, such as the row count of an execute, is dropped here. Callers that depend
  // on how many rows changed test the result themselves, as claim_attempt and commit_pairing do.
  if (!r) return trust_storage_error(r.error());
  return {};
}

// A COMMIT that fails, for instance because the database is busy, can leave the SQLite transaction
// open. It is rolled back here so that the connection does not go back into use with half a change
// pending.
support::Status commit_or_fail(sql::Transaction& tx, sql::Connection& conn) {
  if (auto st = tx.commit(); !st) {
    sql::Transaction::rollback_open(conn);
    return trust_storage_error(st.error());
  }
  return {};
}

}  // namespace

support::Status start_batch(NumericServices& s, NumericPairingState& st, sql::Connection& conn, const NumericContext& ctx) {
  // Read before any other work and stored in the batch at the end. If the generation moves while
  // this function runs, the new batch carries the older number and check_pairing_current refuses
  // it.
  const auto generation = s.account.identity_generation();
  // Refuses only while a pairing is pending under a batch that is unexpired and of the same
  // generation. Without a pending pairing, a live batch may be started again, which gives it a new
  // window and a full budget.
  if (st.pending && st.batch && s.clock.now() < st.batch->deadline && st.batch->identity_generation == generation)
    return support::err("MOBILE_PAIRING_PENDING|cancel the current operation");
  VX_TRY(load_or_create_identity(conn, s.account.protector(), ctx, true, s.rng));
  auto window_id = random_nonce(s.rng);
  if (!window_id) return trust_storage_error(window_id.error());
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  if (!tx) return trust_storage_error(tx.error());
  VX_TRY_ASSIGN(auto owner, validate_identity_origin(ctx));
  // A new window id cuts off the earlier window: claims and releases match on batch, so a late
  // release for the old id changes no row and cannot free a slot taken in the new one.
  VX_TRY(storage(conn.execute(
      "UPDATE mobile_numeric_budget SET batch=?1,owner=?2,remaining=3,active_op=NULL WHERE singleton=1",
      {*window_id, owner})));
  VX_TRY(commit_or_fail(*tx, conn));
  // Memory follows the database. If anything above fails, the earlier batch and pending pairing
  // are still in place.
  st.pending.reset();
  st.batch = NumericBatch{ctx, *window_id, s.clock.now() + std::chrono::seconds(kTtlSeconds), generation};
  return {};
}

// Hands back a copy of the batch. The deadline is exclusive, so a call at exactly that instant
// counts as expired, and a changed context or generation gives the same text as an expired window.
support::Result<NumericBatch> check_pairing_current(NumericServices& s, NumericPairingState& st, const NumericContext& ctx) {
  if (!st.batch || !(s.clock.now() < st.batch->deadline) ||
      st.batch->identity_generation != s.account.identity_generation() || !(st.batch->context == ctx))
    return support::err(std::string(kExpired));
  return *st.batch;
}

// Compares the stored identity with the one the caller holds and takes the attempt in the same
// immediate transaction, so no other writer can change the identity row between the two. Any
// return before the commit leaves the budget as it was.
support::Result<std::int64_t> claim_attempt(sql::Connection& conn, const LocalIdentity& identity,
                                            const std::string& window_id, const std::string& pairing_session_id) {
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  if (!tx) return trust_storage_error(tx.error());
  VX_TRY_ASSIGN(auto owner, validate_identity_origin(identity.context));
  struct Row {
    std::vector<std::uint8_t> public_key;
    std::uint32_t identity_epoch;
    std::int64_t trust_epoch;
  };
  auto row = sql::connection_query_row<Row>(
      conn, "SELECT public_key,identity_epoch,trust_epoch FROM mobile_identities_v2 WHERE owner=?1", {owner},
      [](sql::Statement& q) -> sql::SqlResult<Row> {
        VX_TRY_ASSIGN(auto pk, read_blob(q, 0));
        VX_TRY_ASSIGN(auto ie, read_u32(q, 1));
        VX_TRY_ASSIGN(auto te, q.get_i64(2));
        return Row{std::move(pk), ie, te};
      });
  if (!row) return trust_storage_error(row.error().empty() ? "identity row missing" : row.error());
  if (std::string(row->public_key.begin(), row->public_key.end()) != identity.public_key() ||
      row->identity_epoch != identity.identity_epoch)
    return mismatch();
  // The conditions and the change are one statement. With remaining=3 and a free slot, the first
  // claim leaves 2 and fills active_op; a second claim before the release changes 0 rows and gets
  // kBudgetSpent although two attempts are left.
  auto changed = conn.execute(
      "UPDATE mobile_numeric_budget SET remaining=remaining-1,active_op=?1 WHERE singleton=1 AND batch=?2 AND owner=?3 "
      "AND remaining>0 AND active_op IS NULL",
      {pairing_session_id, window_id, owner});
  if (!changed) return trust_storage_error(changed.error());
  if (*changed != 1) return support::err(std::string(kBudgetSpent));
  VX_TRY(commit_or_fail(*tx, conn));
  // Read in the same transaction as the claim. An authorization carrying this value stops matching
  // in authorization_still_bound as soon as the stored trust_epoch differs.
  return row->trust_epoch;
}

// Frees the slot but leaves remaining alone, so an abandoned pairing still costs its attempt. When
// the window has been replaced no row matches, and the call still succeeds.
support::Status release_attempt(sql::Connection& conn, const std::string& window_id) {
  return storage(conn.execute("UPDATE mobile_numeric_budget SET active_op=NULL WHERE singleton=1 AND batch=?1", {window_id}));
}

// Drops the pairing but keeps the batch, so what is left of the budget can be claimed in the same
// window.
support::Status abandon_pending(NumericPairingState& st, sql::Connection& conn) {
  st.pending.reset();
  if (st.batch) return release_attempt(conn, st.batch->window_id);
  return {};
}

support::Status end_batch(NumericPairingState& st, sql::Connection& conn) {
  st.pending.reset();
  // The window id is still needed after the state is cleared, so the batch is moved to a local
  // first. The state is empty afterwards even when the database write fails.
  auto batch = std::move(st.batch);
  // A moved-from optional still counts as holding a value; only the reset makes it empty.
  st.batch.reset();
  if (batch) return release_attempt(conn, batch->window_id);
  return {};
}

support::Result<std::uint8_t> remaining_budget(sql::Connection& conn) {
  auto n = sql::query_i64(conn, "SELECT remaining FROM mobile_numeric_budget WHERE singleton=1");
  if (!n) return trust_storage_error(n.error().empty() ? "budget row missing" : n.error());
  // Has to come before the narrowing cast, which would turn 256 into 0 and -1 into 255.
  if (*n < 0 || *n > 255) return trust_storage_error("budget out of range");
  return static_cast<std::uint8_t>(*n);
}

// One query tests identity and budget together, so both are seen at the same moment. A new window,
// a freed or reassigned slot, another key or a changed epoch makes the join empty, and the result
// is a mismatch.
support::Status authorization_still_bound(sql::Connection& conn, const NumericAuthorization& a) {
  VX_TRY_ASSIGN(auto owner, validate_identity_origin(a.context));
  auto bound = sql::query_bool(
      conn,
      "SELECT EXISTS(SELECT 1 FROM mobile_identities_v2 i JOIN mobile_numeric_budget b ON b.owner=i.owner WHERE "
      "i.owner=?1 AND i.public_key=?2 AND i.identity_epoch=?3 AND i.trust_epoch=?4 AND b.batch=?5 AND b.active_op=?6)",
      {owner, blob_of(a.desktop_public_key), static_cast<std::int64_t>(a.identity_epoch), a.trust_epoch, a.window_id,
       a.pairing_session_id});
  if (!bound) return trust_storage_error(bound.error());
  if (!*bound) return mismatch();
  return {};
}

support::Status check_pairing_fresh(NumericServices& s, const PendingPairing& p, sql::Connection& conn) {
  // Expiry is tested first, so a pairing that is both late and under an old generation reports the
  // expiry. The database is asked last.
  if (!(s.clock.now() < p.deadline)) return support::err(std::string(kExpired));
  if (s.account.identity_generation() != p.authorization.identity_generation) return mismatch();
  return authorization_still_bound(conn, p.authorization);
}

// Writes the peer and its commit row in one transaction, so neither can exist without the other.
// The identity-change lock is taken before the transaction begins and, since locals are destroyed
// in reverse order, is released after the transaction has ended.
support::Status commit_pairing(NumericServices& s, sql::Connection& conn, const StepPrepared& prepared,
                               const std::string& commit_id, const std::string& receipt) {
  const PendingPairing& p = prepared.pairing;
  const NumericAuthorization& a = p.authorization;
  // No advance of the generation may fall between this check and the write.
  std::lock_guard change(s.account.identity_change_lock());
  if (s.account.identity_generation() != a.identity_generation)
    return support::err("MOBILE_AUTHORIZATION_CHANGED|numeric approval expired");
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  if (!tx) return trust_storage_error(tx.error());
  // Looked at after BEGIN IMMEDIATE because that call may have waited for another writer.
  if (!(s.clock.now() < p.deadline)) return support::err(std::string(kExpired));
  VX_TRY(authorization_still_bound(conn, a));
  VX_TRY_ASSIGN(auto owner, validate_identity_origin(a.context));
  const std::string viewer_key_id = crypto::sha256_base64url(p.viewer_public_key);
  // Pairing the same key at the same epoch again rewrites public_key with its own value: one row
  // counts as changed, while display_name and approved_at stay. If the stored epoch is 1 and the
  // new one 2, the WHERE fails, 0 rows change and the check below refuses the pairing.
  auto peer = conn.execute(
      "INSERT INTO mobile_trusted_peers_v2(owner,key_id,public_key,display_name,identity_epoch,approved_at,"
      "last_authenticated_at) VALUES(?1,?2,?3,'',?4,?5,NULL) ON CONFLICT(owner,key_id) DO UPDATE SET "
      "public_key=excluded.public_key WHERE mobile_trusted_peers_v2.public_key=excluded.public_key AND "
      "mobile_trusted_peers_v2.identity_epoch=excluded.identity_epoch",
      {owner, viewer_key_id, blob_of(p.viewer_public_key), static_cast<std::int64_t>(p.viewer_epoch),
       s.clock.unix_time_secs()});
  if (!peer) return trust_storage_error(peer.error());
  if (*peer != 1) return mismatch();
  // Stores each value that find_recoverable_commit later demands back, with the finished frame as
  // the receipt.
  VX_TRY(storage(conn.execute(
      "INSERT INTO mobile_numeric_commits(owner,operation,viewer_key_id,viewer_epoch,desktop_key_id,desktop_epoch,"
      "binding,tc,commit_id,receipt) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
      {owner, a.pairing_session_id, viewer_key_id, static_cast<std::int64_t>(p.viewer_epoch),
       crypto::sha256_base64url(a.desktop_public_key), static_cast<std::int64_t>(a.identity_epoch), prepared.binding,
       prepared.tc, commit_id, receipt})));
  // The last point at which lateness can still undo both inserts: returning here leaves the
  // transaction uncommitted.
  if (!(s.clock.now() < p.deadline)) return support::err(std::string(kExpired));
  return commit_or_fail(*tx, conn);
}

// Finds a receipt only when the request repeats the stored facts and the peer and desktop rows
// still hold the same keys and epochs. A peer that was removed since then gives the same empty
// result as a pairing that was not committed.
support::Result<std::optional<Json>> find_recoverable_commit(sql::Connection& conn, const NumericContext& ctx,
                                                            const Json& request) {
  VX_TRY_ASSIGN(auto owner, validate_identity_origin(ctx));
  if (!request.is_object()) return mismatch();
  // A lookup with [] on a const Json needs the key to exist. An absent member becomes a null here,
  // which the decoders below refuse, and it is static because a reference to it is returned.
  const auto member = [&](const char* k) -> const Json& {
    static const Json none;
    auto it = request.find(k);
    return it == request.end() ? none : *it;
  };
  VX_TRY_ASSIGN(auto operation, expect_string(member("pairing_session_id")));
  VX_TRY_ASSIGN(auto viewer_key, decode_fixed_base64url(member("viewer_public_key"), 65));
  VX_TRY_ASSIGN(auto viewer_epoch, read_epoch(member("viewer_epoch")));
  VX_TRY_ASSIGN(auto desktop_key, decode_fixed_base64url(member("desktop_public_key"), 65));
  VX_TRY_ASSIGN(auto desktop_epoch, read_epoch(member("desktop_epoch")));
  VX_TRY_ASSIGN(auto binding, expect_string(member("binding")));
  VX_TRY_ASSIGN(auto tc, expect_string(member("tc")));
  auto receipt = sql::query_text(
      conn,
      "SELECT c.receipt FROM mobile_numeric_commits c JOIN mobile_trusted_peers_v2 t ON t.owner=c.owner AND "
      "t.key_id=c.viewer_key_id JOIN mobile_identities_v2 i ON i.owner=c.owner WHERE c.owner=?1 AND c.operation=?2 "
      "AND c.viewer_key_id=?3 AND c.viewer_epoch=?4 AND t.identity_epoch=c.viewer_epoch AND t.public_key=?5 AND "
      "c.desktop_key_id=?6 AND c.desktop_epoch=?7 AND i.public_key=?8 AND i.identity_epoch=c.desktop_epoch AND "
      "c.binding=?9 AND c.tc=?10",
      {owner, operation, crypto::sha256_base64url(viewer_key), static_cast<std::int64_t>(viewer_epoch),
       blob_of(viewer_key), crypto::sha256_base64url(desktop_key), static_cast<std::int64_t>(desktop_epoch),
       blob_of(desktop_key), binding, tc});
  if (!receipt) {
    // No row is a valid answer and becomes NO_RECOVERABLE_COMMIT. Other errors are kept apart, so
    // that a storage failure is not signed as a statement that nothing was committed.
    if (receipt.error_info().is_no_rows()) return std::optional<Json>();
    return trust_storage_error(receipt.error());
  }
  VX_TRY_ASSIGN(auto message, decode_frame(*receipt));
  return std::optional<Json>(std::move(message));
}

// Takes the prepared pairing by value and moves it into the result. If a step fails, the pairing
// goes away with the parameter, and the caller gets only the error.
support::Result<Committed> commit_step(NumericServices& s, StepPrepared prepared, sql::Connection& conn) {
  auto commit_id = random_nonce(s.rng);
  if (!commit_id) return trust_storage_error(text_of(IdentityProofError::Randomness));
  PendingPairing& p = prepared.pairing;
  VX_TRY_ASSIGN(auto rid, pairing_request_id(p.transcript));
  Json payload = {{"h0", p.h0}, {"prepared", prepared.tc}, {"commit_id", *commit_id}, {"status", "committed"}};
  Json m10 = build_desktop_message(10, rid, p.authorization.pairing_session_id, std::move(payload));
  VX_TRY(seal_message(m10, p.identity, crypto::view(p.desktop_to_viewer_key)));
  VX_TRY_ASSIGN(auto frame, encode_frame(m10));
  // The frame has to exist before this write because its text is the receipt. The transcript grows
  // only after the commit succeeded, which puts message 10 at index 9, where the final
  // acknowledgement looks for it.
  VX_TRY(commit_pairing(s, conn, prepared, *commit_id, frame));
  p.transcript.push_back(std::move(m10));
  return Committed{std::move(p), std::move(frame)};
}

// Checks the form, then the desktop identity, then the viewer's signature, and only then searches
// for the commit. Both outcomes, found and not found, are signed with the desktop key.
support::Result<RecoveryOutcome> answer_recovery(NumericServices& s, sql::Connection& conn, const NumericContext& ctx,
                                                 std::string_view request_frame) {
  VX_TRY_ASSIGN(auto v, decode_canonical(request_frame));
  // The exact key sets are established before any [] lookup on them, because those lookups assume
  // an object with the member present.
  VX_TRY(require_exact_keys(v, {"request", "sig"}));
  const Json& r = v["request"];
  VX_TRY(require_exact_keys(r, {"domain", "account_id", "computer_id", "server_origin", "desktop_public_key",
                                "desktop_epoch", "pairing_session_id", "tc", "binding", "challenge", "viewer_public_key",
                                "viewer_epoch"}));
  VX_TRY_ASSIGN(auto identity, load_or_create_identity(conn, s.account.protector(), ctx, false, s.rng));
  if (r["domain"] != "vornix-nc1-recovery" || r["account_id"] != ctx.user_id || r["computer_id"] != ctx.desktop_device_id ||
      r["server_origin"] != ctx.server_origin)
    return mismatch();
  VX_TRY_ASSIGN(auto desktop_key, decode_fixed_base64url(r["desktop_public_key"], 65));
  if (desktop_key != identity.public_key()) return mismatch();
  VX_TRY_ASSIGN(auto desktop_epoch, read_epoch(r["desktop_epoch"]));
  if (desktop_epoch != identity.identity_epoch) return mismatch();
  // Only the form is tested here. The decoded bytes are dropped, and the search compares the
  // original text.
  for (const char* k : {"pairing_session_id", "tc", "binding", "challenge"}) VX_TRY(decode_fixed_base64url(r[k], 32));
  VX_TRY_ASSIGN(auto viewer_key, decode_fixed_base64url(r["viewer_public_key"], 65));
  auto viewer = crypto::EcKey::from_public_point(viewer_key);
  if (!viewer) return mismatch();
  VX_TRY_ASSIGN(auto viewer_epoch, read_epoch(r["viewer_epoch"]));
  VX_TRY_ASSIGN(auto sig, decode_fixed_base64url(v["sig"], 64));
  // The key comes from the request itself, so this proves only that the sender holds it. Whether
  // that key was ever paired is decided by the search that follows.
  if (!viewer->verify(canonical_bytes(r), sig)) return mismatch();
  VX_TRY_ASSIGN(auto receipt, find_recoverable_commit(conn, ctx, r));
  RecoveryOutcome out;
  // The whole request, with its challenge, is repeated inside the signed part, which ties this
  // answer to this one question.
  Json core = {{"domain", "vornix-nc1-recovery-result"},
               {"request", r},
               {"status", receipt ? "COMMITTED" : "NO_RECOVERABLE_COMMIT"},
               {"receipt", receipt ? *receipt : Json(nullptr)}};
  // viewer_key is the decoded 65-byte form, which is also what pairing_matches compares, so a
  // caller can find the pairing that the other side has given up.
  if (!receipt)
    out.abandoned = RecoveryOutcome::Abandoned{r["pairing_session_id"].get<std::string>(), viewer_key, viewer_epoch};
  auto signature = identity.key_pair.sign(canonical_bytes(core));
  if (!signature) return trust_storage_error(text_of(IdentityProofError::Randomness));
  out.response = support::text::encode_base64url(
      canonical_bytes(Json{{"core", std::move(core)}, {"sig", support::text::encode_base64url(*signature)}}));
  return out;
}

}  // namespace tessaro_lib::mobile_trust::numeric
