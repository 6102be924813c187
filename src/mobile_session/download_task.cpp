#include "mobile_session/download_task.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "mobile_session/path_policy.h"
#include "mobile_session/transport.h"
#include "support/json.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::mobile_session {

using support::err;

namespace {

constexpr std::string_view kTarget = "tessaro_lib::mobile_runtime::windows";

// The admitted file, opened again by the download checks, as the transfer reads it.
class PreparedFile final : public TransferFile {
 public:
  PreparedFile(const records::Grant& grant, mobile_download::PreparedDownload p) : grant_(grant), p_(std::move(p)) {}
  std::string display_filename() const override { return p_.display_filename; }
  std::string mime_type() const override { return p_.content_type; }
  std::uint64_t size() const override { return p_.size; }
  support::Result<std::size_t> read_chunk(char* buffer, std::size_t capacity) override {
    return p_.fs->read(*p_.file, buffer, std::min(capacity, mobile_download::kChunkBytes));
  }
  support::Status verify_after_transfer() override { return mobile_download::verify_after_transfer(grant_, p_); }

 private:
  const records::Grant& grant_;
  mobile_download::PreparedDownload p_;
};

// What the task and its transfer share. Once the task has decided the outcome, `stop` makes
// every check of the transfer fail, so it ends at its next step.
struct Shared {
  std::mutex slot_mu;
  std::shared_ptr<rtc::DataChannel> file_channel;
  support::Watch<DownloadControl> control;  // the loop's control as the transfer sees it
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  support::Status result;
};

TransferChecks transfer_checks(DownloadTask& t, Shared& sh) {
  auto stopped = [&sh]() -> support::Status {
    if (sh.stop.load()) return err("DOWNLOAD_CANCELLED");
    return {};
  };
  TransferChecks c;
  c.recheck_authorization = [&t, stopped]() -> support::Status {
    VX_TRY(stopped());
    return check_peer_trust(t.grant, t.session);
  };
  c.require_peer_still_trusted = [&t, stopped]() -> support::Status {
    VX_TRY(stopped());
    {
      std::lock_guard<std::mutex> g(t.session.session.peer->mu);
      if (!t.session.session.peer->authenticated) return err("MOBILE_TRUST_REQUIRED|peer not authenticated");
    }
    return t.session.still_trusted(*t.session.session.peer, t.grant);
  };
  c.require_authenticated_peer = [&t, stopped]() -> support::Status {
    VX_TRY(stopped());
    return require_authenticated_peer(*t.session.account, *t.session.session.peer);
  };
  c.open_for_transfer = [&t, stopped]() -> support::Result<std::unique_ptr<TransferFile>> {
    VX_TRY(stopped());
    VX_TRY_ASSIGN(auto prepared, mobile_download::open_for_transfer(*t.fs, t.grant, t.file.record, t.transfer_id, nullptr));
    return std::unique_ptr<TransferFile>(std::make_unique<PreparedFile>(t.grant, std::move(prepared)));
  };
  c.offer_fields = [&t](const TransferFile& f) -> support::Result<nlohmann::json> {
    records::DownloadOffer offer{t.transfer_id, f.display_filename(), f.size(), f.mime_type()};
    return nlohmann::json::parse(support::json::write(offer));
  };
  c.send_to_peer = [&t, stopped](const nlohmann::json& m) -> support::Status {
    VX_TRY(stopped());
    return send_to_authenticated_peer(*t.session.account, *t.session.session.peer, *t.pc, *t.message_channel, m,
                                      t.grant.allow_server_relay, *t.session.clock);
  };
  return c;
}

// Asks the channel to close and waits up to 10 s for the end: a closed event or the end of its
// events confirms it; a failure or the time passing does not.
bool close_confirmed(rtc::DataChannel& ch, support::Clock& clock) {
  ch.close();
  const auto deadline = clock.now() + kFileChannelCloseWait;
  for (;;) {
    auto e = ch.next_event(wait_slice(clock, deadline));
    if (e) {
      if (e->kind == rtc::ChannelEvent::Kind::Closed) return true;
      if (e->kind == rtc::ChannelEvent::Kind::Failed) return false;
      continue;  // messages, opened and other events
    }
    if (ch.ended()) return true;
    if (clock.now() >= deadline) return false;
  }
}

std::shared_ptr<rtc::DataChannel> take_file_channel(Shared& sh) {
  std::lock_guard<std::mutex> g(sh.slot_mu);
  return std::exchange(sh.file_channel, nullptr);
}

// The file channel closed, or the whole peer connection when that is not confirmed.
void tidy_file_channel(DownloadTask& t, Shared& sh, std::optional<std::string>& outcome) {
  auto ch = take_file_channel(sh);
  if (!ch || close_confirmed(*ch, *t.session.clock)) return;
  outcome = "DOWNLOAD_INTERRUPTED";
  VX_WARN(kTarget, "[MOBILE_DOWNLOAD] file channel closure not confirmed; ending peer");
  if (!t.pc->close()) VX_WARN(kTarget, "[MOBILE_DOWNLOAD] peer cleanup failed");
}

// The first contender ready, looked at in a fixed order on every wake-up: an authorization
// change, the cancellation, then the transfer and its time limit.
std::optional<std::string> race(DownloadTask& t, Shared& sh, support::Clock::Instant limit) {
  auto& clock = *t.session.clock;
  auto& generation = t.session.account->identity_generation_cell();
  std::uint64_t forwarded = 0;
  for (;;) {
    if (generation.get() != t.authorization_generation || generation.is_closed()) return "DOWNLOAD_INTERRUPTED";
    auto [control, version] = t.control->get_versioned();
    if (control.state == DownloadControl::State::Cancelled || t.control->is_closed()) return "DOWNLOAD_CANCELLED";
    if (version != forwarded) {
      sh.control.set(control);
      forwarded = version;
    }
    if (sh.done.load()) {
      if (sh.result) return std::nullopt;
      return sh.result.error();
    }
    if (clock.now() >= limit) return "DOWNLOAD_TIMEOUT";
    t.control->wait_changed_for(version, wait_slice(clock, limit));
  }
}

bool path_rejected(const std::string& outcome) {
  return outcome.size() >= 22 && (outcome.starts_with("MOBILE_RELAY_FORBIDDEN") || outcome.starts_with("MOBILE_PATH_UNVERIFIED"));
}

}  // namespace

