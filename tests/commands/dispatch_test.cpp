/*
 * Sends calls by name through a fake shell and checks what the command layer answers, from the
 * lookup in the command table through argument decoding to the bound body and its JSON reply. A
 * command that is known but has no body bound is refused with COMMAND_NOT_AVAILABLE, and many
 * tests use that refusal as the sign that decoding went through. Bindings are shared by the whole
 * process and outlive a shell, so the Dispatch fixture clears them around each test. Later tests
 * cover failing bodies and the thread a body runs on.
 */
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "commands/table.h"
#include "panic/panic.h"
#include "platform/fake/fake_shell.h"

using namespace tessaro_lib;
using nlohmann::json;
using platform::fake::FakeShell;

namespace {

// The two states are plain ints with different values, 7 and 8, so a body's answer shows which of
// them it was handed. Without with_state, neither kind is managed.
std::unique_ptr<FakeShell> make_shell(bool with_state = false) {
  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler).plugin("numeric-pairing", commands::numeric_pairing_handler);
  if (with_state) {
    b.manage(commands::kCoordinatorStateKind, std::make_shared<int>(7));
    b.manage(commands::kCursorProviderKind, std::make_shared<int>(8));
  }
  return std::make_unique<FakeShell>(std::move(b));
}

// Refusals arrive as JSON strings, and parsing takes the quotes and escapes off. If the call
// succeeded or wasn't answered, this records a failure and returns an empty string, so the test
// goes on.
std::string rejection(const platform::fake::CallResult& r) {
  EXPECT_TRUE(r.answered);
  EXPECT_FALSE(r.ok) << r.json;
  return r.answered && !r.ok ? json::parse(r.json).get<std::string>() : std::string();
}

// Cleared before as well as after, since tests outside this fixture run in the same process and a
// leftover body would turn an expected COMMAND_NOT_AVAILABLE into an answer.
struct Dispatch : ::testing::Test {
  void SetUp() override { commands::clear_bindings(); }
  void TearDown() override { commands::clear_bindings(); }
};

}  // namespace

TEST(CommandTable, HoldsEveryCommandOnce) {
  const auto& t = commands::command_table();
  EXPECT_EQ(t.size(), 166u);
  size_t sync = 0;
  std::set<std::string> names;
  for (const auto& c : t) {
    // The comparison adds 0 or 1, so this counts the synchronous commands: 73 of 166, which leaves
    // 93.
    sync += c.mode == commands::Mode::Sync;
    names.insert(c.name);
    const std::string n = c.name;
    EXPECT_GE(n.size(), 9u) << n;
    EXPECT_LE(n.size(), 39u) << n;
    // The allowed set has no ':' and no '|', the characters that set off the plugin and its
    // command in names such as plugin:numeric-pairing|approve.
    EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << n;
  }
  EXPECT_EQ(sync, 73u);
  // A set drops repeats, so the same 166 as the table's size proves that no name occurs twice.
  EXPECT_EQ(names.size(), 166u);
  EXPECT_EQ(commands::numeric_pairing_table().size(), 5u);

  const auto* sf = commands::find_command(t, "search_files");
  ASSERT_NE(sf, nullptr);
  EXPECT_EQ(sf->mode, commands::Mode::Async);
  // Must stop the test on a mismatch, because the next lines index params[5].
  ASSERT_EQ(sf->params.size(), 11u);
  EXPECT_STREQ(sf->params[5].key, "page");
  EXPECT_EQ(sf->params[5].kind, commands::ArgKind::Int32);
}

TEST_F(Dispatch, UnknownNamesAreNotFound) {
  auto shell = make_shell();
  // Near misses of real names: another case, a trailing space, one letter less or more, and the
  // empty name. "approve" exists only inside the plugin and is not found without its prefix.
  for (const std::string name : {"Search_files", "search_files ", "search_file", "search_filesx", "get_file", "",
                                 "approve", "plugin:numeric-pairing|nope", "plugin:other|approve"})
    EXPECT_EQ(rejection(shell->call(name)), "Command " + name + " not found") << name;
}

