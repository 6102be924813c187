// Our data-channel stack as a peer that a benchmark drives line by line (JSON on stdin, one JSON
// answer per line on stdout). Used by webrtc_bench.mjs against Chromium and against itself.
//   {"cmd":"offer","ice":[...]}             -> {"offer":sdp,"t0":ms}   (new connection, channel "bench")
//   {"cmd":"answer","sdp":...}              -> {"open":ms}             (wall-clock ms the channel opened)
//   {"cmd":"send","bytes":N,"chunk":C}      -> {"sent":N,"ms":elapsed} (buffered amount held under 1 MiB)
//   {"cmd":"recv","bytes":N}                -> {"got":N,"ms":elapsed}  (first message to the last)
//   {"cmd":"self","bytes":N,"chunk":C}      -> {"mbps":...,"ms":...}   (our stack to itself)
//   {"cmd":"pair"}                          -> {"local":t,"remote":t}
//   {"cmd":"states"} / {"cmd":"ping","text":t} -> {"states":[[ms,state],...]} / {"echoed":bool}
//   {"cmd":"close"} / {"cmd":"cpu"}         -> {"closed":true} / {"cpu_ms":user+system}
#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/webrtc.h"
#include "support/watch.h"

using namespace tessaro_lib::platform::webrtc;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Uses the system clock, whose epoch is shared between processes, so the driver can set these
// times against its own. Durations below use the steady clock instead.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Receives a connection's callbacks and turns them into values the command loop can wait on.
// States are kept as the plain integers of their enums, which is also how they go out in the JSON.
struct Handler : PeerHandler {
  tessaro_lib::support::Watch<int> gathering{0};
  tessaro_lib::support::Watch<int> peer{1};
  tessaro_lib::support::Watch<std::shared_ptr<DataChannel>> incoming{nullptr};
  std::int64_t t_gathered = 0, t_connecting = 0, t_connected = 0;
  // Guards history, which a callback may extend while the "states" command copies it.
  std::mutex mu;
  std::vector<std::pair<std::int64_t, int>> history;  // wall ms, peer state
  void on_gathering_state(GatheringState s) override {
    // The time is stored before the watch is set, so whoever the watch wakes finds it filled in.
    if (s == GatheringState::Complete) t_gathered = wall_ms();
    gathering.set(static_cast<int>(s));
  }
  void on_peer_state(PeerState s) override {
    // Entering a state again overwrites its time, so these two fields hold the latest entry, while
    // history keeps each change.
    if (s == PeerState::Connecting) t_connecting = wall_ms();
    if (s == PeerState::Connected) t_connected = wall_ms();
    {
      std::lock_guard<std::mutex> g(mu);
      history.emplace_back(wall_ms(), static_cast<int>(s));
    }
    peer.set(static_cast<int>(s));
  }
  // Called for a channel the other side created. The "self" command waits on incoming to get the
  // receiving end; in "offer" this program creates the channel itself.
  bool on_data_channel(std::shared_ptr<DataChannel> ch) override {
    incoming.set(std::move(ch));
    return true;
  }
};


// Waits in slices of at most 50 ms so that the deadline and an ended channel are noticed soon.
// Events read here are consumed. The last is_open() covers a channel that was open on entry or
// opened just as the time ran out.
bool wait_open(DataChannel& ch, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ch.is_open() && std::chrono::steady_clock::now() < deadline) {
    auto e = ch.next_event(50ms);
    if (e && e->kind == ChannelEvent::Kind::Opened) return true;
    if (ch.ended()) return false;
  }
  return ch.is_open();
}