void run_download_task(DownloadTask t) {
  auto& clock = *t.session.clock;
  const auto start = clock.now();
  Shared sh;
  sh.control.set(t.control->get());
  const TransferChecks checks = transfer_checks(t, sh);
  TransferContext ctx{*t.pc, t.grant.allow_server_relay, t.transfer_id, sh.control, t.connection,
                      *t.session.runtime, clock, sh.slot_mu, sh.file_channel};

  std::optional<std::string> outcome;
  auto transfer = support::thread::spawn("phone-download", [&] {
    sh.result = serve_download(ctx, checks);
    sh.done.store(true);
  });
  if (transfer) {
    outcome = race(t, sh, start + t.time_limit);
    sh.stop.store(true);
    sh.control.close();  // wakes a transfer waiting on the phone
  } else {
    outcome = transfer.error();
  }
  tidy_file_channel(t, sh, outcome);
  if (transfer) transfer->join();
  // A channel the transfer made after the first look is closed too.
  tidy_file_channel(t, sh, outcome);

  const std::string code = outcome ? public_download_code(*outcome) : "OK";
  if (outcome && path_rejected(*outcome))
    if (auto s = t.pc->close(); !s) VX_WARN(kTarget, "[MOBILE_DOWNLOAD] path rejection cleanup failed: {}", s.error());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  VX_INFO(kTarget, "[MOBILE_DOWNLOAD] ended code={} elapsed_ms={}", code, elapsed);
  if (code == "OK") return;  // the phone has "download_end" and confirmed it
  const nlohmann::json message = {{"type", "download_error"}, {"transfer_id", t.transfer_id}, {"code", code}};
  if (!send_message(*t.pc, *t.message_channel, message, t.grant.allow_server_relay, clock))
    VX_DEBUG(kTarget, "[MOBILE_DOWNLOAD] peer unavailable for terminal status");
}

}  // namespace tessaro_lib::mobile_session
