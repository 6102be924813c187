// The durable side of numeric pairing: the attempt budget of an approval batch (three attempts in
// 300 seconds, one at a time), the commit that adds the trusted peer with its signed receipt, and
// the signed answer to a phone that asks whether its pairing took effect.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "mobile_trust/numeric/protocol.h"

namespace tessaro_lib::auth {
class Account;
}

namespace tessaro_lib::mobile_trust::numeric {

inline constexpr std::string_view kBudgetSpent = "MOBILE_PAIRING_BUDGET|no available local pairing attempt";

struct NumericBatch {
  NumericContext context;
  std::string window_id;
  support::Clock::Instant deadline{};
  std::uint64_t identity_generation = 0;
};

// The batch and the one pending pairing; callers hold `mu` around every operation.
struct NumericPairingState {
  std::mutex mu;
  std::optional<NumericBatch> batch;
  std::optional<PendingPairing> pending;
};

// Everything the numeric operations are handed: the account (generation, protector), the clock
// and the random source.
struct NumericServices {
  auth::Account& account;
  support::Clock& clock;
  crypto::RandomSource& rng;
};

support::Status start_batch(NumericServices& s, NumericPairingState& st, support::sqlite::Connection& conn,
                            const NumericContext& ctx);
support::Result<NumericBatch> check_pairing_current(NumericServices& s, NumericPairingState& st, const NumericContext& ctx);
// The identity's trust_epoch once an attempt of `window_id` is claimed.
support::Result<std::int64_t> claim_attempt(support::sqlite::Connection& conn, const LocalIdentity& identity,
                                            const std::string& window_id, const std::string& pairing_session_id);
support::Status release_attempt(support::sqlite::Connection& conn, const std::string& window_id);
support::Status abandon_pending(NumericPairingState& st, support::sqlite::Connection& conn);
support::Status end_batch(NumericPairingState& st, support::sqlite::Connection& conn);
support::Result<std::uint8_t> remaining_budget(support::sqlite::Connection& conn);

support::Status authorization_still_bound(support::sqlite::Connection& conn, const NumericAuthorization& a);
// Before every step: not expired, the generation unchanged, the authorization still stored.
support::Status check_pairing_fresh(NumericServices& s, const PendingPairing& p, support::sqlite::Connection& conn);
support::Status commit_pairing(NumericServices& s, support::sqlite::Connection& conn, const StepPrepared& prepared,
                               const std::string& commit_id, const std::string& receipt);
support::Result<std::optional<Json>> find_recoverable_commit(support::sqlite::Connection& conn, const NumericContext& ctx,
                                                            const Json& request);

// Message 10: a random commit id, sealed, stored with the trusted peer as its receipt.
struct Committed {
  PendingPairing pairing;
  std::string frame;
};
support::Result<Committed> commit_step(NumericServices& s, StepPrepared prepared, support::sqlite::Connection& conn);

struct RecoveryOutcome {
  std::string response;
  struct Abandoned {
    std::string pairing_session_id;
    std::string viewer_public_key;
    std::uint32_t viewer_epoch = 0;
  };
  std::optional<Abandoned> abandoned;
};
support::Result<RecoveryOutcome> answer_recovery(NumericServices& s, support::sqlite::Connection& conn,
                                                 const NumericContext& ctx, std::string_view request_frame);

}  // namespace tessaro_lib::mobile_trust::numeric
