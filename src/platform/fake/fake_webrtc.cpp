/*
 * Plays a WebRTC stack in memory, with the test taking the part of the remote peer. FakeWebRtc
 * makes connections and gives each the current script; a connection makes channels, stores
 * descriptions and tells its handler of state changes; a channel records sends and queues events
 * for next_event. Each object guards its state with its own mu_, and handlers and callbacks run
 * after that lock is released, so they may call back in.
 */
#include "platform/fake/fake_webrtc.h"

#include "platform/webrtc_sdp.h"

namespace tessaro_lib::platform::fake {

using rtc::ChannelEvent;
using support::err;

// ---- channel ----

FakeDataChannel::FakeDataChannel(std::string label) : label_(std::move(label)) {
  // The channel owns both ends: push and end feed tx_, and next_event reads rx_.
  auto [tx, rx] = support::chan::unbounded<ChannelEvent>();
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

bool FakeDataChannel::is_open() const {
  std::lock_guard<std::mutex> g(mu_);
  return open_ && !closed_;
}

std::optional<ChannelEvent> FakeDataChannel::next_event(std::chrono::milliseconds timeout) {
  ChannelEvent e;
  // Waits without mu_, because push needs that lock to queue the very event awaited.
  auto st = rx_.recv_timeout(e, timeout);
  if (st == support::chan::RecvStatus::Disconnected) {
    std::lock_guard<std::mutex> g(mu_);
    // Set here and not in end, so ended stays false until the reader has met the end. The empty
    // result alone could also be a timeout.
    ended_ = true;
    return std::nullopt;
  }
  if (st != support::chan::RecvStatus::Ok) return std::nullopt;
  return e;
}

bool FakeDataChannel::ended() const {
  std::lock_guard<std::mutex> g(mu_);
  return ended_;
}

support::Status FakeDataChannel::send(std::string data, bool text) {
  // Taken now, since data is moved away before the count is used.
  std::size_t n = data.size();
  bool held;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Comes before the open check, so a scripted error is returned even on a closed channel.
    // Neither refusal records the data.
    if (send_error_) return err(*send_error_);
    if (!open_ || closed_) return err("WEBRTC_CHANNEL_CLOSED|channel not open");
    sent_.push_back(Sent{std::move(data), text});
    held = hold_;
    if (held) held_ += n;
  }
  // Only held sends count as buffered: held sends of 100 and 50 bytes leave 150 here until drain.
  if (held) buffered_.modify([&](std::size_t& v) { v += n; return true; });
  // Raised after sent_ has the message, so a test woken by wait_sent finds it there.
  sent_count_.modify([](std::size_t& v) { ++v; return true; });
  return support::ok_status();
}

bool FakeDataChannel::wait_buffered_at_most(std::size_t bytes, std::chrono::milliseconds timeout) {
  return buffered_.wait_until_value([&](std::size_t v) { return v <= bytes; }, timeout);
}

// Keeps one callback, replacing an earlier one. Nothing fires here; drain makes the call.
void FakeDataChannel::on_buffered_amount_low(std::size_t threshold, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  low_threshold_ = threshold;
  low_fn_ = std::move(fn);
}

void FakeDataChannel::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Outside the block above because end locks mu_ itself, and std::mutex cannot be locked twice by
  // one thread.
  end(ChannelEvent::Kind::Closed);
}

void FakeDataChannel::open() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (open_) return;
    open_ = true;
  }
  push(ChannelEvent{ChannelEvent::Kind::Opened, {}, false});
}

// Does not look at open_, so a test can queue a message before the channel opens.
void FakeDataChannel::deliver(std::string data, bool text) {
  push(ChannelEvent{ChannelEvent::Kind::Message, std::move(data), text});
}

// The sender is reset by the closing thread while the test delivers: both under the lock.
void FakeDataChannel::push(ChannelEvent e) {
  std::lock_guard<std::mutex> g(mu_);
  tx_.try_send(std::move(e));
}

void FakeDataChannel::end(ChannelEvent::Kind last) {
  std::lock_guard<std::mutex> g(mu_);
  // Queued before the sender is reset, as afterwards there would be no sender to carry it.
  tx_.try_send(ChannelEvent{last, {}, false});
  tx_.reset();
  open_ = false;
}

void FakeDataChannel::fail_sends(std::optional<std::string> error) {
  std::lock_guard<std::mutex> g(mu_);
  send_error_ = std::move(error);
}

void FakeDataChannel::hold_sends(bool hold) {
  std::lock_guard<std::mutex> g(mu_);
  // Turning the hold off does not release bytes already counted; they stay until drain.
  hold_ = hold;
}