// No body is bound in this test. A case that expects COMMAND_NOT_AVAILABLE therefore means that
// all its arguments were accepted, and one that expects "invalid args" names the first key that
// failed.
TEST_F(Dispatch, ArgumentsAreDecodedByKeyInOrder) {
  auto shell = make_shell();
  const std::string na_search = "COMMAND_NOT_AVAILABLE|name=search_files";
  struct Case {
    // Only the start of the message is compared, which leaves the detail after the colon open in
    // most cases.
    std::string cmd, args, expected_prefix;
  };
  const std::string bad_page = "invalid args `page` for command `search_files`: ";
  // Numbers are tested at their edges: 2147483648 is one above the largest Int32 and
  // 9223372036854775807 is the largest 64-bit value, so one more is refused. 5.0 is refused though
  // it is whole. {"pageSize":"x"} has two errors, and the missing page is reported, as it comes
  // first. A page of -1 is refused by get_processing_scan_retries but accepted by
  // get_processing_files, so signedness belongs to the command. A structure may also be given as
  // an array of its fields in order.
  const std::vector<Case> cases = {
      {"search_files", R"({"page":1.5,"pageSize":1})", bad_page},
      {"search_files", R"({"page":"1","pageSize":1})", bad_page},
      {"search_files", R"({"page":2147483648,"pageSize":1})", bad_page},
      {"search_files", R"({"page":5.0,"pageSize":1})", bad_page},
      {"search_files", R"({"page":1,"pageSize":1,"extra":true,"query":null})", na_search},
      {"search_files", R"({"pageSize":"x"})",
       "invalid args `page` for command `search_files`: command search_files missing required key page"},
      {"search_files", R"({"page":1,"pageSize":1,"tagIds":[1,"2"]})", "invalid args `tagIds` for command `search_files`: "},
      {"get_recent_files", R"({})", "COMMAND_NOT_AVAILABLE|name=get_recent_files"},
      {"get_recent_files", R"({"limit":null})", "COMMAND_NOT_AVAILABLE|name=get_recent_files"},
      {"get_recent_files", R"({"limit":-1})", "invalid args `limit` for command `get_recent_files`: "},
      {"get_processing_scan_retries", R"({"page":-1,"pageSize":1})", "invalid args `page` for command"},
      {"get_processing_files", R"({"stage":"ocr","outcome":{"failed":null},"page":-1,"pageSize":1})",
       "COMMAND_NOT_AVAILABLE|name=get_processing_files"},
      {"get_processing_files", R"({"stage":"pdf","outcome":"failed","page":1,"pageSize":1})", "invalid args `stage`"},
      {"clear_duplicate_selection", R"({"resultId":9223372036854775807})", "COMMAND_NOT_AVAILABLE"},
      {"clear_duplicate_selection", R"({"resultId":9223372036854775808})", "invalid args `resultId`"},
      {"submit_feedback", R"({"input":{},"progress":"__CHANNEL__:12"})",
       "invalid args `input` for command `submit_feedback`: missing field `clientSubmissionId`"},
      {"submit_feedback", R"({"input":["s","bug","d",false,null,null,null],"progress":"__CHANNEL__:12"})",
       "COMMAND_NOT_AVAILABLE"},
      {"submit_feedback", R"({"input":["s","bug","d",false,null,null,null],"progress":"12"})",
       "invalid args `progress`"},
      {"delete_and_replace_with_shortcuts", R"({"operations":[{}, 3]})", "invalid args `operations`"},
      {"retry_processing_scan_scope", R"({"jobId":1})", "COMMAND_NOT_AVAILABLE|name=retry_processing_scan_scope"},
      {"add_scan_directory", R"({"path":"/a"})", "COMMAND_NOT_AVAILABLE|name=add_scan_directory"},
      {"scan_directory", R"({"dirId":1,"dirPath":"/a"})", "COMMAND_NOT_AVAILABLE|name=scan_directory"},
      {"scan_directory", R"({"dirId":"x","dirPath":"/a"})", "invalid args `dirId`"},
      {"normalize_rich_clipboard_images", R"({"expectedMarker":"m","expectedImageCount":1})",
       "the current web view is not a window"},
  };
  for (const auto& c : cases) {
    const std::string got = rejection(shell->call(c.cmd, c.args));
    EXPECT_EQ(got.rfind(c.expected_prefix, 0), 0u) << c.cmd << " " << c.args << " -> " << got;
  }
}

