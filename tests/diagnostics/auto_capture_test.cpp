// Automatic capture: counting per subject, the trigger and its cooldown (also across a restart,
// through the bundles on disk), and the structured event log's files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../database/db_fixture.h"
#include "diagnostics/auto_capture.h"
#include "diagnostics/bundle.h"
#include "support/hash.h"

namespace fs = std::filesystem;
using namespace tessaro_lib::diagnostics;
using namespace tessaro_lib::diagnostics::auto_capture;
using nlohmann::json;

namespace auto_capture_test {

// A file that cannot be opened gives an empty string, not an error, so lines_of then returns no
// lines and the count checks fail in its place.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each line must be a complete JSON value. json::parse throws on a blank or half-written line, so
// a torn record fails the test even when only the count is looked at.
std::vector<json> lines_of(const fs::path& p) {
  std::vector<json> out;
  std::istringstream in(slurp(p));
  for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
  return out;
}

// The message carries a home path so the tests can see it redacted in the log. Only the job and
// the operation vary: the job picks the counter, the operation picks the policy.
DiagnosticEvent busy(const std::string& job, const std::string& operation = "persisted_scoped_resync") {
  DiagnosticEvent e;
  e.id = "scanner-" + operation + "-" + job;
  e.domain = "scanner";
  e.operation = operation;
  e.severity = "warning";
  e.code = "SQLITE_BUSY";
  e.message = "SQLite claim or finalizer exceeded the scan wait budget on /home/ann/x";
  e.subject = Subject{"scan_job", job};
  e.context = {{"job_id", 7}, {"job_kind", "scoped_subtree_resync"}};
  e.at_ms = 1000;
  return e;
}

// Replaces the clock, the bundle builder and the job spawner with members of the fixture, so each
// test moves time and causes failures by setting a field. The callbacks capture this and read
// those fields when called, so a change takes effect on the next event.
struct AutoCapture : ::testing::Test {
  dbtest::TempRoot root;
  std::uint64_t now = 2000000000;  // the cooldown clock
  std::vector<AutoCaptureTrigger> built;
  bool builder_fails = false, spawner_fails = false, run_jobs = true;
  std::vector<BundleJob> pending;
  std::optional<AutoCaptureRegistry> reg;

  void SetUp() override { reg = make(); }
  // Calling this again stands for a restart: the DiagnosticsState and the registry are new, while
  // root and all files below it stay.
  AutoCaptureRegistry make() {
    auto state = std::make_shared<DiagnosticsState>();
    for (size_t i = 0; i < 32; ++i) state->redaction_key[i] = static_cast<std::uint8_t>(i + 1);
    auto r = build_registry(
        root.path(), state, production_policies(), [this] { return now; },
        [this](const AutoCaptureTrigger& t) -> tessaro_lib::support::Status {
          // The trigger is stored before the failure is answered, so built counts attempts, not
          // finished bundles.
          built.push_back(t);
          if (builder_fails) return tessaro_lib::support::err("disk full");
          return {};
        },
        [this](BundleJob job) -> tessaro_lib::support::Status {
          // A failed spawn neither runs nor queues the job, so nothing will later finish it.
          if (spawner_fails) return tessaro_lib::support::err("no threads");
          // The job normally runs on the calling thread, so built is up to date as soon as
          // record_event_in returns. With run_jobs off it waits in pending and the family stays in
          // flight.
          if (run_jobs) run_auto_bundle_job(job);
          else pending.push_back(std::move(job));
          return {};
        });
    EXPECT_TRUE(r.ok());
    // The event log has a clock of its own. It must follow the same value, or the day in the file
    // names would differ from the one date() computes.
    r->event_log_clock = [this] { return now; };
    return std::move(*r);
  }
  // The day is taken in UTC, so the local time zone does not matter: the starting value 2000000000
  // gives 2033-05-18.
  std::string date() const {
    std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
  }
  fs::path log_file(std::uint32_t n = 1) const { return event_log_path(root.path() / "diagnostics" / "logs", date(), n); }
};

TEST(Policies, BlankFieldsDuplicateKeysAndTheFamilyFingerprint) {
  // A field of spaces alone counts as empty, yet the spaces around real text are kept, as the next
  // policy shows with " x ".
  EXPECT_EQ(scanner_busy_policy("   ", "f").error(), "diagnostic auto-capture policy fields must not be empty");
  auto spaced = scanner_busy_policy(" x ", "f");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->operation, " x ");
  // The two policies differ only in family. They still collide, so the family is not part of the
  // match key and one event can never belong to two families.
  auto a = scanner_busy_policy("directory_resync", "one"), b = scanner_busy_policy("directory_resync", "two");
  auto dup = build_registry("/tmp", nullptr, {*a, *b}, [] { return 0; }, nullptr, nullptr);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate diagnostic auto-capture policy match key");
  // The fingerprint hashes a fixed text. Bundles on disk are looked up by it, so changing the text
  // would cut earlier bundles off from their cooldown.
  EXPECT_EQ(family_fingerprint(kScannerBusyFamily),
            "sha256:" + tessaro_lib::support::hash::sha256_hex("scanner + scoped_resync + SQLITE_BUSY + v1"));
  const std::string dumped = trigger_json({"sha256:ab", "fam", "scanner", "op", "SQLITE_BUSY", 3, 9}).dump();
  EXPECT_EQ(dumped,
            "{\"code\":\"SQLITE_BUSY\",\"domain\":\"scanner\",\"fingerprint\":\"sha256:ab\",\"operation\":\"op\","
            "\"policy_family\":\"fam\",\"threshold\":3,\"triggered_at\":9}");
}