void FakeDataChannel::drain() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(mu_);
    held_ = 0;
    fn = low_fn_;
  }
  // Zeroed before the callback runs, so bytes it sends under a hold count from zero and are not
  // wiped.
  buffered_.set(0);
  if (fn) fn();
}

std::vector<FakeDataChannel::Sent> FakeDataChannel::sent() const {
  std::lock_guard<std::mutex> g(mu_);
  return sent_;
}

// True after close on this channel; one ended through end, as the connection's close does, leaves
// it false.
bool FakeDataChannel::close_called() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

// Counts from the channel's creation: after two sends, waiting for 3 needs one more.
bool FakeDataChannel::wait_sent(std::size_t n, std::chrono::milliseconds timeout) const {
  return sent_count_.wait_until_value([&](std::size_t v) { return v >= n; }, timeout);
}

// ---- connection ----

FakePeerConnection::FakePeerConnection(rtc::Config config, std::shared_ptr<rtc::PeerHandler> handler)
    : config_(std::move(config)), handler_(std::move(handler)) {}

void FakePeerConnection::script(const Script& s) {
  std::lock_guard<std::mutex> g(mu_);
  script_ = s;
}

support::Result<std::shared_ptr<rtc::DataChannel>> FakePeerConnection::create_data_channel(const std::string& label) {
  auto ch = std::make_shared<FakeDataChannel>(label);
  bool open;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The channel made above is dropped on this path, neither listed nor counted.
    if (script_.fail_channel) return err(*script_.fail_channel);
    channels_.push_back(ch);
    open = script_.auto_open_channels;
  }
  if (open) ch->open();
  // Wakes wait_channel; the channel is already in channels_ by now.
  channel_count_.modify([](int& v) { ++v; return true; });
  return std::shared_ptr<rtc::DataChannel>(ch);
}

support::Status FakePeerConnection::create_offer() {
  bool gather;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (script_.fail_offer) return err(*script_.fail_offer);
    // A scripted description is used word for word; otherwise one is built from fixed values and
    // the configured message size.
    if (!script_.local_sdp.empty()) {
      local_ = script_.local_sdp;
    } else {
      rtc::DataChannelDescription d;
      // ICE asks for at least 4 characters here and 22 in the password; these have 4 and 24.
      d.ice_ufrag = "fake";
      d.ice_pwd = "fakefakefakefakefakefake";
      d.fingerprint.fill(0xAB);
      d.max_message_size = config_.max_message_size;
      rtc::Candidate c;
      c.foundation = "1";
      c.transport = "UDP";
      c.priority = 2122260223;
      c.address = "198.18.0.1";
      c.port = 40000;
      c.type = rtc::CandidateType::Host;
      d.candidates.push_back(c);
      local_ = rtc::write_data_channel_description(d, 1, true);
    }
    gathering_ = rtc::GatheringState::Gathering;
    gather = script_.auto_gather;
  }
  // Told before complete_gathering, so the handler sees Gathering and then Complete. With
  // auto_gather both arrive before this method returns, and local_ is already set.
  if (handler_) handler_->on_gathering_state(rtc::GatheringState::Gathering);
  if (gather) complete_gathering();
  return support::ok_status();
}

support::Status FakePeerConnection::set_remote_answer(const std::string& sdp) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (script_.fail_remote) return err(*script_.fail_remote);
    // An answer needs an earlier local description; on failure remote_ and the peer state stay as
    // they were.
    if (!local_) return err("WEBRTC_STATE_INVALID|no local offer");
    remote_ = sdp;
  }
  // Goes no further than Connecting; the test moves the peer on with set_state.
  set_state(rtc::PeerState::Connecting);
  return support::ok_status();
}

// Unlike set_remote_answer, needs no local description and leaves the peer state alone.
support::Status FakePeerConnection::set_remote_offer(const std::string& sdp) {
  std::lock_guard<std::mutex> g(mu_);
  if (script_.fail_remote) return err(*script_.fail_remote);
  remote_ = sdp;
  return support::ok_status();
}

// Shares the offer's path, so fail_offer, local_sdp and auto_gather govern answers too.
support::Status FakePeerConnection::create_answer() { return create_offer(); }

