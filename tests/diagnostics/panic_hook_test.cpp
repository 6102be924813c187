/*
 * Drives panics through the process-wide hook and checks what reaches the log, the crash report,
 * the previous hook and the caller. The fixture installs a hook bound to its own state. A test
 * then opens a scope that marks the thread, raises inside catch_panic and reads the files written.
 * Boundary panics are contained with fixed texts, supervised ones are reported in redacted detail,
 * and one on an unowned thread ends the process. The last tests cover the writer snapshot and the
 * capture guard, which need no hook.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/snapshots.h"
#include "panic/panic.h"
#include "panic/process_hook.h"
#include "tests/fixtures/process.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;
using nlohmann::json;

namespace {

struct HookFixture : ::testing::Test {
  fs::path root;
  panic::HookState state;
  int previous_calls = 0;

  void SetUp() override {
    root = fs::temp_directory_path() / ("vx_panic_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    state.diagnostics_dir = root / "diagnostics";
    state.logs_dir = root / "logs";
    state.key.fill(3);
    // Counts how often the hook passes a panic on, which separates handled panics (0) from
    // supervised ones (1).
    state.previous = [this](const panic::PanicInfo&) { ++previous_calls; };
    panic::set_hook([this](const panic::PanicInfo& i) { panic::handle_extraction_panic(state, i); });
  }
  void TearDown() override {
    // The hook is global and holds a pointer to this fixture, so it must be gone before the
    // fixture is destroyed.
    panic::set_hook({});
    fs::remove_all(root);
  }
  std::string log_text() const { return vx_test::read_daily_logs(state.logs_dir); }
  std::vector<json> reports() const {
    std::vector<json> out;
    std::error_code ec;
    // With the error code a missing directory gives an empty list instead of an exception.
    // Directory order is unspecified, so callers should not rely on positions once there is more
    // than one report.
    for (auto& e : fs::directory_iterator(state.diagnostics_dir / "crash-reports", ec)) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      out.push_back(json::parse(ss.str()));
    }
    return out;
  }
};

}  // namespace

TEST_F(HookFixture, BoundaryPanicIsContainedAndFullyRedacted) {
  support::Result<int> r = support::err("unset");
  {
    // The mark lasts as long as this block, so the panic has to be raised inside it. The last
    // check of the test confirms that it is cleared afterwards.
    panic::BoundaryScope scope("fts-extract-7", "fts_extract");
    r = panic::catch_panic([]() -> int { panic::raise("cannot parse /home/bob/tax.pdf"); });
  }
  ASSERT_FALSE(r.ok());
  // The caller still receives the raw message; report and log must carry none of it.
  EXPECT_EQ(r.error(), "panic: cannot parse /home/bob/tax.pdf");
  EXPECT_EQ(previous_calls, 0);
  auto rs = reports();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0]["panic_message_redacted"], "handled extraction panic");
  EXPECT_EQ(rs[0]["backtrace_redacted"], "redacted for expected handled panic");
  EXPECT_EQ(rs[0]["source_location"]["module"], "scanner::extraction");
  EXPECT_EQ(rs[0]["queue_snapshot"]["incident_id"], "fts-extract-7");
  const std::string log = log_text();
  EXPECT_EQ(log.rfind("[PANIC_HANDLED] phase=fts_extract incident_id=fts-extract-7 expected_handled=true crash_report=", 0), 0u)
      << log;
  EXPECT_EQ(log.find("bob"), std::string::npos);
  EXPECT_FALSE(panic::boundary_context().has_value()) << "the scope clears the mark";
}

TEST_F(HookFixture, SupervisedPanicIsReportedAndUnwinds) {
  support::Result<void> r;
  {
    panic::SupervisorScope owner("fts_worker");
    // An ordinary C++ exception is treated as a panic too, with its what() text as the message.
    r = panic::catch_panic([] { throw std::runtime_error("lost C:\\Users\\bob\\x.txt"); });
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(previous_calls, 1);
  const std::string log = log_text();
  EXPECT_EQ(log.rfind("[PANIC] lost ", 0), 0u) << log;
  EXPECT_EQ(log.find("bob"), std::string::npos);
  // The log line names the report, so the two files can be matched.
  EXPECT_NE(log.find("; crash_report=" + (state.diagnostics_dir / "crash-reports").string()), std::string::npos);
  auto rs = reports();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0]["current_phase"], "fts_worker");
  EXPECT_EQ(rs[0]["queue_snapshot"]["supervisor_owner"], "fts_worker");
  // No writer is registered in this test, so the report carries the fallback reason.
  EXPECT_EQ(rs[0]["queue_snapshot"]["fts_writer_debug"]["reason"], "fts_engine_not_initialized");
}

TEST_F(HookFixture, UnknownPayloadAndUnwritableDiagnostics) {
  fs::create_directories(root);
  // A file in the place of the diagnostics directory makes the report fail. The logs directory is
  // a separate one, so the log line can still be written and say why there is no report.
  std::ofstream(root / "diagnostics") << "a file, not a directory";
  panic::SupervisorScope owner("fts_commit");
  // An int carries neither text nor location, hence "Unknown panic" and unknown:0:0.
  auto r = panic::catch_panic([] { throw 42; });
  EXPECT_FALSE(r.ok());
  const std::string log = log_text();
  EXPECT_EQ(log.rfind("[PANIC] Unknown panic at unknown:0:0; crash_report=unavailable: ", 0), 0u) << log;
}

TEST_F(HookFixture, UnownedThreadPanicEndsTheProcessAfterReporting) {
  // The statement runs in a child process. Its memory is lost with it, so the parent can check
  // only the files left behind, and previous_calls would tell nothing here.
  EXPECT_DEATH(
      {
        panic::install_process_hook(state);
        std::thread([] { panic::raise("worker lost /srv/data/file"); }).join();
      },
      "");
  auto rs = reports();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0]["panic_message_redacted"].get<std::string>().find("/srv"), std::string::npos);
  EXPECT_NE(rs[0]["source_location"]["line"], 0);
  EXPECT_TRUE(rs[0]["queue_snapshot"]["supervisor_owner"].is_null());
  EXPECT_EQ(log_text().rfind("[PANIC] worker lost [redacted_path:", 0), 0u);
}

TEST(FtsWriterSnapshot, FallbacksNeverWait) {
  diagnostics::FtsWriterDebugSource source;
  EXPECT_EQ(source.snapshot(),
            json({{"initialized", false}, {"status", "unavailable"}, {"reason", "fts_engine_not_initialized"}}));
  // An empty result stands for a writer that is busy: the snapshot gives a reason at once instead
  // of waiting for the lock.
  source.set([] { return std::optional<json>(); });
  EXPECT_EQ(source.snapshot()["reason"], "writer_debug_lock_unavailable");
  source.set([] { return std::optional<json>(json{{"pending", 2}}); });
  EXPECT_EQ(source.snapshot(), json({{"pending", 2}}));
  // Asking a JSON string for an int throws. The snapshot must turn this into an unavailable status
  // and not let it escape, since it also runs while a panic is being reported.
  source.set([]() -> std::optional<json> { return json(json("not a number").get<int>()); });
  EXPECT_EQ(source.snapshot()["status"], "unavailable");
  // Clearing the callback brings back the reason from the start.
  source.set(nullptr);
  EXPECT_EQ(source.snapshot()["reason"], "fts_engine_not_initialized");
}

TEST(AutoCaptureGuard, ReleasesOnDrop) {
  auto st = std::make_shared<diagnostics::AutoCaptureState>();
  {
    auto g = diagnostics::AutoCaptureInFlightGuard::try_acquire(st, "fp");
    ASSERT_TRUE(g.has_value());
    // The same fingerprint is refused while the first guard is alive. Leaving the block destroys
    // that guard, which is what frees the entry for the later attempt.
    EXPECT_FALSE(diagnostics::AutoCaptureInFlightGuard::try_acquire(st, "fp").has_value());
  }
  EXPECT_TRUE(st->in_flight.empty());
  EXPECT_TRUE(diagnostics::AutoCaptureInFlightGuard::try_acquire(st, "fp").has_value());
}