TEST_F(AutoCapture, ThreeBusyEventsCountOneTwoThreeAndStartOneBundleThenTheCooldownHolds) {
  for (int i = 0; i < 3; ++i) record_event_in(*reg, busy("7"));
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].threshold, 3u);
  EXPECT_EQ(built[0].triggered_at, now);
  EXPECT_EQ(built[0].fingerprint, family_fingerprint(kScannerBusyFamily));
  const auto lines = lines_of(log_file());
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i]["consecutive_count"], i + 1);
  // Record order, message redacted.
  const std::string first = slurp(log_file()).substr(0, slurp(log_file()).find('\n'));
  // Order is checked on the raw text because parsing into json sorts the keys; a sorted record
  // would put consecutive_count ahead of id.
  EXPECT_EQ(first.rfind("{\"id\":", 0), 0u);
  EXPECT_LT(first.find("\"phase\":null"), first.find("\"policy_family\""));
  EXPECT_EQ(first.find("/home/ann"), std::string::npos);

  record_event_in(*reg, busy("7"));  // still 3, inside the cooldown
  // The count stops at the threshold: the fourth event is logged as 3, not 4.
  EXPECT_EQ(lines_of(log_file()).back()["consecutive_count"], 3);
  EXPECT_EQ(built.size(), 1u);
  // The cooldown is 600 seconds with the end included: 599 still blocks, 600 starts the next
  // bundle. The blocked event at 599 does not restart the period. The test builder writes nothing
  // to disk, so what holds here is the registry's memory.
  now += 599;
  record_event_in(*reg, busy("7"));
  EXPECT_EQ(built.size(), 1u);
  now += 1;
  record_event_in(*reg, busy("7"));
  EXPECT_EQ(built.size(), 2u);
}

TEST_F(AutoCapture, SubjectsCountApartShareTheFamilyAndResetOrForgetStartAgain) {
  record_event_in(*reg, busy("1"));
  record_event_in(*reg, busy("1", "directory_resync"));  // same family, same job: 2
  record_event_in(*reg, busy("2"));
  EXPECT_EQ(lines_of(log_file())[1]["consecutive_count"], 2);
  EXPECT_EQ(lines_of(log_file())[2]["consecutive_count"], 1);
  // A reset names the family and the subject, while forget_subject_in below takes the subject
  // alone. After either one the next event counts as 1.
  reset_consecutive_count_in(*reg, kScannerBusyFamily, {"scan_job", "1"});
  record_event_in(*reg, busy("1"));
  EXPECT_EQ(lines_of(log_file()).back()["consecutive_count"], 1);
  forget_subject_in(*reg, {"scan_job", "1"});
  record_event_in(*reg, busy("1"));
  EXPECT_EQ(lines_of(log_file()).back()["consecutive_count"], 1);
  // No subject, or no policy: kept and logged, never counted.
  auto e = busy("3");
  e.subject.reset();
  record_event_in(*reg, e);
  auto other = busy("3");
  // The domain is compared with its case, so "Scanner" finds no policy.
  other.domain = "Scanner";
  record_event_in(*reg, other);
  for (size_t i = lines_of(log_file()).size() - 2; i < lines_of(log_file()).size(); ++i)
    EXPECT_FALSE(lines_of(log_file())[i].contains("consecutive_count"));
  EXPECT_FALSE(lines_of(log_file()).back().contains("policy_family"));
  // Seven events were recorded: three at the start, one after the reset, one after the forget and
  // these two. The highest count reached was 2, so nothing was built.
  EXPECT_EQ(reg->diagnostics->recent_errors.size(), 7u);
  EXPECT_TRUE(built.empty());
}