// Splits the total into messages of chunk bytes with a shorter last one: 100000 bytes with a chunk
// of 65536 go out as 65536 and 34464. chunk must be above zero, or sent would never grow.
void send_all(DataChannel& ch, std::uint64_t bytes, std::size_t chunk) {
  std::string msg(chunk, 'v');
  std::uint64_t sent = 0;
  while (sent < bytes) {
    // The wait comes before the message is queued, so the buffer can exceed 1 MiB by up to one
    // message.
    if (!ch.wait_buffered_at_most(1 << 20, 30s)) throw std::runtime_error("send stalled");
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, bytes - sent));
    if (n != msg.size()) msg.resize(n);
    if (!ch.send(msg, false)) throw std::runtime_error("send failed");
    sent += n;
  }
  // Waits for the buffer to drain, so that the time "send" reports covers more than queueing the
  // data.
  ch.wait_buffered_at_most(0, 60s);
}

// Reads until `bytes` arrived; elapsed ms from the first message to the last.
std::int64_t recv_all(DataChannel& ch, std::uint64_t bytes) {
  std::uint64_t got = 0;
  std::chrono::steady_clock::time_point first{};
  while (got < bytes) {
    // The 30 s limit applies to each event, not to the whole transfer.
    auto e = ch.next_event(30s);
    if (!e) throw std::runtime_error("receive stalled");
    if (e->kind != ChannelEvent::Kind::Message) continue;
    // The clock starts at the first message, so the time the sender takes to begin is not counted.
    if (got == 0) first = std::chrono::steady_clock::now();
    got += e->data.size();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first).count();
}

}  // namespace

