// WebRTC data channels: a peer connection (ICE, DTLS, SCTP) that carries reliable ordered
// message channels to a phone or a browser. The desktop offers; the answering side exists for
// tests and benchmarks that connect the stack to itself.
//
// Threads: each peer connection runs its network work on one I/O thread of its own. Handler
// callbacks run on that thread and must return at once (store, signal, never wait). Every other
// call may come from any thread.
//
// Failures are texts "WEBRTC_<WHAT>|detail"; callers that speak to the phone map them to their
// own codes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::platform::webrtc {

// The numbering of the WebRTC standard's enumerations, 0 for unspecified.
enum class CandidateType : std::uint8_t { Unspecified = 0, Host = 1, ServerReflexive = 2, PeerReflexive = 3, Relay = 4 };
enum class PeerState : std::uint8_t {
  Unspecified = 0, New = 1, Connecting = 2, Connected = 3, Disconnected = 4, Failed = 5, Closed = 6
};
enum class GatheringState : std::uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };
enum class DtlsState : std::uint8_t { Unspecified = 0, New = 1, Connecting = 2, Connected = 3, Closed = 4, Failed = 5 };
enum class IceState : std::uint8_t {
  Unspecified = 0, New = 1, Checking = 2, Connected = 3, Completed = 4, Disconnected = 5, Failed = 6, Closed = 7
};

struct IceServer {
  std::vector<std::string> urls;  // stun:, stuns:, turn:, turns: (host:port, ?transport=udp|tcp)
  std::string username;
  std::string credential;
};

struct Config {
  std::vector<IceServer> ice_servers;
  // Local UDP addresses to gather on, "ip:port"; "0.0.0.0:0" means every interface's address
  // and a port the system picks.
  std::vector<std::string> bind_addresses{"0.0.0.0:0"};
  // Largest message sent or received; announced as a=max-message-size. 0 = unlimited.
  std::size_t max_message_size = 245760;
};

// One event of a data channel's event stream.
struct ChannelEvent {
  enum class Kind : std::uint8_t { Message, Opened, Failed, Closed, Other };
  Kind kind = Kind::Other;
  std::string data;   // Message: the bytes
  bool text = false;  // Message: sent as text
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual bool is_open() const = 0;
  // The next event, waiting at most `timeout`; nullopt when none came in time. Once the channel
  // has closed and its events are read, `ended()` is true and this returns nullopt at once.
  virtual std::optional<ChannelEvent> next_event(std::chrono::milliseconds timeout) = 0;
  virtual bool ended() const = 0;
  // Queues one message; never waits. Fails when the channel is not open, is closing, or the
  // message is larger than the peer accepts.
  virtual support::Status send(std::string data, bool text) = 0;
  // Bytes queued by `send` that the transport has not taken yet.
  virtual std::size_t buffered_amount() const = 0;
  // Waits until the buffered amount is at most `bytes`; false on time-out or when the channel
  // ends first.
  virtual bool wait_buffered_at_most(std::size_t bytes, std::chrono::milliseconds timeout) = 0;
  // Called on the I/O thread each time the buffered amount falls to `threshold` or below.
  virtual void on_buffered_amount_low(std::size_t threshold, std::function<void()> fn) = 0;
  // Starts an orderly close (the outgoing stream is reset); the Closed event follows when both
  // directions are reset. Closing a closed channel does nothing.
  virtual void close() = 0;
};

// The selected candidate pair's types.
struct CandidatePair {
  CandidateType local = CandidateType::Unspecified;
  CandidateType remote = CandidateType::Unspecified;
};

// The transports under the peer connection, read at one moment.
struct TransportInfo {
  bool sctp_present = false;
  DtlsState dtls = DtlsState::New;
  IceState ice = IceState::New;
  std::optional<CandidatePair> selected_pair;
};

// Callbacks of one peer connection, on its I/O thread; must not block.
class PeerHandler {
 public:
  virtual ~PeerHandler() = default;
  virtual void on_gathering_state(GatheringState) {}
  virtual void on_peer_state(PeerState) {}
  // A channel the remote side opened. Return false to refuse it (the stream is reset).
  virtual bool on_data_channel(std::shared_ptr<DataChannel>) { return false; }
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // Channels created before the offer open once the connection is up.
  virtual support::Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) = 0;
  // Sets the local offer and starts gathering; the local description carries the candidates once
  // gathering is complete (no trickle).
  virtual support::Status create_offer() = 0;
  // Offering side: the remote answer. Answering side: `set_remote_offer`, then `create_answer`.
  virtual support::Status set_remote_answer(const std::string& sdp) = 0;
  virtual support::Status set_remote_offer(const std::string& sdp) = 0;
  virtual support::Status create_answer() = 0;
  // The local description as it stands (candidates gathered so far); nullopt before the offer or
  // answer was created.
  virtual std::optional<std::string> local_description() const = 0;
  virtual std::optional<std::string> remote_description() const = 0;
  virtual GatheringState gathering_state() const = 0;
  virtual PeerState state() const = 0;
  virtual TransportInfo transports() const = 0;
  // The peer's DTLS certificate, DER; empty before the handshake finished.
  virtual std::string remote_certificate_der() const = 0;
  // Closes everything and waits until the I/O thread has stopped.
  virtual support::Status close() = 0;
};

// Builds peer connections; handed to whoever needs one (the fake stands in for tests).
class Stack {
 public:
  virtual ~Stack() = default;
  virtual support::Result<std::shared_ptr<PeerConnection>> create_peer_connection(
      const Config& config, std::shared_ptr<PeerHandler> handler) = 0;
};

// This platform's stack (libnice, OpenSSL DTLS, usrsctp).
std::shared_ptr<Stack> make_stack();

}  // namespace tessaro_lib::platform::webrtc
