// The download transfer over the scriptable stack: chunks, digest, confirmation and the ways a
// transfer ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mobile_session/download_transfer.h"
#include "platform/fake/fake_webrtc.h"
#include "support/hash.h"

using namespace tessaro_lib;
using namespace tessaro_lib::mobile_session;
using namespace std::chrono_literals;
using platform::fake::FakeDataChannel;
using platform::fake::FakePeerConnection;
using State = DownloadControl::State;

namespace {

// The bytes handed out (data_) and the size reported (size_) are separate on purpose: setting them
// apart plays a file that changed after it was offered.
class MemoryFile : public TransferFile {
 public:
  MemoryFile(std::string data, std::uint64_t size) : data_(std::move(data)), size_(size) {}
  std::string display_filename() const override { return "report.txt"; }
  std::string mime_type() const override { return "text/plain"; }
  std::uint64_t size() const override { return size_; }
  // Copies at most cap bytes from pos_ and moves pos_ on. At the end it returns 0 as a success,
  // not an error. For 16385 bytes and a cap of 16384, successive reads give 16384, 1 and 0.
  support::Result<std::size_t> read_chunk(char* buf, std::size_t cap) override {
    // The hook runs before the copy and counts from 1, so a test that acts on n == 2 does so after
    // the first chunk was read and before a byte of the second is taken.
    if (on_read) on_read(++reads);
    std::size_t n = std::min(cap, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  support::Status verify_after_transfer() override { return {}; }
  std::function<void(int)> on_read;
  int reads = 0;

 private:
  std::string data_;
  std::uint64_t size_;
  std::size_t pos_ = 0;
};

struct Transfer : ::testing::Test {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  support::Runtime runtime;
  FakePeerConnection pc{{}, nullptr};
  support::Watch<DownloadControl> control;
  // Members are initialised in the order they are declared: the clock must stand before this
  // signal, and the signal before conn_rx, which subscribes to it.
  ConnectionStateWriter conn = new_connection_state_signal(clock);
  ConnectionStateReceiver conn_rx = conn.subscribe();
  std::mutex slot_mu;
  std::shared_ptr<rtc::DataChannel> slot;
  std::vector<nlohmann::json> messages;  // to the phone on the message channel
  std::string content;
  std::uint64_t declared = 0;
  MemoryFile* file = nullptr;
  // Called on each newly opened file before the transfer receives it, which is the moment to
  // install on_read.
  std::function<void(MemoryFile&)> prepare;
  // What the phone does when it reads a message.
  std::function<void(const nlohmann::json&)> phone = [this](const nlohmann::json& m) {
    // The default phone replies from inside send_to_peer, so control already holds Ready or
    // Completed when the transfer gets control back and looks for the answer.
    if (m["type"] == "download_accepted") control.set({State::Ready, ""});
    // Echoes the digest it was sent, so the comparison succeeds unless a test replaces this phone.
    if (m["type"] == "download_end") control.set({State::Completed, m["sha256"].get<std::string>()});
  };

  void SetUp() override {
    update_connection_state(conn, PeerState::Connected);
  }
  TransferChecks checks() {
    TransferChecks c;
    // A default Status means success. These three gates therefore pass, and the endings tested
    // here come from the transfer itself.
    c.recheck_authorization = [] { return support::Status(); };
    c.require_peer_still_trusted = [] { return support::Status(); };
    c.require_authenticated_peer = [] { return support::Status(); };
    // Builds a new file from the present content and declared on each call, so one test can change
    // them and run again.
    c.open_for_transfer = [this]() -> support::Result<std::unique_ptr<TransferFile>> {
      auto f = std::make_unique<MemoryFile>(content, declared);
      file = f.get();
      if (prepare) prepare(*f);
      return std::unique_ptr<TransferFile>(std::move(f));
    };
    // The size is the declared one, not the number of bytes held. The fields have no type; the
    // transfer adds it, as messages[0] in the first test shows.
    c.offer_fields = [this](const TransferFile& f) -> support::Result<nlohmann::json> {
      return nlohmann::json{{"transfer_id", "t-1"}, {"display_filename", f.display_filename()}, {"size", f.size()},
                            {"mime_type", f.mime_type()}};
    };
    c.send_to_peer = [this](const nlohmann::json& m) {
      messages.push_back(m);
      phone(m);
      return support::Status();
    };
    return c;
  }
  // Blocks until the transfer ends. The control's state carries over from one run to the next, so
  // a test that runs twice has to put it back in between.
  support::Status run() {
    TransferContext ctx{pc, true, "t-1", control, conn_rx, runtime, *clock, slot_mu, slot};
    return serve_download(ctx, checks());
  }
  // The transfer reads the clock when it starts a wait: time moves on until it ends. With `from`,
  // time stands until `from` is set and then moves at most `up_to`, so a test can let one wait
  // expire without racing the longer ones.
  support::Status run_with_time_moving(const std::atomic<bool>* from = nullptr,
                                       support::Clock::Duration up_to = support::Clock::Duration::max()) {
    std::atomic<bool> done{false};
    support::Status result;
    // The transfer waits on the manual clock, so it needs a thread of its own while this one moves
    // time. The result is written before done is set and read only after the join.
    std::thread t([&] {
      result = run();
      done = true;
    });
    // Time moves in steps of one second until the transfer ends or up_to is used up; a budget of
    // 8s gives eight steps. After that, or before `from` is set, the loop only polls in real time.
    for (support::Clock::Duration moved{}; !done;) {
      if ((!from || *from) && moved < up_to) {
        clock->advance(1s);
        moved += 1s;
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    t.join();
    return result;
  }
  // The label ends in the transfer id that run() passes. The result is null while no such channel
  // was opened, which the timeout test checks.
  std::shared_ptr<FakeDataChannel> file_channel() { return pc.channel("vornix-file-v2:t-1"); }
};

// 16385 bytes is one more than a full chunk, the smallest file that needs two. The letters cycle,
// so the lone last byte is 'e' (16384 % 26 = 4) and a swapped or lost piece would change the
// digest.
TEST_F(Transfer, SendsTheFileInChunksAndSucceedsOnTheSameDigest) {
  for (std::size_t i = 0; i < 16385; ++i) content += static_cast<char>('a' + i % 26);
  declared = content.size();
  auto s = run();
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (nlohmann::json{{"type", "download_accepted"}, {"transfer_id", "t-1"},
                                         {"display_filename", "report.txt"}, {"size", 16385}, {"mime_type", "text/plain"}}));
  EXPECT_EQ(messages[1]["type"], "download_end");
  EXPECT_EQ(messages[1]["size"], 16385);
  EXPECT_EQ(messages[1]["sha256"], support::hash::sha256_hex(content));
  auto chunks = file_channel()->sent();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].data.size(), 16384u);
  EXPECT_EQ(chunks[1].data.size(), 1u);
  EXPECT_FALSE(chunks[0].text);
  // The transfer leaves its file channel in the slot it was given, where the owner of the slot can
  // reach it.
  EXPECT_EQ(slot, file_channel());
}

TEST_F(Transfer, AnEmptyFileSendsNoChunkAndTheEmptyDigest) {
  ASSERT_TRUE(run());
  EXPECT_TRUE(file_channel()->sent().empty());
  EXPECT_EQ(messages[1]["size"], 0);
  EXPECT_EQ(messages[1]["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Transfer, EndingsOfATransfer) {
  content = std::string(20000, 'x');
  declared = 19999;  // the file grew by one byte since it was offered
  // The first chunk brings the total to 16384, within 19999. The remaining 3616 bytes would make
  // it 20000, so the transfer stops before sending them.
  EXPECT_EQ(run().error(), "DOWNLOAD_FILE_CHANGED");
  ASSERT_EQ(file_channel()->sent().size(), 1u);  // the chunk with the extra byte never left

  // A digest written in capitals is not the one sent.
  control.set({});
  // With the size now correct, the run gets past the length check and reaches the comparison of
  // digests.
  declared = content.size();
  phone = [this](const nlohmann::json& m) {
    if (m["type"] == "download_accepted") control.set({State::Ready, ""});
    if (m["type"] == "download_end") {
      std::string upper = m["sha256"];
      // std::toupper is undefined for negative values, hence the cast to unsigned char first.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      control.set({State::Completed, upper});
    }
  };
  EXPECT_EQ(run().error(), "DOWNLOAD_HASH_MISMATCH");
}

TEST_F(Transfer, APhoneMessageOnTheFileChannelIsAProtocolViolation) {
  content = std::string(5 * 16384, 'y');
  declared = content.size();
  prepare = [this](MemoryFile& f) {
    f.on_read = [this](int n) {
      // Delivered from inside the second read, when the file channel exists and part of the file
      // is still to come.
      if (n == 2) file_channel()->deliver("{\"type\":\"oops\"}", true);
    };
  };
  EXPECT_EQ(run().error(), "DOWNLOAD_PROTOCOL_INVALID");
  // The exact count is left open; what matters is that the rest of the file is held back after the
  // violation.
  EXPECT_LT(file_channel()->sent().size(), 5u);
}

TEST_F(Transfer, APhoneThatNeverAnswersTheOfferTimesOutAndAGoneSessionCancels) {
  phone = [](const nlohmann::json&) {};
  support::Status result = run_with_time_moving();
  EXPECT_EQ(result.error(), "DOWNLOAD_TIMEOUT");
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(file_channel(), nullptr);  // no file channel was opened

  messages.clear();
  // Closing the watch ends the wait for the phone at once, which is why the run below needs nobody
  // to move the clock.
  control.close();
  EXPECT_EQ(run().error(), "DOWNLOAD_CANCELLED");
}

TEST_F(Transfer, TheConnectionMustRecoverBeforeTheNextChunk) {
  // Atomic because the transfer's thread sets it while the test's thread polls it.
  std::atomic<bool> disconnected{false};
  content = std::string(3 * 16384, 'z');
  declared = content.size();
  prepare = [this, &disconnected](MemoryFile& f) {
    f.on_read = [this, &disconnected](int n) {
      if (n == 2) {
        // The state changes before the flag is set. The clock starts only on the flag, so no time
        // passes before the recovery deadline has been fixed.
        update_connection_state(conn, PeerState::Disconnected);
        disconnected = true;
      }
    };
  };
  // From the drop, past the recovery window and short of the transfer's own waits: under load a
  // read or a send that spans the clock's moves must not end as a timeout.
  static_assert(kRecoveryWindow + 5s < kDownloadWait);
  support::Status result = run_with_time_moving(&disconnected, kRecoveryWindow + 5s);
  EXPECT_EQ(result.error(), "MOBILE_CHANNEL_CLOSED|disconnect recovery expired");
  // The second chunk had already been read when the connection dropped, yet it was never sent.
  EXPECT_EQ(file_channel()->sent().size(), 1u);
}

}  // namespace
