/*
 * Runs a download as one blocking sequence: authorize, open the file, offer it, wait for the
 * phone's ready, open a channel, stream the chunks and compare digests. File work goes to the
 * blocking pool while this thread waits in short slices on the session's clock. The phone's
 * answers arrive through the shared control, and trouble on the file channel through ChannelWatch.
 * The first failure ends the sequence and is returned as text; the channel is not closed here but
 * left in the context's slot for the task.
 */
#include "mobile_session/download_transfer.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "mobile_session/path_policy.h"
#include "mobile_session/transport.h"
#include "support/hash.h"
#include "support/log.h"

namespace tessaro_lib::mobile_session {

using support::err;

namespace {

constexpr std::string_view kTarget = "tessaro_lib::mobile_runtime::windows";

// Work for the blocking pool with a wait on the session's clock: nullopt when the time passed,
// "DOWNLOAD_IO_FAILED" when the job itself ended without an answer.
template <class T>
std::optional<support::Result<T>> on_blocking_pool(TransferContext& ctx, std::function<support::Result<T>()> job,
                                                   std::optional<support::Clock::Instant> deadline) {
  auto rx = ctx.runtime.submit_blocking([job = std::move(job)] { return std::make_shared<support::Result<T>>(job()); });
  for (;;) {
    std::shared_ptr<support::Result<T>> out;
    auto st = rx.recv_timeout(out, deadline ? wait_slice(ctx.clock, *deadline) : kWaitSlice);
    // An answer may itself be an error, so callers deal with two layers: the optional for the time
    // limit, then the Result for the job.
    if (st == support::oneshot::Status::Ok && out) return std::move(*out);
    if (st == support::oneshot::Status::Closed) return support::Result<T>(err("DOWNLOAD_IO_FAILED"));
    // Without a deadline this line never returns nullopt, which is why callers that pass
    // std::nullopt dereference the optional untested. Giving them a deadline would require a test
    // there.
    if (deadline && ctx.clock.now() >= *deadline) return std::nullopt;
  }
}

// Waits for the control to satisfy `done` before `deadline`: the value, "DOWNLOAD_TIMEOUT", or
// "DOWNLOAD_CANCELLED" when the session is gone.
support::Result<DownloadControl> wait_control(TransferContext& ctx, const std::function<bool(const DownloadControl&)>& done,
                                              support::Clock::Instant deadline) {
  for (;;) {
    auto [v, ver] = ctx.control.get_versioned();
    // Looked at first, so a value that satisfies the caller wins even if the cell is already
    // closed or the deadline has passed.
    if (done(v)) return v;
    if (ctx.control.is_closed()) return err("DOWNLOAD_CANCELLED");
    if (ctx.clock.now() >= deadline) return err("DOWNLOAD_TIMEOUT");
    ctx.control.wait_changed_for(ver, wait_slice(ctx.clock, deadline));
  }
}

// The file-channel watch, taken between the steps of the stream: a message from the phone, or
// the channel going away, ends the transfer.
class ChannelWatch {
 public:
  explicit ChannelWatch(rtc::DataChannel& ch) : ch_(ch) {}
  support::Status status() {
    // The first failure is kept and repeated, so serve_download can ask again after stream has
    // failed and still get the same cause.
    if (!failure_.empty()) return err(failure_);
    for (;;) {
      // A zero wait takes only what is already queued, so the stream is not held up. Opened and
      // other harmless events are passed over until the queue is empty.
      auto e = ch_.next_event(std::chrono::milliseconds(0));
      if (!e) {
        if (ch_.ended()) failure_ = "DOWNLOAD_INTERRUPTED";
        break;
      }
      if (e->kind == rtc::ChannelEvent::Kind::Message) failure_ = "DOWNLOAD_PROTOCOL_INVALID";
      else if (e->kind == rtc::ChannelEvent::Kind::Closed || e->kind == rtc::ChannelEvent::Kind::Failed)
        failure_ = "DOWNLOAD_INTERRUPTED";
      if (!failure_.empty()) break;
    }
    if (failure_.empty()) return {};
    return err(failure_);
  }

