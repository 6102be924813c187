// Events sent to one window, the plugin builder and the numeric-pairing plugin's registration.
#include <atomic>
#include <thread>

#include <httplib.h>

#include "fixture.h"
#include "panic/panic.h"
#include "platform/bridge.h"
#include "platform/headless_shell.h"
#include "records/pairing.h"

using namespace cmdtest;

namespace {

// The fake shell records each emit with its target window, which stays empty for a broadcast.
// Payloads are JSON text, so a string keeps its quotes in the record and in what the listener
// hears.
TEST(WindowEvents, FakeShellKeepsTheTarget) {
  FakeShell shell;
  std::vector<std::string> heard;
  shell.listen("tray-action", [&](std::string_view p) { heard.emplace_back(p); });
  ASSERT_TRUE(shell.emit("tray-action", R"("show")").ok());
  ASSERT_TRUE(shell.emit_to("main", "tray-action", R"("quit")").ok());
  auto d = shell.deliveries();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].window, std::nullopt);
  EXPECT_EQ(d[1].window, std::optional<std::string>("main"));
  EXPECT_EQ(d[1].payload, R"("quit")");
  EXPECT_EQ(heard, (std::vector<std::string>{R"("show")", R"("quit")"})) << "listeners hear targeted events too";
}

// Two event clients of the bridge, one of the main window and one of another window.
TEST(WindowEvents, HeadlessBridgeDeliversOnlyToThatWindowsClients) {
  const fs::path root = fs::temp_directory_path() / ("vx_window_events_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  auto built = platform::build_headless_shell(platform::ShellBuilder{}, platform::ShellContext{}, root, {});
  ASSERT_TRUE(built.ok()) << built.error();
  auto shell = std::move(built->shell);
  // The loop holds its thread until stop_loop, so it runs beside the test.
  std::thread loop([&] { shell->run({}); });
  auto info = platform::bridge::read_info(root);
  ASSERT_TRUE(info.ok());

  // The reading thread fills `received` under the mutex, and the test reads it only after joining
  // that thread. `connected` is atomic because the test polls it while the reader runs.
  struct Client {
    explicit Client(std::string p) : path(std::move(p)) {}
    std::string path;
    std::string received;
    std::atomic<bool> connected{false};
    std::mutex mu;
  };
  // A path without a window parameter listens as the main window.
  Client main_client("/events"), other_client("/events?window=numeric-pairing");
  auto listen = [&](Client& c) {
    httplib::Client cli("127.0.0.1", info->port);
    cli.set_read_timeout(5, 0);
    // Get blocks while the stream is open. Returning false from the receiver ends it, once the
    // closing event has been seen.
    cli.Get(c.path.c_str(), {{platform::bridge::kTokenHeader, info->token}}, [&](const char* data, size_t n) {
      std::lock_guard lk(c.mu);
      c.received.append(data, n);
      // Set by the first bytes to arrive, so the bridge has to send something on connecting,
      // before any event is emitted.
      c.connected = true;
      // The whole text is searched, not just the new piece, since the event's name may be split
      // between two reads.
      return c.received.find("event: done") == std::string::npos;
    });
  };
  std::thread t1([&] { listen(main_client); });
  std::thread t2([&] { listen(other_client); });
  // Waits up to three seconds, 300 times 10 ms. An event emitted before a client is connected
  // could be missed by it.
  for (int i = 0; i < 300 && !(main_client.connected && other_client.connected); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(main_client.connected && other_client.connected);

  // The broadcast goes last and ends both clients, so by then each has received what was meant for
  // it and an absent event was really not sent there.
  ASSERT_TRUE(shell->emit_to("main", "processing-status-updated", R"({"revision":1})").ok());
  ASSERT_TRUE(shell->emit_to("numeric-pairing", "pairing", "2").ok());
  ASSERT_TRUE(shell->emit("done", "null").ok());
  t1.join();
  t2.join();
  // Each event is a name line, a data line and an empty line that ends it.
  EXPECT_NE(main_client.received.find("event: processing-status-updated\ndata: {\"revision\":1}\n\n"), std::string::npos);
  EXPECT_EQ(main_client.received.find("event: pairing"), std::string::npos);
  EXPECT_NE(other_client.received.find("event: pairing\ndata: 2\n\n"), std::string::npos);
  EXPECT_EQ(other_client.received.find("processing-status-updated"), std::string::npos);

  // Stopping the loop lets its thread finish; only then are the shell and its directory removed.
  shell->stop_loop(0);
  loop.join();
  shell.reset();
  fs::remove_all(root);
}

// Commands are addressed as plugin:name|command, so a bar or a colon inside the name would make
// the address ambiguous. A bad name or a null handler comes back as an error result with an exact
// text.
TEST(Plugins, BuilderRefusesPluginsTheShellCannotRoute) {
  auto handler = [](platform::Invocation&) { return false; };
  EXPECT_TRUE(platform::build_plugin("numeric-pairing", handler).ok());
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "a plugin needs a name"},
      {"numeric|pairing", "plugin name `numeric|pairing` may hold only a-z, 0-9, '-' and '_'"},
      {"Numeric", "plugin name `Numeric` may hold only a-z, 0-9, '-' and '_'"},
      {"a:b", "plugin name `a:b` may hold only a-z, 0-9, '-' and '_'"},
  };
  for (const auto& [name, text] : refused) {
    auto r = platform::build_plugin(name, handler);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), text);
  }
  auto none = platform::build_plugin("x", nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "plugin `x` has no command handler");
}

using PairingPlugin = Bound;

// This shell has the plugin and no handler of its own, so whatever the plugin does not answer ends
// as "not found".
TEST_F(PairingPlugin, AnswersExactlyItsFiveCommands) {
  auto plugin = commands::numeric_pairing_plugin();
  EXPECT_EQ(plugin.name, "numeric-pairing");
  platform::ShellBuilder b;
  b.plugin(std::move(plugin));
  EXPECT_EQ(b.registrations(), std::vector<std::string>{"plugin:numeric-pairing"});
  FakeShell shell(std::move(b));

  // Inputs in array form, with the fields given by position. They must decode, or the rejection
  // would be an invalid-args text and not the one expected below.
  const std::map<std::string, std::string> inputs = {{"open_window", R"(["u"])"},
                                                     {"status", R"(["u"])"},
                                                     {"approve", R"(["u","w","1","op",null])"},
                                                     {"cancel", R"(["u","w","1","op","b"])"},
                                                     {"close_window", R"(["u","w","1"])"}};
  for (const auto& [name, input] : inputs) {
    // The handler and the records' command set agree on the names.
    EXPECT_TRUE(records::numeric_pairing_command(name).has_value()) << name;
    // After decoding, the body refuses a caller that is not the main window.
    EXPECT_EQ(rejection(shell.call("plugin:numeric-pairing|" + name, R"({"input":)" + input + "}")),
              "MOBILE_AUTH_BINDING_FAILED|numeric pairing context mismatch");
  }
  // Names must match exactly: another case, a hyphen, a trailing space or underscore, a command
  // from outside the plugin and an empty name are all unknown.
  for (const std::string name : {"Status", "open-window", "close_window ", "approve_", "search_files", ""})
    EXPECT_EQ(rejection(shell.call("plugin:numeric-pairing|" + name, R"({"input":["u"]})")),
              "Command plugin:numeric-pairing|" + name + " not found")
        << name;
  // Without the plugin prefix, the plugin's own command is not reached.
  EXPECT_EQ(rejection(shell.call("status", R"({"input":["u"]})")), "Command status not found");
}

}  // namespace
