// The numeric pairing service of the process: its state, the phone's messages applied to the one
// pending pairing, the approval window's steps and the status record every window command answers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mobile_trust/numeric/commits.h"
#include "records/pairing.h"
#include "support/watch.h"

namespace tessaro_lib::mobile_access {
class PhoneAccess;
}

namespace tessaro_lib::mobile_trust::numeric {

struct NumericWindowStatus {
  bool window_open = false;
  std::optional<std::string> window_id;
  std::string authorization_revision;
  std::uint64_t remaining_ms = 0;
  std::uint8_t remaining = 0;
  std::string phase = "closed";
  std::optional<records::NumericWindowOperation> operation;
  std::optional<records::NumericWindowResult> result;
};
std::string write_window_status(const NumericWindowStatus& s);

// The last comparison the window showed, so that "completed" can be told after the pairing ended.
struct WindowMemory {
  NumericContext context;
  std::string window_id;
  std::string operation;
  std::string binding;
};

// The transport over the service's channels (the runner is in transport.h).
struct NumericTransport {
  NumericContext context;
  std::string connection_id;
  support::Clock::Instant deadline{};
  std::uint64_t identity_generation = 0;
  std::uint64_t request_count = 0;
};

struct NumericChannel {
  std::string id;
  std::string kind;  // "handshake" or "recovery"
  std::vector<records::RelayMessage> received;
  std::vector<std::string> outgoing;
  std::size_t acknowledged = 0;
  std::uint8_t failures = 0;
};

struct TransportState {
  std::optional<NumericTransport> transport;
  std::optional<NumericChannel> handshake;
  std::optional<NumericChannel> recovery;
  std::vector<std::string> seen;
  bool poll_toggle = false;
};

class NumericPairing {
 public:
  static constexpr const char* kManagedKind = "numeric_pairing";
  NumericPairing(std::shared_ptr<mobile_access::PhoneAccess> access, std::shared_ptr<support::Clock> clock,
                 crypto::RandomSource& rng = crypto::system_random());

  mobile_access::PhoneAccess& access() { return *access_; }
  NumericServices& services() { return services_; }
  std::mutex& mu() { return state_.mu; }
  // Read and changed with mu() held.
  NumericPairingState& state() { return state_; }
  // Moves whenever the channels are reset, so a request made before stops.
  support::Watch<std::uint64_t>& cancel_watch() { return cancel_; }
  TransportState& transport() { return transport_; }
  // Moves the cancel generation, drops both channels and clears the poll toggle.
  void reset_channels();

  // Under mu(), window memory mutex inside.
  support::Result<NumericWindowStatus> read_window_state(support::sqlite::Connection& conn, const NumericContext& ctx);

 private:
  std::shared_ptr<mobile_access::PhoneAccess> access_;
  std::shared_ptr<support::Clock> clock_;
  NumericServices services_;
  NumericPairingState state_;
  support::Watch<std::uint64_t> cancel_{0};
  TransportState transport_;
  std::mutex memory_mu_;
  std::optional<WindowMemory> memory_;
};

// The phone's messages and the user's decision, with mu() held.
support::Result<std::optional<std::string>> apply_handshake_message(NumericPairing& np, support::sqlite::Connection& conn,
                                                                    const NumericContext& ctx, std::string_view frame);
support::Result<std::optional<std::string>> apply_recovery_message(NumericPairing& np, support::sqlite::Connection& conn,
                                                                   const NumericContext& ctx, std::string_view frame);
support::Result<std::optional<std::string>> apply_decision(NumericPairing& np, support::sqlite::Connection& conn,
                                                           const NumericContext& ctx, std::string_view pairing_session_id,
                                                           std::string_view binding);

// The window's steps, with mu() held.
support::Status open_batch(NumericPairing& np, support::sqlite::Connection& conn, const NumericContext& ctx);
support::Status close_batch(NumericPairing& np, support::sqlite::Connection& conn);
support::Status cancel_pending(NumericPairing& np, support::sqlite::Connection& conn);
// The user's approval; its reply (message 8) is queued on the handshake channel.
support::Result<std::optional<std::string>> submit_decision(NumericPairing& np, support::sqlite::Connection& conn,
                                                            const NumericContext& ctx, std::string_view operation,
                                                            std::string_view binding);

// What a decision names must be what the window shows.
struct WindowDecision {
  std::string window_id;
  std::string authorization_revision;
  std::string operation;
  std::optional<std::string> binding;
};
support::Status require_window_binding(const NumericWindowStatus& status, const WindowDecision& d);
// The command must come from the main window's web view.
support::Status require_main_webview(const std::optional<std::string>& webview, const std::optional<std::string>& window);

// The five window commands' bodies: the status record as JSON text.
enum class WindowCommand { Status, OpenWindow, Approve, Cancel, CloseWindow };
support::Result<std::string> run_window_command(NumericPairing& np, WindowCommand command,
                                                const std::string& expected_user_id,
                                                const std::optional<WindowDecision>& decision);

}  // namespace tessaro_lib::mobile_trust::numeric
