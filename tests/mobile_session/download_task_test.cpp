// The download task over the scriptable stack, a real file of the granted folder and a phone
// that answers on the message channel: how each way of ending is reported and tidied up.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "mobile_session/download_task.h"
#include "platform/fake/fake_webrtc.h"
#include "support/hash.h"
#include "support/log.h"
#include "tests/mobile_session/session_fixture.h"

namespace download_task_test {

using namespace tessaro_lib;
using namespace tessaro_lib::mobile_session;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::fake::FakeDataChannel;
using platform::fake::FakePeerConnection;
using State = DownloadControl::State;

struct Lines : support::log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(const support::log::Record& r) override {
    std::lock_guard<std::mutex> lk(mu);
    if (r.target == "tessaro_lib::mobile_runtime::windows") lines.emplace_back(r.message);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lk(mu);
    return lines;
  }
};

// A file channel whose close is never confirmed.
class SilentChannel : public FakeDataChannel {
 public:
  using FakeDataChannel::FakeDataChannel;
  void close() override { closes.set(closes.get() + 1); }
  support::Watch<int> closes{0};
};

class PeerWithSilentChannels : public FakePeerConnection {
 public:
  PeerWithSilentChannels() : FakePeerConnection({}, nullptr) {}
  support::Result<std::shared_ptr<rtc::DataChannel>> create_data_channel(const std::string& label) override {
    if (!silent) {
      auto ch = FakePeerConnection::create_data_channel(label);
      if (ch && hold) std::static_pointer_cast<FakeDataChannel>(*ch)->hold_sends(true);
      return ch;
    }
    auto ch = std::make_shared<SilentChannel>(label);
    ch->open();
    {
      std::lock_guard lk(made_mu_);
      made_ = ch;
    }
    return std::shared_ptr<rtc::DataChannel>(ch);
  }
  // The session's thread makes the channel while the test polls for it.
  std::shared_ptr<SilentChannel> made() {
    std::lock_guard lk(made_mu_);
    return made_;
  }
  bool silent = false;
  bool hold = false;  // the phone reads nothing of the file channel

 private:
  std::mutex made_mu_;
  std::shared_ptr<SilentChannel> made_;
};