TEST_F(AutoCapture, InFlightFailedBuildsAndFailedSpawnsLeaveNoCooldown) {
  run_jobs = false;
  for (int i = 0; i < 3; ++i) record_event_in(*reg, busy("1"));
  ASSERT_EQ(pending.size(), 1u);
  for (int i = 0; i < 3; ++i) record_event_in(*reg, busy("2"));  // the family is in flight
  EXPECT_EQ(pending.size(), 1u);
  builder_fails = true;
  // The in-flight mark must go even when the build fails, or the family could never start another
  // bundle.
  run_auto_bundle_job(pending[0]);
  EXPECT_TRUE(reg->state->in_flight.empty());
  // Job 2 already stands at the threshold of 3 from the loop above, so a single further event is
  // enough to try again.
  record_event_in(*reg, busy("2"));  // a failed bundle starts no cooldown
  EXPECT_EQ(pending.size(), 2u);
  run_auto_bundle_job(pending[1]);
  spawner_fails = true;
  record_event_in(*reg, busy("2"));
  // No job exists to clear the mark after a failed spawn, so the recording path has to take it
  // back itself.
  EXPECT_TRUE(reg->state->in_flight.empty());
  spawner_fails = false;
  record_event_in(*reg, busy("2"));
  EXPECT_EQ(pending.size(), 3u);
}

TEST_F(AutoCapture, ACompletedBundleOnDiskHoldsTheCooldownAfterARestart) {
  // The fingerprint has to be the one the registry's own policies use, since that alone ties this
  // bundle to the family after the restart.
  auto trigger = AutoCaptureTrigger{family_fingerprint(kScannerBusyFamily), kScannerBusyFamily, "scanner",
                                    "persisted_scoped_resync", "SQLITE_BUSY", 3, 5};
  DiagnosticContext ctx;
  ctx.root = root.path();
  ctx.state = reg->diagnostics;
  ctx.log_tail = "{\"a\":1}\n";
  auto b = build_diagnostic_bundle(ctx, "automatic", trigger_json(trigger));
  ASSERT_TRUE(b.ok()) << b.error();
  // The bundle is stamped by the real clock, so the test clock is set relative to this value
  // further down.
  const auto created = json::parse(slurp(*b / "manifest.json"))["created_at"].get<std::uint64_t>();
  auto found = newest_auto_bundle_created_at(root.path(), trigger.fingerprint);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, created);
  // The fingerprint is matched exactly: the same digits behind an upper-case prefix find nothing.
  EXPECT_EQ(*newest_auto_bundle_created_at(root.path(), "SHA256:" + trigger.fingerprint.substr(7)), std::nullopt);
  // A manual bundle never counts.
  ASSERT_TRUE(build_diagnostic_bundle(ctx, "manual").ok());

  // A restart: fresh counts, nothing in memory; the bundle 100 s old holds for another 500 s.
  now = created + 100;
  reg = make();
  for (int i = 0; i < 3; ++i) record_event_in(*reg, busy("9"));
  EXPECT_TRUE(built.empty());
  // The limit is the same 600 seconds as in memory, counted from the manifest's created_at. The
  // count is already at 3, so one event starts the bundle.
  now = created + 600;
  record_event_in(*reg, busy("9"));
  EXPECT_EQ(built.size(), 1u);

  // A bundle whose recent errors are not an array is not complete.
  {
    std::ofstream(*b / "recent-errors.json") << "{}";
  }
  // A damaged bundle is passed over as if absent; the lookup does not answer an error.
  EXPECT_EQ(*newest_auto_bundle_created_at(root.path(), trigger.fingerprint), std::nullopt);
}