TEST_F(Dispatch, BytesBodies) {
  auto shell = make_shell();
  // A raw body has no keys to look up, so a command with parameters fails at its first one.
  EXPECT_EQ(rejection(shell->call_bytes("create_smart_folder", "raw")),
            "invalid args `name` for command `create_smart_folder`: command create_smart_folder expected a value for "
            "key name but the IPC call used a bytes payload");
  // Filled by the body through a reference and read only after the call has returned.
  std::string seen;
  ASSERT_TRUE(commands::bind_sync("stage_feedback_image", [&](commands::Call& c) -> support::Result<commands::Answer> {
                seen = c.raw_body();
                return json(nullptr);
              }).ok());
  ASSERT_TRUE(commands::bind_sync("get_version", [](commands::Call&) -> support::Result<commands::Answer> { return json("v"); }).ok());
  // The byte 0x89 can't start a UTF-8 character, so this payload would not survive being read as
  // JSON text; it has to reach raw_body() untouched.
  auto r = shell->call_bytes("stage_feedback_image", std::string("\x89PNG", 4));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null") << "no value answers null";
  EXPECT_EQ(seen, std::string("\x89PNG", 4));
  // "junk" isn't JSON either, so success shows that the body was not parsed at all.
  EXPECT_TRUE(shell->call_bytes("get_version", "junk").ok) << "a command without keys ignores its body";
}