class DownloadTaskTest : public session_fixture::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    support::log::install("debug", {lines_});
    msg_->open();
    conn_ = new_connection_state_signal(clock_);
    pc_->set_transports({true, rtc::DtlsState::Connected, rtc::IceState::Connected,
                         rtc::CandidatePair{rtc::CandidateType::Host, rtc::CandidateType::Host}});
    update_connection_state(conn_, PeerState::Connected);
    phone_thread_ = std::thread([this] {
      std::size_t seen = 0;
      while (!stop_) {
        if (!msg_->wait_sent(seen + 1, 10ms)) continue;
        auto sent = msg_->sent();
        for (; seen < sent.size(); ++seen) phone_(json::parse(sent[seen].data));
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    phone_thread_.join();
    support::log::uninstall();
    SessionTest::TearDown();
  }

  DownloadTask task(const std::string& content) {
    content_ = content;
    const auto id = add("data.bin", content);
    auto source = mobile_download::check_size(*files_, id, root_ + "/data.bin", root_);
    if (!source) throw std::runtime_error(source.error());
    AdmittedDownload<mobile_download::DownloadSource> admitted{*source, std::move(*gate_.try_acquire())};
    return DownloadTask{pc_, msg_, grant_, context(), files_, "t-1", std::move(admitted), control_,
                        kDownloadTimeLimit, acc_->identity_generation(), conn_.subscribe()};
  }
  std::future<void> start(DownloadTask t) {
    return std::async(std::launch::async, [t = std::move(t)]() mutable { run_download_task(std::move(t)); });
  }
  // Everything the phone got on the message channel, by type.
  std::vector<json> received(const std::string& type) {
    std::vector<json> out;
    for (const auto& f : msg_->sent())
      if (auto m = json::parse(f.data); m["type"] == type) out.push_back(m);
    return out;
  }
  std::string file_bytes() {
    std::string out;
    if (auto ch = pc_->channel("vornix-file-v2:t-1"))
      for (const auto& f : ch->sent()) out += f.data;
    return out;
  }
  bool logged(const std::string& prefix) {
    for (const auto& l : lines_->taken())
      if (l.starts_with(prefix)) return true;
    return false;
  }

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<PeerWithSilentChannels> pc_ = std::make_shared<PeerWithSilentChannels>();
  std::shared_ptr<FakeDataChannel> msg_ = std::make_shared<FakeDataChannel>("vornix-search-v2");
  std::shared_ptr<support::Watch<DownloadControl>> control_ = std::make_shared<support::Watch<DownloadControl>>();
  ConnectionStateWriter conn_;
  PermitGate gate_{2};
  std::string content_;
  // What the phone does with each message: ready on the offer, the digest it computed on the end.
  std::function<void(const json&)> phone_ = [this](const json& m) {
    if (m["type"] == "download_accepted") control_->set({State::Ready, ""});
    if (m["type"] == "download_end") control_->set({State::Completed, support::hash::sha256_hex(file_bytes())});
  };
  std::atomic<bool> stop_{false};
  std::thread phone_thread_;
};

TEST_F(DownloadTaskTest, ACompleteDownloadEndsOkWithTheFileChannelClosedAndNoErrorMessage) {
  std::string content(40000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  start(task(content)).get();
  EXPECT_EQ(file_bytes(), content);
  ASSERT_EQ(received("download_end").size(), 1u);
  EXPECT_EQ(received("download_end")[0]["sha256"], support::hash::sha256_hex(content));
  EXPECT_EQ(received("download_accepted")[0]["display_filename"], "data.bin");
  EXPECT_TRUE(received("download_error").empty());
  EXPECT_TRUE(pc_->channel("vornix-file-v2:t-1")->close_called());
  EXPECT_EQ(pc_->close_calls(), 0);
  EXPECT_TRUE(logged("[MOBILE_DOWNLOAD] ended code=OK elapsed_ms="));
  EXPECT_EQ(gate_.available(), 2);  // the permit went back with the task
}

TEST_F(DownloadTaskTest, CancelledHalfwayTheFileChannelClosesAndThePhoneIsToldCancelled) {
  pc_->hold = true;  // the transfer waits on the backlog
  auto running = start(task(std::string(3 << 20, 'c')));
  auto ch = pc_->wait_channel("vornix-file-v2:t-1", 5s);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(ch->wait_sent(8, 5s));
  control_->set({State::Cancelled, ""});
  running.get();
  ASSERT_EQ(received("download_error").size(), 1u);
  EXPECT_EQ(received("download_error")[0], (json{{"type", "download_error"}, {"transfer_id", "t-1"}, {"code", "DOWNLOAD_CANCELLED"}}));
  EXPECT_TRUE(ch->close_called());
  EXPECT_LT(file_bytes().size(), content_.size());
  EXPECT_TRUE(logged("[MOBILE_DOWNLOAD] ended code=DOWNLOAD_CANCELLED elapsed_ms="));
}

TEST_F(DownloadTaskTest, AnAuthorizationChangeWinsOverACancellationInTheSameInstant) {
  auto t = task("abc");
  acc_->bump_identity_generation();
  control_->set({State::Cancelled, ""});
  start(std::move(t)).get();
  ASSERT_EQ(received("download_error").size(), 1u);
  EXPECT_EQ(received("download_error")[0]["code"], "DOWNLOAD_INTERRUPTED");
  EXPECT_TRUE(received("download_accepted").empty());
}

TEST_F(DownloadTaskTest, TheTimeLimitEndsADownloadThatWaitsOnThePhone) {
  phone_ = [](const json&) {};  // never ready
  auto t = task("abc");
  t.time_limit = 5s;
  auto running = start(std::move(t));
  ASSERT_TRUE(msg_->wait_sent(1, 5s));  // the offer
  clock_->advance(5s);
  running.get();
  EXPECT_EQ(received("download_error").at(0)["code"], "DOWNLOAD_TIMEOUT");
  EXPECT_TRUE(logged("[MOBILE_DOWNLOAD] ended code=DOWNLOAD_TIMEOUT elapsed_ms=5000"));
}

TEST_F(DownloadTaskTest, AFileChannelThatNeverConfirmsItsCloseTurnsSuccessIntoInterruptedAndEndsThePeer) {
  pc_->silent = true;
  phone_ = [this](const json& m) {
    if (m["type"] == "download_accepted") control_->set({State::Ready, ""});
    if (m["type"] == "download_end") {
      std::string bytes;
      for (const auto& f : pc_->made()->sent()) bytes += f.data;
      control_->set({State::Completed, support::hash::sha256_hex(bytes)});
    }
  };
  auto running = start(task("all of it"));
  for (int k = 0; k < 500 && (!pc_->made() || pc_->made()->closes.get() == 0); ++k) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(pc_->made() && pc_->made()->closes.get() > 0);
  EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout);  // waits 10 s for the close
  clock_->advance(10s);
  running.get();
  EXPECT_EQ(received("download_end").size(), 1u);
  EXPECT_EQ(pc_->close_calls(), 1);
  EXPECT_TRUE(logged("[MOBILE_DOWNLOAD] file channel closure not confirmed; ending peer"));
  EXPECT_TRUE(logged("[MOBILE_DOWNLOAD] ended code=DOWNLOAD_INTERRUPTED"));
}

TEST_F(DownloadTaskTest, ARelayPathRefusedEndsThePeerAndTheTerminalStatusIsOnlyLogged) {
  pc_->set_transports({true, rtc::DtlsState::Connected, rtc::IceState::Connected,
                       rtc::CandidatePair{rtc::CandidateType::Host, rtc::CandidateType::Relay}});
  start(task("abc")).get();
  EXPECT_EQ(pc_->close_calls(), 1);
  EXPECT_TRUE(msg_->sent().empty());
  EXPECT_TRUE(logged("[MOBILE_DOWNLOAD] ended code=DOWNLOAD_INTERRUPTED"));
  EXPECT_TRUE(logged("[MOBILE_DOWNLOAD] peer unavailable for terminal status"));
}

TEST_F(DownloadTaskTest, AFileReplacedAfterTheSearchIsRefusedWithItsCode) {
  auto t = task("original");
  std::filesystem::remove(root_ + "/data.bin");
  std::ofstream(root_ + "/data.bin", std::ios::binary) << "replaced";
  start(std::move(t)).get();
  EXPECT_EQ(received("download_error").at(0)["code"], "DOWNLOAD_FILE_CHANGED");
  EXPECT_TRUE(file_bytes().empty());
}

}  // namespace download_task_test