TEST_F(AutoCapture, LogFilesRollOverAtTheSizeLimitAndOldOrHugeFilesGo) {
  // Appends set the files' times from the real clock: the log's clock must agree with it here.
  now = unix_time_secs();
  const fs::path logs = root.path() / "diagnostics" / "logs";
  fs::create_directories(logs);
  // The highest number decides which file is appended to, compared as a number: 12 comes after 7
  // although it sorts before it as text. The name ending in x carries no number.
  std::ofstream(logs / ("diagnostics-" + date() + "-7.jsonl")) << "";
  std::ofstream(logs / ("diagnostics-" + date() + "-x.jsonl")) << "";
  std::ofstream(log_file(12)) << "{\"pad\":\"" << std::string(90, 'a') << "\"}\n";
  std::ofstream(logs / "old.jsonl") << "x\n";
  // UTIME_OMIT leaves the access time alone and only the modification time is set. The lambda
  // returns nothing because ASSERT_EQ needs a void function.
  auto set_mtime = [](const fs::path& p, std::uint64_t t) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  for (auto& f : fs::directory_iterator(logs)) set_mtime(f.path(), now);
  // Age is read from the modification time; the name old.jsonl holds no date. Fifteen days is past
  // the retention limit, while the other files were just set to now.
  set_mtime(logs / "old.jsonl", now - 15 * 86400);
  // Each line is about 500 bytes.
  reg->retention.single_file_max_bytes = 1200;
  record_event_in(*reg, busy("1"));
  EXPECT_EQ(lines_of(log_file(12)).size(), 2u);
  EXPECT_FALSE(fs::exists(logs / "old.jsonl"));
  // The padding line takes 101 bytes, so two events bring file 12 to about 1100 of 1200. A third
  // would pass the limit and opens file 13.
  record_event_in(*reg, busy("1"));
  record_event_in(*reg, busy("1"));
  EXPECT_EQ(lines_of(log_file(12)).size(), 3u);
  EXPECT_EQ(lines_of(log_file(13)).size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(log_file(13).c_str(), &st), 0);
  // The mode is checked on file 13 because the log created that one itself; file 12 was made by
  // the test.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An event too large for one line takes the oversize form.
  reg->max_event_bytes = 1000;
  auto large = busy("2");
  large.context = {{"blob", std::string(2000, 'c')}};
  record_event_in(*reg, large);
  std::string last;
  for (auto& f : fs::directory_iterator(logs))
    if (auto t = slurp(f.path()); t.find("[diagnostic_event_truncated]") != std::string::npos) last = t;
  ASSERT_FALSE(last.empty());
  // The search starts before the final newline and finds the one ahead of the last line. If the
  // file has a single line, npos + 1 wraps to 0 and the whole text is parsed.
  const json big = json::parse(last.substr(last.rfind('\n', last.size() - 2) + 1));
  EXPECT_EQ(big["message_redacted"], "[diagnostic_event_truncated]");
  EXPECT_EQ(big["context_redacted"]["status"], "truncated");
  EXPECT_NE(last.find("{\"max_bytes\":1000,\"original_bytes\":"), std::string::npos);
}

TEST(IncidentEvents, LongMessagesAndContextsAreCutAndTheRecentListIsBounded) {
  DiagnosticsState st;
  st.recent_errors_limit = 2;
  st.current_phase = "scan";
  DiagnosticEvent e = busy("1");
  // A message of exactly the limit stays whole. One more character cuts it, and the marker is
  // added on top of the limit, not counted within it.
  e.message = std::string(kMaxMessageChars, 'm');
  auto whole = to_incident_event(st, e, nullptr, false, 0);
  EXPECT_FALSE(whole.truncated);
  e.message += "m";
  // The blob alone fills the context limit, so the key and quotes around it push the context over.
  e.context = {{"blob", std::string(kMaxContextBytes, 'c')}};
  auto cut = to_incident_event(st, e, nullptr, false, 0);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.message_redacted, std::string(kMaxMessageChars, 'm') + "[truncated]");
  EXPECT_EQ(cut.context_redacted["status"], "truncated");
  EXPECT_EQ(cut.phase, "scan");
  (void)to_incident_event(st, e, nullptr, false, 0);
  // Three events went through a list limited to two, so one was dropped and counted.
  EXPECT_EQ(st.recent_errors.size(), 2u);
  EXPECT_EQ(st.dropped_errors, 1u);
  EXPECT_EQ(st.recent_errors.front().begin().key(), "id");
}

}  // namespace auto_capture_test
