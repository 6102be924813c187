// A scriptable WebRTC stack for tests: connections whose states, gathering, selected pair,
// certificate and descriptions the test sets, and channels that record what was sent and deliver
// the frames the test gives them. Handler callbacks run on the thread of the scripting call.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/webrtc.h"
#include "support/channel.h"
#include "support/watch.h"

namespace tessaro_lib::platform::fake {

namespace rtc = platform::webrtc;

class FakeDataChannel : public rtc::DataChannel {
 public:
  explicit FakeDataChannel(std::string label);

  std::string label() const override { return label_; }
  bool is_open() const override;
  std::optional<rtc::ChannelEvent> next_event(std::chrono::milliseconds timeout) override;
  bool ended() const override;
  support::Status send(std::string data, bool text) override;
  std::size_t buffered_amount() const override { return buffered_.get(); }
  bool wait_buffered_at_most(std::size_t bytes, std::chrono::milliseconds timeout) override;
  void on_buffered_amount_low(std::size_t threshold, std::function<void()> fn) override;
  void close() override;

  // Script.
  void open();                                // Opened event, sends allowed
  void deliver(std::string data, bool text);  // a frame from the other side
  void push(rtc::ChannelEvent e);             // any event
  void end(rtc::ChannelEvent::Kind last = rtc::ChannelEvent::Kind::Closed);  // last event, then the stream ends
  void fail_sends(std::optional<std::string> error);
  // Held sends stay in the buffered amount until `drain`.
  void hold_sends(bool hold);
  void drain();

  struct Sent {
    std::string data;
    bool text;
  };
  std::vector<Sent> sent() const;
  bool close_called() const;
  // Waits until at least `n` frames were sent.
  bool wait_sent(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  std::string label_;
  mutable std::mutex mu_;
  bool open_ = false, closed_ = false, ended_ = false, hold_ = false;
  std::optional<std::string> send_error_;
  support::chan::Sender<rtc::ChannelEvent> tx_;
  support::chan::Receiver<rtc::ChannelEvent> rx_;
  support::Watch<std::size_t> buffered_{0};
  mutable support::Watch<std::size_t> sent_count_{0};
  std::vector<Sent> sent_;
  std::size_t held_ = 0;
  std::size_t low_threshold_ = 0;
  std::function<void()> low_fn_;
};

class FakePeerConnection : public rtc::PeerConnection {
 public:
  FakePeerConnection(rtc::Config config, std::shared_ptr<rtc::PeerHandler> handler);

  support::Result<std::shared_ptr<rtc::DataChannel>> create_data_channel(const std::string& label) override;
  support::Status create_offer() override;
  support::Status set_remote_answer(const std::string& sdp) override;
  support::Status set_remote_offer(const std::string& sdp) override;
  support::Status create_answer() override;
  std::optional<std::string> local_description() const override;
  std::optional<std::string> remote_description() const override;
  rtc::GatheringState gathering_state() const override;
  rtc::PeerState state() const override;
  rtc::TransportInfo transports() const override;
  std::string remote_certificate_der() const override;
  support::Status close() override;

  // Script. Failures given here answer the next call of that operation (and every later one).
  struct Script {
    std::optional<std::string> fail_channel, fail_offer, fail_remote, fail_close;
    bool auto_gather = true;        // gathering completes inside create_offer
    bool auto_open_channels = true;  // channels open when created
    std::string local_sdp;          // the offer; a valid data-channel offer when empty
  };
  void script(const Script& s);
  void complete_gathering();
  void set_state(rtc::PeerState s);  // also tells the handler
  void set_transports(rtc::TransportInfo t);
  void set_remote_certificate(std::string der);
  // Changes the local description read later (a description the stack altered).
  void set_local_description(std::optional<std::string> sdp);

  const rtc::Config& config() const { return config_; }
  std::vector<std::shared_ptr<FakeDataChannel>> channels() const;
  std::shared_ptr<FakeDataChannel> channel(const std::string& label) const;
  // Waits until a channel with this label exists.
  std::shared_ptr<FakeDataChannel> wait_channel(const std::string& label, std::chrono::milliseconds timeout) const;
  int close_calls() const;
  int transport_reads() const;

 private:
  rtc::Config config_;
  std::shared_ptr<rtc::PeerHandler> handler_;
  mutable std::mutex mu_;
  Script script_;
  std::optional<std::string> local_, remote_;
  rtc::GatheringState gathering_ = rtc::GatheringState::New;
  rtc::PeerState state_ = rtc::PeerState::New;
  rtc::TransportInfo transports_;
  std::string cert_;
  std::vector<std::shared_ptr<FakeDataChannel>> channels_;
  mutable support::Watch<int> channel_count_{0};
  int closes_ = 0;
  mutable int transport_reads_ = 0;
};

class FakeWebRtc : public rtc::Stack {
 public:
  support::Result<std::shared_ptr<rtc::PeerConnection>> create_peer_connection(
      const rtc::Config& config, std::shared_ptr<rtc::PeerHandler> handler) override;

  void fail_create(std::optional<std::string> error);
  // Applied to every connection when it is made.
  void script(const FakePeerConnection::Script& s);
  std::vector<std::shared_ptr<FakePeerConnection>> connections() const;
  std::shared_ptr<FakePeerConnection> last() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> fail_create_;
  FakePeerConnection::Script script_;
  std::vector<std::shared_ptr<FakePeerConnection>> made_;
};

}  // namespace tessaro_lib::platform::fake
