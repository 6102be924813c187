/*
 * Moves protocol messages over a phone session's data channels and decides whether the session may
 * go on. Receiving runs from poll_frame through next_frame to the message decoder; sending checks
 * the selected path, encodes, then queues under a backlog limit. Channel waits are cut into slices
 * so that a closed channel or a passed deadline is noticed between them. Recovery follows the
 * connection-state signal, and recheck_authorization puts a check of the peer on both sides of the
 * service's answer.
 */
#include "mobile_session/transport.h"

#include <algorithm>

#include "mobile_trust/peers.h"

namespace tessaro_lib::mobile_session {

using support::err;

namespace {
// Queues a text once the channel's backlog allows, before `deadline`.
support::Status queue_text(rtc::DataChannel& ch, const std::string& text, support::Clock& clock,
                           support::Clock::Instant deadline) {
  // The limit is tested before the message is added: at exactly 1048576 bytes waiting, a message
  // of 65536 still goes out and lifts the backlog to 1114112. The deadline is looked at after a
  // failed wait, so a channel with room accepts the message at once.
  while (!ch.wait_buffered_at_most(kSendHighWater, wait_slice(clock, deadline))) {
    if (ch.ended()) return err("MOBILE_CHANNEL_CLOSED|channel ended");
    if (clock.now() >= deadline) return err("MOBILE_TIMEOUT|send timeout");
  }
  if (auto s = ch.send(text, true); !s) return err("MOBILE_CHANNEL_CLOSED|" + s.error());
  return {};
}

support::Result<std::string> encode(const nlohmann::json& message) {
  try {
    // dump() throws when a string is not valid UTF-8, which the catch turns into an error. The
    // limit counts the bytes of the finished JSON, escapes included: 65536 passes, 65537 does not.
    std::string text = message.dump();
    if (text.size() > kMaxSentBytes) return err("MOBILE_RESULT_TOO_LARGE|response exceeds channel limit");
    return text;
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
}

}  // namespace

namespace detail {
support::Result<std::optional<Frame>> poll_frame(rtc::DataChannel& ch, std::chrono::milliseconds real) {
  auto e = ch.next_event(real);
  if (!e) {
    // No event can mean a quiet slice or a channel that has ended; telling them apart here keeps
    // next_frame from waiting out its deadline on a dead channel.
    if (ch.ended()) return err("MOBILE_CHANNEL_CLOSED|peer closed");
    return std::optional<Frame>();
  }
  switch (e->kind) {
    case rtc::ChannelEvent::Kind::Closed:
      return err("MOBILE_CHANNEL_CLOSED|peer closed");
    case rtc::ChannelEvent::Kind::Message:
      return std::optional<Frame>(Frame{e->text, std::move(e->data)});
    default:
      return std::optional<Frame>();  // opened, failed and other notifications
  }
}

support::Result<std::optional<Frame>> next_frame(rtc::DataChannel& ch, support::Clock& clock,
                                                 support::Clock::Instant deadline,
                                                 const support::CancellationToken* stop) {
  for (;;) {
    if (stop && stop->is_cancelled()) return err("MOBILE_CHANNEL_CLOSED|session ended");
    // Tested before the channel is polled, so with a deadline already passed the result is empty
    // even if a frame is waiting.
    if (clock.now() >= deadline) return std::optional<Frame>();
    auto frame = poll_frame(ch, wait_slice(clock, deadline));
    // Returns on an error or on a frame; an empty slice or a mere notification goes round again
    // with the time that is left.
    if (!frame || *frame) return frame;
  }
}
}  // namespace detail

support::Result<mobile_runtime::Message> receive_message(rtc::DataChannel& ch, support::Clock& clock,
                                                         support::Clock::Instant deadline,
                                                         const std::string& timeout_text,
                                                         const support::CancellationToken* stop) {
  auto frame = detail::next_frame(ch, clock, deadline, stop);
  if (!frame) return std::move(frame).take_error();
  // next_frame reports a passed deadline as an empty value, and here it becomes the caller's own
  // text.
  if (!*frame) return support::err(timeout_text);
  return mobile_runtime::accept_frame((*frame)->text, (*frame)->data);
}

support::Status send_message(const rtc::PeerConnection& pc, rtc::DataChannel& ch, const nlohmann::json& message,
                             bool relay_allowed, support::Clock& clock) {
  if (auto s = verify_selected_path(pc, relay_allowed); !s) return s;
  auto text = encode(message);
  if (!text) return std::move(text).take_error();
  // The send time starts after encoding, so it covers the wait for the backlog alone.
  return queue_text(ch, *text, clock, clock.now() + kSendTimeout);
}

support::Status send_to_authenticated_peer(auth::Account& acc, mobile_runtime::PeerAuthentication& peer,
                                           const rtc::PeerConnection& pc, rtc::DataChannel& ch,
                                           const nlohmann::json& message, bool relay_allowed, support::Clock& clock) {
  if (auto s = verify_selected_path(pc, relay_allowed); !s) return s;
  auto text = encode(message);
  if (!text) return std::move(text).take_error();
  // The backlog wait is left to this call, which gets the same high-water mark and time limit that
  // queue_text works with.
  return mobile_runtime::send_to_authenticated_peer(acc, peer, ch, *text, kSendHighWater, clock,
                                                    clock.now() + kSendTimeout);
}

support::Status wait_connection_state_change(ConnectionStateReceiver& r,
                                             const std::optional<support::Clock::Instant>& deadline) {
  switch (r.wait_changed(deadline)) {
    case 1: return {};
    case 0: return err("MOBILE_CHANNEL_CLOSED|disconnect recovery expired");
    default: return err("MOBILE_CHANNEL_CLOSED|transport ended");
  }
}

support::Status await_connection_recovery(ConnectionStateReceiver& r, const support::CancellationToken* stop) {
  // Without a stop token one long wait is enough; with one, the wait is sliced so that a cancel is
  // noticed although it does not touch the signal.
  auto wait = [&](const std::optional<support::Clock::Instant>& deadline) -> support::Status {
    if (!stop) return wait_connection_state_change(r, deadline);
    for (;;) {
      if (stop->is_cancelled()) return err("MOBILE_CHANNEL_CLOSED|session ended");
      int changed = r.poll_changed(kWaitSlice);
      if (changed == 1) return {};
      if (changed < 0) return err("MOBILE_CHANNEL_CLOSED|transport ended");
      if (deadline && r.clock().now() >= *deadline) return err("MOBILE_CHANNEL_CLOSED|disconnect recovery expired");
    }
  };
  // Marked before the first peek, so that a change arriving after the mark ends the wait below
  // instead of being lost.
  r.read_and_mark();
  for (;;) {
    ConnectionState v = r.peek();
    if (v.state == PeerState::Failed || v.state == PeerState::Closed)
      return err("MOBILE_CHANNEL_CLOSED|connection ended");
    // Tested before the state: a connection that is Connected again with 3 s of its deadline left
    // is not recovered yet, and this waits until the deadline is cleared or runs out.
    if (v.deadline) {
      if (r.clock().now() >= *v.deadline) return err("MOBILE_CHANNEL_CLOSED|disconnect recovery expired");
      if (auto s = wait(v.deadline); !s) return s;
      continue;
    }
    if (v.state == PeerState::Connected) return {};
    // Not connected and no deadline, as before a first connection: this wait has no time limit of
    // its own.
    if (auto s = wait(std::nullopt); !s) return s;
  }
}

PeerTrustCheck trust_store_check(auth::Account& acc) {
  // The returned function holds the account by reference, so the account must outlive it.
  return [&acc](const mobile_runtime::PeerAuthentication& p, const records::Grant& g) -> support::Status {
    std::shared_ptr<const mobile_trust::AuthenticatedPeer> record;
    {
      std::lock_guard lk(p.mu);
      // The record pointer is copied under the lock and used after it, so the trust check runs
      // unlocked on a record that stays alive. A null record covers both a missing proof and a
      // proof without a record.
      if (p.authenticated) record = p.record;
    }
    if (!record) return err("MOBILE_TRUST_REQUIRED|peer not authenticated");
    return mobile_trust::verify_peer_still_trusted(acc, *record, g);
  };
}

support::Status recheck_authorization(auth::Account& acc, const records::Grant& grant,
                                      const mobile_runtime::Session& session, const PeerTrustCheck& still_trusted) {
  auto peer_still = [&]() -> support::Status {
    {
      // The lock must be gone before still_trusted is called: the check from trust_store_check
      // locks the same non-recursive mutex, and holding it here would deadlock.
      std::lock_guard<std::mutex> g(session.peer->mu);
      if (!session.peer->authenticated) return err("MOBILE_TRUST_REQUIRED|peer not authenticated");
    }
    return still_trusted(*session.peer, grant);
  };
  if (auto s = peer_still(); !s) return s;
  // The grant twice around the service's answer, its fields and the binding to the peer.
  if (auto s = mobile_runtime::recheck_access_session(acc, grant, session); !s) return s;
  // Trust may have been withdrawn while the service was being asked, so the first answer is not
  // relied on.
  return peer_still();
}

}  // namespace tessaro_lib::mobile_session