int main() {
  auto stack = make_stack();
  // These three outlive a single command: "offer" fills them and the later commands use them, so
  // "offer" has to come before "answer", "send", "recv", "ping", "pair" and "states". "close"
  // leaves handler in place, so the state history can still be read afterwards.
  std::shared_ptr<Handler> handler;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> ch;
  std::string line;
  while (std::getline(std::cin, line)) {
    json out;
    try {
      json in = json::parse(line);
      std::string cmd = in.at("cmd");
      if (cmd == "offer") {
        if (pc) (void)pc->close();
        // A fresh handler starts with empty history and gathering at 0, so the wait below cannot
        // be satisfied by the previous connection.
        handler = std::make_shared<Handler>();
        out["t0"] = wall_ms();
        Config cfg;
        if (in.contains("ice"))
          for (const auto& s : in["ice"])
            cfg.ice_servers.push_back(IceServer{s.at("urls").get<std::vector<std::string>>(),
                                                s.value("username", ""), s.value("credential", "")});
        auto r = stack->create_peer_connection(cfg, handler);
        if (!r) throw std::runtime_error(r.error());
        pc = *r;
        // The channel is created before the offer because an offer describes only what the
        // connection already has; without it there would be no data section to negotiate.
        auto c = pc->create_data_channel("bench");
        if (!c) throw std::runtime_error(c.error());
        ch = *c;
        if (auto s = pc->create_offer(); !s) throw std::runtime_error(s.error());
        // The description is read only after this wait, since no command passes candidates
        // separately: the one SDP has to carry them.
        if (!handler->gathering.wait_until_value([](int v) { return v == 3; }, 20s)) throw std::runtime_error("gathering");
        out["offer"] = *pc->local_description();
      } else if (cmd == "answer") {
        if (auto s = pc->set_remote_answer(in.at("sdp").get<std::string>()); !s) throw std::runtime_error(s.error());
        if (!wait_open(*ch, 20s)) throw std::runtime_error("channel did not open");
        out["open"] = wall_ms();
        out["gathered"] = handler->t_gathered;
        out["connecting"] = handler->t_connecting;
        out["connected"] = handler->t_connected;
      } else if (cmd == "send") {
        auto t = std::chrono::steady_clock::now();
        send_all(*ch, in.at("bytes").get<std::uint64_t>(), in.at("chunk").get<std::size_t>());
        out["sent"] = in.at("bytes");
        out["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
      } else if (cmd == "recv") {
        out["ms"] = recv_all(*ch, in.at("bytes").get<std::uint64_t>());
        // recv_all returns only once at least this many bytes arrived and throws otherwise, so the
        // requested number can be echoed.
        out["got"] = in.at("bytes");
      } else if (cmd == "states") {
        std::lock_guard<std::mutex> g(handler->mu);
        out["states"] = json::array();
        for (const auto& [t, st] : handler->history) out["states"].push_back({t, st});
      } else if (cmd == "ping") {
        // A text message the page echoes back.
        std::string text = in.at("text");
        if (auto s = ch->send(text, true); !s) throw std::runtime_error(s.error());
        auto deadline = std::chrono::steady_clock::now() + 10s;
        bool echoed = false;
        // Other events are read and dropped until the same text returns. No echo within 10 s is
        // answered with false, not with an error.
        while (!echoed && std::chrono::steady_clock::now() < deadline) {
          auto e = ch->next_event(100ms);
          echoed = e && e->kind == ChannelEvent::Kind::Message && e->data == text;
        }
        out["echoed"] = echoed;
      } else if (cmd == "pair") {
        auto t = pc->transports();
        // Without a selected pair the answer has no "local" or "remote", only the state.
        if (t.selected_pair) {
          out["local"] = static_cast<int>(t.selected_pair->local);
          out["remote"] = static_cast<int>(t.selected_pair->remote);
        }
        out["state"] = static_cast<int>(pc->state());
      } else if (cmd == "self") {
        std::uint64_t bytes = in.at("bytes");
        std::size_t chunk = in.at("chunk");
        // Both ends live in this process and the descriptions are handed over directly: a offers,
        // b answers. The connection held in pc is not touched.
        auto ha = std::make_shared<Handler>(), hb = std::make_shared<Handler>();
        auto a = *stack->create_peer_connection(Config{}, ha);
        auto b = *stack->create_peer_connection(Config{}, hb);
        auto ca = *a->create_data_channel("bench");
        (void)a->create_offer();
        // Each side finishes gathering before its description is handed over, because it is passed
        // only once.
        ha->gathering.wait_until_value([](int v) { return v == 3; }, 20s);
        (void)b->set_remote_offer(*a->local_description());
        (void)b->create_answer();
        hb->gathering.wait_until_value([](int v) { return v == 3; }, 20s);
        (void)a->set_remote_answer(*b->local_description());
        if (!wait_open(*ca, 20s)) throw std::runtime_error("channel did not open");
        // b's end of the channel arrives through its callback, possibly later than a's end opens,
        // so it needs its own wait.
        if (!hb->incoming.wait_until_value([](const auto& v) { return v != nullptr; }, 20s)) throw std::runtime_error("no channel");
        auto cb = hb->incoming.get();
        std::int64_t ms = 0;
        // Receiving runs on its own thread because send_all blocks this one until the data has
        // left the buffer. ms is written there and read only after join().
        std::thread reader([&] { ms = recv_all(*cb, bytes); });
        send_all(*ca, bytes, chunk);
        reader.join();
        out["ms"] = ms;
        // Megabytes of 10^6 bytes per second, not megabits: 100000000 bytes in 500 ms give 200.
        // The floor of 1 ms avoids dividing by zero when everything arrives within a millisecond.
        out["mbps"] = static_cast<double>(bytes) / 1e6 / (static_cast<double>(std::max<std::int64_t>(ms, 1)) / 1000.0);
        (void)a->close();
        (void)b->close();
      } else if (cmd == "close") {
        if (pc) (void)pc->close();
        pc.reset();
        ch.reset();
        out["closed"] = true;
      } else if (cmd == "cpu") {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        // User plus system time since the process started, so the cost of one step is the
        // difference of two readings. For 1.7 s and 0.6 s: 1 * 1000 + 1300000 / 1000 = 2300.
        out["cpu_ms"] = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
      } else {
        out["error"] = "unknown command";
      }
    } catch (const std::exception& e) {
      // A failed command still gets its one answer and the loop goes on. Fields set before the
      // failure stay, so a failed "offer" may carry "t0" beside "error".
      out["error"] = e.what();
    }
    // endl flushes, which the driver depends on: it would otherwise wait for an answer still
    // sitting in the output buffer.
    std::cout << out.dump() << std::endl;
  }
  // Input can end without a "close" command, so an open connection is closed here.
  if (pc) (void)pc->close();
  return 0;
}