 private:
  rtc::DataChannel& ch_;
  std::string failure_;
};

// Returns from the function it stands in, so code after a failed check does not run. The do/while
// makes it a single statement, usable after an if without braces.
#define VX_TRANSFER_TRY(expr)           \
  do {                                  \
    if (auto s_ = (expr); !s_) return s_; \
  } while (0)

support::Status stream(TransferContext& ctx, const TransferChecks& checks, TransferFile& file, rtc::DataChannel& ch,
                       ChannelWatch& watch) {
  VX_INFO(kTarget, "[MOBILE_DOWNLOAD] started bytes={}", file.size());
  support::hash::Digest digest(support::hash::Digest::Kind::Sha256);
  std::uint64_t sent = 0;
  std::string buffer(kDownloadChunk, '\0');
  for (;;) {
    VX_TRANSFER_TRY(watch.status());
    VX_TRANSFER_TRY(await_connection_recovery(ctx.connection));
    // Every read gets a fresh 30 s. The limit is on one stalled step; the length of the whole
    // stream is not bounded here.
    auto n = on_blocking_pool<std::size_t>(
        ctx, [&]() { return file.read_chunk(buffer.data(), buffer.size()); }, ctx.clock.now() + kDownloadWait);
    if (!n) return err("DOWNLOAD_TIMEOUT");
    if (!*n) return std::move(*n).take_error();
    if (**n == 0) break;
    // With full reads a file of 20000 bytes gives 16384, then 20000, and the next read's 0 ends
    // the loop. If the second read brings the sum to 20001, that whole chunk is held back.
    sent += **n;
    if (sent > file.size()) return err("DOWNLOAD_FILE_CHANGED");  // it grew: the extra byte is not sent
    digest.update(std::string_view(buffer.data(), **n));
    // The read may have taken many seconds, so connection, peer and path are confirmed after it
    // and not only at the top of the loop.
    VX_TRANSFER_TRY(await_connection_recovery(ctx.connection));
    VX_TRANSFER_TRY(checks.require_authenticated_peer());
    VX_TRANSFER_TRY(verify_selected_path(ctx.pc, ctx.relay_allowed));
    auto deadline = ctx.clock.now() + kDownloadWait;
    // Holds the next chunk until the channel's buffer has drained to the high-water mark, so a
    // slow phone does not make it grow without limit. The watch is asked between slices, so a
    // closed channel ends the wait before the 30 s do.
    while (!ch.wait_buffered_at_most(kSendHighWater, wait_slice(ctx.clock, deadline))) {
      VX_TRANSFER_TRY(watch.status());
      if (ctx.clock.now() >= deadline) return err("DOWNLOAD_TIMEOUT");
    }
    // Asked again because the wait for the buffer may have been long, and trust can be withdrawn
    // during it.
    VX_TRANSFER_TRY(checks.require_authenticated_peer());
    if (!ch.send(std::string(buffer.data(), **n), false)) return err("DOWNLOAD_INTERRUPTED");
  }
  if (sent != file.size()) return err("DOWNLOAD_FILE_CHANGED");  // it shrank
  auto verified = on_blocking_pool<bool>(
      ctx, [&]() -> support::Result<bool> {
        if (auto s = file.verify_after_transfer(); !s) return std::move(s).take_error();
        return true;
      },
      std::nullopt);
  if (!*verified) return std::move(*verified).take_error();
  VX_TRANSFER_TRY(watch.status());
  // Verifying the file has no time limit, so authorization is confirmed once more before the
  // digest goes out.
  VX_TRANSFER_TRY(checks.recheck_authorization());
  VX_TRANSFER_TRY(await_connection_recovery(ctx.connection));
  std::string hex = digest.finish_hex();
  VX_TRANSFER_TRY(checks.send_to_peer(
      {{"type", "download_end"}, {"transfer_id", ctx.transfer_id}, {"size", sent}, {"sha256", hex}}));
  // The control normally still says Ready here, so the wait must name the two states that end it;
  // "anything but Offered" would return at once.
  auto end = wait_control(
      ctx, [](const DownloadControl& c) { return c.state == DownloadControl::State::Completed || c.state == DownloadControl::State::Cancelled; },
      ctx.clock.now() + kDownloadWait);
  if (!end) return std::move(end).take_error();
  VX_TRANSFER_TRY(watch.status());
  // Compared byte for byte: a digest in capitals is not the one sent.
  if (end->state != DownloadControl::State::Completed || end->sha256.size() != hex.size() ||
      CRYPTO_memcmp(end->sha256.data(), hex.data(), hex.size()) != 0)
    return err("DOWNLOAD_HASH_MISMATCH");
  return {};
}

}  // namespace

support::Status serve_download(TransferContext& ctx, const TransferChecks& checks) {
  VX_TRANSFER_TRY(checks.recheck_authorization());
  auto prepared = on_blocking_pool<std::unique_ptr<TransferFile>>(ctx, checks.open_for_transfer, std::nullopt);
  if (!*prepared) return std::move(*prepared).take_error();
  std::unique_ptr<TransferFile> file = std::move(**prepared);
  // Opening the file may take a while, so authorization is confirmed again before its name and
  // size are offered.
  VX_TRANSFER_TRY(checks.recheck_authorization());
  auto offer = checks.offer_fields(*file);
  // The object test comes before the "type" field is set, because nlohmann's operator[] with a
  // string key throws on an array or a plain value.
  if (!offer || !offer->is_object()) return err("DOWNLOAD_PROTOCOL_INVALID");
  (*offer)["type"] = "download_accepted";
  VX_TRANSFER_TRY(await_connection_recovery(ctx.connection));
  VX_TRANSFER_TRY(checks.require_peer_still_trusted());
  VX_TRANSFER_TRY(checks.send_to_peer(*offer));

  auto ready = wait_control(
      ctx, [](const DownloadControl& c) { return c.state != DownloadControl::State::Offered; },
      ctx.clock.now() + kDownloadWait);
  if (!ready) return std::move(ready).take_error();
  // Leaving Offered is not enough: a Completed that arrives before any byte was sent is refused
  // here.
  if (ready->state != DownloadControl::State::Ready) return err("DOWNLOAD_PROTOCOL_INVALID");
  VX_TRANSFER_TRY(await_connection_recovery(ctx.connection));

  auto made = ctx.pc.create_data_channel(std::string(kFileChannelPrefix) + ctx.transfer_id);
  if (!made) return err("DOWNLOAD_IO_FAILED");
  std::shared_ptr<rtc::DataChannel> ch = *made;
  {
    // The task takes the channel out of this slot on another thread, hence the lock. It is stored
    // before the wait for opening, so that a channel that never opens can still be closed; the
    // local ch keeps its own reference.
    std::lock_guard<std::mutex> g(ctx.slot_mu);
    ctx.file_channel = ch;
  }
  // One deadline covers the whole opening; events that do not open the channel do not extend it.
  auto open_by = ctx.clock.now() + kDownloadWait;
  for (bool open = false; !open;) {
    if (ctx.clock.now() >= open_by) return err("DOWNLOAD_TIMEOUT");
    auto e = ch->next_event(wait_slice(ctx.clock, open_by));
    if (!e) {
      if (ch->ended()) return err("DOWNLOAD_INTERRUPTED");
      continue;
    }
    if (e->kind == rtc::ChannelEvent::Kind::Opened) open = true;
    else if (e->kind == rtc::ChannelEvent::Kind::Closed) return err("DOWNLOAD_INTERRUPTED");
  }
  ChannelWatch watch(*ch);
  auto result = stream(ctx, checks, *file, *ch, watch);
  if (result) return result;
  // The watch may have seen the cause of a failed step first.
  if (auto w = watch.status(); !w) return w;
  return result;
}

}  // namespace tessaro_lib::mobile_session