std::optional<std::string> FakePeerConnection::local_description() const {
  std::lock_guard<std::mutex> g(mu_);
  return local_;
}
std::optional<std::string> FakePeerConnection::remote_description() const {
  std::lock_guard<std::mutex> g(mu_);
  return remote_;
}
rtc::GatheringState FakePeerConnection::gathering_state() const {
  std::lock_guard<std::mutex> g(mu_);
  return gathering_;
}
rtc::PeerState FakePeerConnection::state() const {
  std::lock_guard<std::mutex> g(mu_);
  return state_;
}
rtc::TransportInfo FakePeerConnection::transports() const {
  std::lock_guard<std::mutex> g(mu_);
  ++transport_reads_;
  return transports_;
}
std::string FakePeerConnection::remote_certificate_der() const {
  std::lock_guard<std::mutex> g(mu_);
  return cert_;
}

support::Status FakePeerConnection::close() {
  std::vector<std::shared_ptr<FakeDataChannel>> chans;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Counted before the scripted failure, so close_calls includes failed closes, which leave
    // channels and state untouched.
    ++closes_;
    if (script_.fail_close) return err(*script_.fail_close);
    chans = channels_;
  }
  // Works on a copy, so this mu_ is not held while each channel takes its own. Channels end before
  // the handler hears of Closed.
  for (auto& c : chans) c->end(ChannelEvent::Kind::Closed);
  set_state(rtc::PeerState::Closed);
  return support::ok_status();
}

void FakePeerConnection::complete_gathering() {
  {
    std::lock_guard<std::mutex> g(mu_);
    gathering_ = rtc::GatheringState::Complete;
  }
  if (handler_) handler_->on_gathering_state(rtc::GatheringState::Complete);
}

// Accepts any state in any order. It is stored before the handler is told, so a handler that asks
// state gets the new value.
void FakePeerConnection::set_state(rtc::PeerState s) {
  {
    std::lock_guard<std::mutex> g(mu_);
    state_ = s;
  }
  if (handler_) handler_->on_peer_state(s);
}

void FakePeerConnection::set_transports(rtc::TransportInfo t) {
  std::lock_guard<std::mutex> g(mu_);
  transports_ = t;
}

void FakePeerConnection::set_remote_certificate(std::string der) {
  std::lock_guard<std::mutex> g(mu_);
  cert_ = std::move(der);
}

// Replaces what create_offer stored; an empty value makes set_remote_answer fail again for want of
// a local offer.
void FakePeerConnection::set_local_description(std::optional<std::string> sdp) {
  std::lock_guard<std::mutex> g(mu_);
  local_ = std::move(sdp);
}

std::vector<std::shared_ptr<FakeDataChannel>> FakePeerConnection::channels() const {
  std::lock_guard<std::mutex> g(mu_);
  return channels_;
}

// When labels repeat, the channel made first is returned.
std::shared_ptr<FakeDataChannel> FakePeerConnection::channel(const std::string& label) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& c : channels_)
    if (c->label() == label) return c;
  return nullptr;
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::wait_channel(const std::string& label,
                                                                  std::chrono::milliseconds timeout) const {
  // The predicate looks up the label and ignores the count. The wait's result is not used: the
  // lookup below gives null after a timeout.
  channel_count_.wait_until_value([&](int) { return channel(label) != nullptr; }, timeout);
  return channel(label);
}

int FakePeerConnection::close_calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return closes_;
}
int FakePeerConnection::transport_reads() const {
  std::lock_guard<std::mutex> g(mu_);
  return transport_reads_;
}

// ---- stack ----

support::Result<std::shared_ptr<rtc::PeerConnection>> FakeWebRtc::create_peer_connection(
    const rtc::Config& config, std::shared_ptr<rtc::PeerHandler> handler) {
  std::lock_guard<std::mutex> g(mu_);
  // Stays in force until cleared with an empty value; a failed creation is not listed in made_.
  if (fail_create_) return err(*fail_create_);
  auto pc = std::make_shared<FakePeerConnection>(config, std::move(handler));
  // The connection takes a copy before it is handed out, so a later script call reaches just the
  // connections made after it.
  pc->script(script_);
  made_.push_back(pc);
  return std::shared_ptr<rtc::PeerConnection>(pc);
}

void FakeWebRtc::fail_create(std::optional<std::string> error) {
  std::lock_guard<std::mutex> g(mu_);
  fail_create_ = std::move(error);
}
void FakeWebRtc::script(const FakePeerConnection::Script& s) {
  std::lock_guard<std::mutex> g(mu_);
  script_ = s;
}
std::vector<std::shared_ptr<FakePeerConnection>> FakeWebRtc::connections() const {
  std::lock_guard<std::mutex> g(mu_);
  return made_;
}
std::shared_ptr<FakePeerConnection> FakeWebRtc::last() const {
  std::lock_guard<std::mutex> g(mu_);
  return made_.empty() ? nullptr : made_.back();
}

}  // namespace tessaro_lib::platform::fake
