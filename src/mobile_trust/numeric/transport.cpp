#include "mobile_trust/numeric/transport.h"

#include "auth/account.h"

namespace tessaro_lib::mobile_trust::numeric {

namespace sql = support::sqlite;

namespace {

support::Error cancelled() { return support::err(std::string(kTransportCancelled)); }

bool same_message(const records::RelayMessage& a, const records::RelayMessage& b) {
  return a.sender == b.sender && a.wire == b.wire && a.index == b.index;
}

const std::string* channel_id_of(const NumericRequest& r) {
  if (const auto* f = std::get_if<FetchRequest>(&r)) return &f->channel_id;
  if (const auto* s = std::get_if<SendRequest>(&r)) return &s->channel_id;
  return nullptr;
}

// Steps 4 to 6 of an answer; any failure goes to the caller's failure count.
support::Status apply_answer(NumericPairing& np, sql::Connection& conn, const TransportHandle& h,
                             const NumericRequest& request, const NumericReply& reply) {
  TransportState& t = np.transport();
  if (std::holds_alternative<ListRequest>(request)) {
    const auto* list = std::get_if<std::vector<records::Relay>>(&reply);
    if (!list) return invalid_transport();
    for (const auto& r : *list) VX_TRY(validate_relay(r, h.context.desktop_device_id, h.connection_id, false));
    if (t.seen.size() >= kMaxSeenChannels) return support::err("MOBILE_PAIRING_BUDGET|numeric resource budget exhausted");
    const bool batch_current = check_pairing_current(np.services(), np.state(), h.context).ok();
    for (const auto& r : *list) {
      if (std::find(t.seen.begin(), t.seen.end(), r.id) != t.seen.end()) continue;
      const bool recovery = r.mode == "recovery";
      if (recovery ? t.recovery.has_value() : (t.handshake.has_value() || !batch_current)) continue;
      t.seen.push_back(r.id);
      (recovery ? t.recovery : t.handshake) = NumericChannel{r.id, r.mode, {}, {}, 0, 0};
      break;
    }
    return {};
  }
  if (const auto* fetch = std::get_if<FetchRequest>(&request)) {
    const auto* relay = std::get_if<records::Relay>(&reply);
    if (!relay) return invalid_transport();
    VX_TRY(validate_relay(*relay, h.context.desktop_device_id, h.connection_id, true));
    const bool is_handshake = t.handshake && t.handshake->id == fetch->channel_id;
    if (!is_handshake && !t.recovery) return cancelled();
    NumericChannel& ch = is_handshake ? *t.handshake : *t.recovery;
    if (fetch->channel_id != ch.id || relay->id != ch.id || relay->mode != ch.kind) return invalid_transport();
    std::vector<records::RelayMessage> viewer;
    for (const auto& m : *relay->messages) {
      if (m.sender == "viewer") {
        viewer.push_back(m);
      } else if (m.index == 0 || m.index > ch.outgoing.size() || m.wire != ch.outgoing[m.index - 1]) {
        return invalid_transport();
      }
    }
    if (viewer.size() < ch.received.size()) return invalid_transport();
    for (std::size_t i = 0; i < ch.received.size(); ++i)
      if (!same_message(viewer[i], ch.received[i])) return invalid_transport();
    const bool had_pending = np.state().pending.has_value();
    for (std::size_t i = ch.received.size(); i < viewer.size(); ++i) {
      auto answer = is_handshake ? apply_handshake_message(np, conn, h.context, viewer[i].wire)
                                 : apply_recovery_message(np, conn, h.context, viewer[i].wire);
      if (!answer) return std::move(answer).take_error();
      ch.received.push_back(viewer[i]);
      if (*answer) ch.outgoing.push_back(std::move(**answer));
    }
    ch.failures = 0;
    if (is_handshake && t.handshake->received.size() >= 6) t.handshake.reset();
    if (!is_handshake && had_pending && !np.state().pending) {
      t.handshake.reset();
      t.poll_toggle = false;
    }
    return {};
  }
  const auto& send = std::get<SendRequest>(request);
  if (!std::holds_alternative<records::Stored>(reply)) return invalid_transport();
  const bool is_handshake = t.handshake && t.handshake->id == send.channel_id;
  if (!is_handshake && (!t.recovery || t.recovery->id != send.channel_id)) return cancelled();
  NumericChannel& ch = is_handshake ? *t.handshake : *t.recovery;
  if (ch.acknowledged + 1 != send.seq || ch.acknowledged >= ch.outgoing.size() || ch.outgoing[ch.acknowledged] != send.payload)
    return invalid_transport();
  ++ch.acknowledged;
  ch.failures = 0;
  if (!is_handshake) t.recovery.reset();  // its one reply is delivered
  return {};
}

}  // namespace

support::Status check_transport_current(NumericPairing& np, const TransportHandle& h) {
  const auto generation = np.services().account.identity_generation();
  const auto& t = np.transport().transport;
  if (np.cancel_watch().get() != h.cancel_generation || !(np.services().clock.now() < h.deadline) ||
      generation != h.identity_generation || !t || !(t->context == h.context) || t->connection_id != h.connection_id ||
      t->identity_generation != generation)
    return cancelled();
  return {};
}

support::Status close_transport(NumericPairing& np, sql::Connection& conn) {
  np.reset_channels();
  VX_TRY(end_batch(np.state(), conn));
  np.transport().transport.reset();
  return {};
}

support::Result<TransportHandle> open_transport(NumericPairing& np, sql::Connection& conn, const NumericContext& ctx,
                                                const std::string& connection_id) {
  if (!valid_channel_id(connection_id)) return invalid_transport();
  NumericServices& s = np.services();
  TransportState& t = np.transport();
  const auto generation = s.account.identity_generation();
  if (t.transport && !(t.transport->context == ctx && t.transport->connection_id == connection_id &&
                       t.transport->identity_generation == generation))
    VX_TRY(close_transport(np, conn));
  if (!t.transport) {
    auto batch = check_pairing_current(s, np.state(), ctx);
    t.transport = NumericTransport{ctx, connection_id,
                                   batch ? batch->deadline : s.clock.now() + std::chrono::seconds(kTtlSeconds),
                                   generation, 0};
    t.seen.clear();
  }
  if (!(s.clock.now() < t.transport->deadline)) {
    np.reset_channels();
    np.state().pending.reset();
    if (np.state().batch) VX_TRY(release_attempt(conn, np.state().batch->window_id));
    t.transport->deadline = s.clock.now() + std::chrono::seconds(kTtlSeconds);
    t.transport->request_count = 0;
    t.seen.clear();
  }
  TransportHandle h{t.transport->context, t.transport->connection_id, t.transport->deadline,
                    t.transport->identity_generation, np.cancel_watch().get()};
  VX_TRY(check_transport_current(np, h));
  return h;
}

support::Result<NumericRequest> next_request(NumericPairing& np) {
  TransportState& t = np.transport();
  if (!t.transport) return cancelled();
  if (t.transport->request_count >= kMaxTransportRequests)
    return support::err("MOBILE_PAIRING_BUDGET|numeric request budget exhausted");
  ++t.transport->request_count;
  const auto send_or_fetch = [](const NumericChannel& ch) -> std::optional<NumericRequest> {
    if (ch.outgoing.size() > ch.acknowledged) return NumericRequest(SendRequest{ch.id, ch.outgoing[ch.acknowledged], ch.acknowledged + 1});
    return std::nullopt;
  };
  if (t.recovery) {
    if (auto s = send_or_fetch(*t.recovery)) return *s;
    return NumericRequest(FetchRequest{t.recovery->id});
  }
  if (t.handshake) {
    if (auto s = send_or_fetch(*t.handshake)) return *s;
    t.poll_toggle = !t.poll_toggle;
    if (!t.poll_toggle) return NumericRequest(ListRequest{});
    return NumericRequest(FetchRequest{t.handshake->id});
  }
  return NumericRequest(ListRequest{});
}

support::Status apply_response(NumericPairing& np, sql::Connection& conn, const TransportHandle& h,
                               const NumericRequest& request, const support::Result<NumericReply>& reply) {
  support::Status outcome = reply ? check_transport_current(np, h) : support::Status(reply.error_info());
  if (outcome) outcome = apply_answer(np, conn, h, request, *reply);
  if (outcome) return {};
  if (!check_transport_current(np, h)) return cancelled();
  TransportState& t = np.transport();
  if (const std::string* id = channel_id_of(request)) {
    if (t.recovery && t.recovery->id == *id) {
      if (++t.recovery->failures >= 3) t.recovery.reset();
    } else if (t.handshake && t.handshake->id == *id) {
      if (++t.handshake->failures >= 3) {
        np.reset_channels();
        VX_TRY(abandon_pending(np.state(), conn));
      }
    }
  }
  return outcome;
}

}  // namespace tessaro_lib::mobile_trust::numeric