TEST_F(Dispatch, BodiesGetDecodedValuesAndInjectedState) {
  auto shell = make_shell(true);
  ASSERT_TRUE(commands::bind_async("scan_directory", [](commands::Call& c) -> support::Result<commands::Answer> {
                // The cast is unchecked: the type here has to be the one registered under this
                // kind in make_shell.
                auto st = std::static_pointer_cast<int>(c.state(commands::kCoordinatorStateKind));
                return json{{"dir", c.get_int("dirId")}, {"path", c.get_string("dirPath")}, {"state", *st}};
              }).ok());
  auto r = shell->call("scan_directory", R"({"dirId":4,"dirPath":"/x"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(json::parse(r.json), json({{"dir", 4}, {"path", "/x"}, {"state", 7}}));
  ASSERT_TRUE(commands::bind_async("rename_smart_folder", [](commands::Call&) -> support::Result<commands::Answer> {
                return support::err("SMART_FOLDER_NOT_FOUND|id=3");
              }).ok());
  // The error text of a body becomes the rejection as it stands, with no prefix added.
  EXPECT_EQ(rejection(shell->call("rename_smart_folder", R"({"id":3,"newName":"n"})")), "SMART_FOLDER_NOT_FOUND|id=3");
  ASSERT_TRUE(commands::bind_sync("get_ui_setting", [](commands::Call&) -> support::Result<commands::Answer> {
                return json(std::string("\xff"));  // cannot be serialised
              }).ok());
  // The byte 0xff isn't valid UTF-8, so the JSON library throws when it writes the value out. The
  // caller must still get a refusal, whatever its wording.
  EXPECT_FALSE(rejection(shell->call("get_ui_setting", R"({"key":"k"})")).empty());
  ASSERT_TRUE(commands::bind_sync("start_drag_sampling", [](commands::Call& c) -> support::Result<commands::Answer> {
                return json(*std::static_pointer_cast<int>(c.state(commands::kCursorProviderKind)));
              }).ok());
  EXPECT_EQ(shell->call("start_drag_sampling").json, "8");
  // An answer written as text goes out byte for byte; a binary value of another kind is a tree.
  ASSERT_TRUE(commands::bind_sync("get_version", [](commands::Call&) -> support::Result<commands::Answer> {
                return commands::written_answer(R"([[{"b":1, "a":"<mark>x</mark>"}],1])");
              }).ok());
  // Parsing this text and writing it again would sort "a" before "b" and drop the space after the
  // comma, so equality shows that it was passed through as written.
  EXPECT_EQ(shell->call("get_version").json, R"([[{"b":1, "a":"<mark>x</mark>"}],1])");
  // Binding a name again replaces its body, as the different answer below shows.
  ASSERT_TRUE(commands::bind_sync("get_version", [](commands::Call&) -> support::Result<commands::Answer> {
                return commands::Answer::binary({1, 2}, 7);
              }).ok());
  EXPECT_EQ(shell->call("get_version").json, R"({"bytes":[1,2],"subtype":7})");
  // Without a body the missing state is never read; with one, the body cannot run without it.
  const char* event = R"({"payload":{"file_path":"/a","event_kind":1,"timestamp":2}})";
  // The missing body is reported ahead of the missing state, so this check has to run before the
  // bind below.
  EXPECT_EQ(rejection(make_shell(false)->call("log_file_event", event)), "COMMAND_NOT_AVAILABLE|name=log_file_event");
  ASSERT_TRUE(commands::bind_sync("log_file_event", [](commands::Call&) -> support::Result<commands::Answer> {
                return json(nullptr);
              }).ok());
  // This is a new shell, yet it finds the body bound above. Only the state belongs to the shell.
  EXPECT_EQ(rejection(make_shell(false)->call("log_file_event", event)),
            "state not managed for key `state` on command `log_file_event`");
}

TEST_F(Dispatch, BindRefusesWrongNamesAndModes) {
  auto noop = [](commands::Call&) -> support::Result<commands::Answer> { return json(nullptr); };
  // A bind is refused unless the name is in the table and the mode is the one listed there, so a
  // misspelt or misplaced body shows up at binding time and not at the first call.
  EXPECT_FALSE(commands::bind_sync("no_such_command", noop).ok());
  EXPECT_FALSE(commands::bind_sync("search_files", noop).ok()) << "search_files is asynchronous";
  EXPECT_FALSE(commands::bind_async("get_version", noop).ok());
  EXPECT_TRUE(commands::bind_plugin("numeric-pairing", "approve", noop).ok());
  // The plugin has a table of its own: search_files is a command, but not one of the plugin's.
  EXPECT_FALSE(commands::bind_plugin("numeric-pairing", "search_files", noop).ok());

  auto shell = make_shell();
  EXPECT_TRUE(shell->call("plugin:numeric-pairing|approve", R"({"input":["u","w","1","o",null]})").ok);
  // The refusal names the command without its plugin prefix. The input is an object here and an
  // array in the call above; both forms decode.
  EXPECT_EQ(rejection(shell->call("plugin:numeric-pairing|status", R"({"input":{"expected_user_id":"u"}})")),
            "COMMAND_NOT_AVAILABLE|name=status");
}

TEST_F(Dispatch, FailingBodiesStillAnswer) {
  auto shell = make_shell();
  // Atomic because the hook may run on the thread of the failing body, which for an async command
  // need not be this one.
  std::atomic<int> hook_calls{0};
  panic::set_hook([&](const panic::PanicInfo&) { ++hook_calls; });
  ASSERT_TRUE(commands::bind_async("create_smart_folder", [](commands::Call&) -> support::Result<commands::Answer> {
                throw std::runtime_error("boom");
              }).ok());
  ASSERT_TRUE(commands::bind_sync("clear_ai_results", [](commands::Call&) -> support::Result<commands::Answer> {
                panic::raise("sync boom");
              }).ok());
  // A thrown exception and a raised panic give the same kind of answer, and the text "boom" stays
  // out of it.
  EXPECT_EQ(rejection(shell->call("create_smart_folder", R"({"name":"a"})")),
            "COMMAND_INTERNAL_ERROR|name=create_smart_folder");
  EXPECT_EQ(rejection(shell->call("clear_ai_results")), "COMMAND_INTERNAL_ERROR|name=clear_ai_results");
  // Read right after the second answer, so it relies on the hook having run before the answer goes
  // out.
  EXPECT_EQ(hook_calls.load(), 2) << "each failure is reported as a panic";
  // The hook holds a reference to the local counter and must be removed before this function
  // returns.
  panic::set_hook({});
}

TEST_F(Dispatch, AsyncCallsAnswerIndependently) {
  auto shell = make_shell();
  std::atomic<int> running{0};
  ASSERT_TRUE(commands::bind_async("record_search_history", [&](commands::Call& c) -> support::Result<commands::Answer> {
                // Each body waits until the other has started as well. If calls were handled one
                // after the other, the first would spin forever, so a regression here shows as a
                // hang and not as a failed check. The counter is never lowered, which lets both
                // leave the loop.
                ++running;
                while (running.load() < 2) std::this_thread::yield();  // both run at once
                return json(c.get_string("query"));
              }).ok());
  platform::fake::CallResult a, b;
  // call() returns with the answer, so two calls at once take two threads. Each writes its own
  // result, read only after the joins.
  std::thread ta([&] { a = shell->call("record_search_history", R"({"query":"one"})"); });
  std::thread tb([&] { b = shell->call("record_search_history", R"({"query":"two"})"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.json, "\"one\"");
  EXPECT_EQ(b.json, "\"two\"");
}

// A quick async body runs on a caller's thread that waits for its answer, as long as no more
// such bodies run at once than the command pool has threads; past that, for any other caller and
// for any other body, on the pool.
TEST_F(Dispatch, QuickBodiesRunOnACallerThatWaits) {
  // Guards release and held, which the holding bodies and this thread both use.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int held = 0;
  // Answers with a hash of the id of the thread it runs on, so a test can compare places. The
  // query "hold" keeps the body, and the thread under it, busy until release is set.
  const auto body = [&](commands::Call& c) -> support::Result<commands::Answer> {
    if (c.get_string("query") == "hold") {
      std::unique_lock lk(mu);
      ++held;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    return json(std::hash<std::thread::id>()(std::this_thread::get_id()));
  };
  ASSERT_TRUE(commands::bind_async("search_files", body).ok());
  // The same body under a second name: any difference in where it runs comes from the command and
  // not from the code.
  ASSERT_TRUE(commands::bind_async("record_search_history", body).ok());
  // The thread the body ran on, once it answered.
  auto run = [](const char* command, const char* query, bool caller_waits) {
    // Shared with the answer, which may come after a run that gave up waiting.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto got = answer->get_future();
    platform::Invocation inv;
    inv.command = command;
    inv.body = std::string(R"({"page":1,"pageSize":20,"query":")") + query + "\"}";
    inv.caller_waits = caller_waits;
    // The prefix keeps an error text from passing for a thread's hash in the comparisons below.
    inv.respond = [answer](bool ok, std::string text) { answer->set_value(ok ? text : "refused: " + text); };
    EXPECT_TRUE(commands::invoke_handler(inv));
    // A lost answer ends as "no answer" after ten seconds instead of blocking the test. When the
    // body runs on the caller's thread, the answer is already there at this point.
    if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::string("no answer");
    return got.get();
  };
  // Built with the same hash and JSON form as the body's answer, so equal text means the same
  // thread.
  const std::string here = json(std::hash<std::thread::id>()(std::this_thread::get_id())).dump();
  EXPECT_EQ(run("search_files", "a", true), here);
  EXPECT_NE(run("search_files", "a", false), here);
  const std::string other = run("record_search_history", "a", true);
  EXPECT_NE(other, here) << "a body not marked quick goes to the pool";
  // "Not this thread" would also hold for a timeout or a refusal, so both have to be ruled out
  // separately.
  EXPECT_TRUE(other != "no answer" && other.rfind("refused", 0) == std::string::npos) << other;

  std::vector<std::thread> holders;
  // Four waiting callers, each stuck inside its own body, use up all the room for running on the
  // caller.
  for (int i = 0; i < 4; ++i) holders.emplace_back([&] { run("search_files", "hold", true); });
  {
    std::unique_lock lk(mu);
    // The fifth call proves something only once all four are inside. This is not an ASSERT, since
    // returning early would destroy threads that are still joinable and end the whole program.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return held == 4; }));
  }
  // Its query is "a", so it finishes by itself while the four are still held.
  const std::string fifth = run("search_files", "a", true);
  EXPECT_NE(fifth, here) << "a fifth body at once goes to the pool";
  EXPECT_TRUE(fifth != "no answer" && fifth.rfind("refused", 0) == std::string::npos) << fifth;
  {
    std::lock_guard lk(mu);
    // Set under the lock, so that a holder can't check the flag and then miss the wake-up.
    release = true;
  }
  cv.notify_all();
  // The holders use locals of this test, so they must end first; the run below also needs their
  // places free again.
  for (auto& t : holders) t.join();
  EXPECT_EQ(run("search_files", "a", true), here) << "the permits are given back";
}

TEST_F(Dispatch, CoreCommands) {
  commands::bind_core_commands();
  auto shell = make_shell();
  // A key the command doesn't know is ignored and causes no error, even though get_version takes
  // no arguments.
  auto r = shell->call("get_version", R"({"ignored":1})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "\"26.11.209\"");
}

TEST_F(Dispatch, ForceQuitEndsTheProcessAtOnce) {
  commands::bind_core_commands();
  auto shell = make_shell();
  // The call runs in a child process, because it would otherwise end the test program. Simply
  // returning from it counts as a failure, and the empty pattern accepts whatever is written to
  // stderr.
  EXPECT_EXIT(shell->call("force_quit_app"), ::testing::ExitedWithCode(0), "");
}
