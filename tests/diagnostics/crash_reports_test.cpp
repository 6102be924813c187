/*
 * Runs crash report capture, pruning, listing, deletion and copying into a bundle against real
 * files below a temporary directory. The fixture gives a test its own root, a capture context and
 * a sample input; the test then plants report files or alters the input, calls the library and
 * checks the JSON left on disk. Captures take the current time as an argument, so ages and
 * creation times are fixed numbers. Planted files get their modification time by hand, because it
 * stands in for a creation time that is absent or unusable.
 */
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/crash_reports.h"

namespace fs = std::filesystem;
using namespace tessaro_lib::diagnostics;
using nlohmann::json;

namespace {

struct Fixture : ::testing::Test {
  fs::path root;
  CrashCaptureContext ctx;
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps the tests of one run apart.
    // The removal below clears what an earlier process with the same id may have left.
    root = fs::temp_directory_path() / ("vx_crash_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    // Only the root exists at this point. The reports directory is left for the capture to create,
    // so the first test also covers a first start.
    ctx.diagnostics_dir = root / "diagnostics";
    for (size_t i = 0; i < 32; ++i) ctx.key[i] = static_cast<std::uint8_t>(i * 7);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path dir() const { return ctx.diagnostics_dir / "crash-reports"; }
  // An empty or malformed file makes the parse throw, which fails the calling test.
  static json read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
  }
  void write_report(const std::string& name, const std::string& content, std::time_t mtime) {
    fs::create_directories(dir());
    std::ofstream(dir() / name) << content;
    // The stream above is a temporary and closes at the end of its statement, so no late write can
    // replace the time set here.
    utimbuf t{mtime, mtime};
    ::utime((dir() / name).c_str(), &t);
  }
  // Message, backtrace and snapshot hold paths of different shapes for the redaction to find.
  // Thread name and phase stay unset, which the first test expects to read as null.
  static CrashReportInput input() {
    CrashReportInput in;
    in.message = "failed to open /home/alice/secret.txt";
    in.file = "src/x.cpp";
    in.module = "unknown";
    in.line = 12;
    in.column = 3;
    in.thread_id = "42";
    in.backtrace = "0: /usr/bin/vornix(main+0x1)";
    in.queue_snapshot = {{"status", "x"}, {"db_path", "C:\\data\\vornix.db"}};
    in.process_summary = {{"pid", 1}};
    return in;
  }
};

}  // namespace

TEST_F(Fixture, WritesARedactedReport) {
  auto r = capture_crash_report(ctx, input(), 1000);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->parent_path(), dir());
  const std::string name = r->filename().string();
  EXPECT_EQ(name.rfind("crash-", 0), 0u);
  json j = read(*r);
  // The id carries the "crash-" prefix itself, so the file name is just the id plus the extension.
  EXPECT_EQ(j["crash_id"].get<std::string>() + ".json", name);
  EXPECT_EQ(j["created_at"], 1000);
  EXPECT_EQ(j["schema_version"], 1);
  EXPECT_EQ(j["severity"], "panic");
  EXPECT_FALSE(j["truncated"].get<bool>());
  EXPECT_EQ(j["panic_message_redacted"].get<std::string>().find("alice"), std::string::npos);
  EXPECT_EQ(j["backtrace_redacted"].get<std::string>().find("/usr/bin"), std::string::npos);
  // A member that holds a path turns into an object with a kind, not into a shortened string.
  EXPECT_EQ(j["queue_snapshot"]["db_path"]["kind"], "path");
  EXPECT_EQ(j["source_location"]["line"], 12);
  EXPECT_EQ(j["source_location"]["module"], "unknown");
  EXPECT_TRUE(j["thread"]["name"].is_null());
  EXPECT_TRUE(j["current_phase"].is_null());
  EXPECT_EQ(j["recent_errors"], json::array());
}

TEST_F(Fixture, LongMultibyteBacktraceIsMarkedButKept) {
  CrashReportInput in = input();
  in.backtrace.clear();
  for (int i = 0; i < 30000; ++i) in.backtrace += "\xE4\xB8\xAD";  // 90000 bytes, 30000 characters
  // The cap of 1048576 bytes is far above the 90000 of the text, so the report size cannot be what
  // sets the flag. The backtrace is expected to be marked and still come back whole.
  in.max_bytes = 1 << 20;
  auto r = capture_crash_report(ctx, in, 1000);
  ASSERT_TRUE(r.ok()) << r.error();
  json j = read(*r);
  EXPECT_TRUE(j["truncated"].get<bool>());
  EXPECT_EQ(j["backtrace_redacted"], in.backtrace);
}

TEST_F(Fixture, TinyCapFitsAfterTheLadder) {
  CrashReportInput in = input();
  in.message = std::string(100000, 'm');
  in.backtrace = std::string(200000, 'b');
  in.thread_name = std::string(5000, 'n');
  in.max_bytes = 0;  // counts as 1024
  auto r = capture_crash_report(ctx, in, 1000);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LE(fs::file_size(*r), 1024u);
  json j = read(*r);
  EXPECT_TRUE(j["truncated"].get<bool>());

  // The second round moves the bulk into module and thread id, so shortening message and backtrace
  // alone cannot reach 1024 bytes.
  in.thread_name.reset();
  in.module = std::string(3000, 'u');
  in.thread_id = std::string(3000, '9');
  auto r2 = capture_crash_report(ctx, in, 1000);
  ASSERT_TRUE(r2.ok());
  EXPECT_LE(fs::file_size(*r2), 1024u);
  json j2 = read(*r2);
  // Neither phase nor thread name was set, yet both read as the placeholder: the smallest form of
  // a report writes fixed texts in these places.
  EXPECT_EQ(j2["current_phase"], "[truncated]");
  EXPECT_EQ(j2["thread"]["name"], "[truncated]");
  EXPECT_EQ(j2["queue_snapshot"], json({{"status", "truncated"}}));
}

TEST_F(Fixture, PrunesByCountAndAge) {
  const std::time_t now = 10'000'000;
  for (int i = 0; i < 60; ++i)
    write_report("crash-old" + std::to_string(i) + ".json", json({{"created_at", now - 100 - i}}).dump(), now);
  // 2592001 seconds are 30 days and one second. The file time is current, so only the created_at
  // member makes this report old.
  write_report("crash-ancient.json", json({{"created_at", now - 2592001}}).dump(), now);
  write_report("crash-future.json", json({{"created_at", now + 5000}}).dump(), now);
  write_report("crash-noclock.json", "{\"created_at\": \"soon\"}", now - 3000000);  // falls back to mtime
  write_report("notes.json", "{}", now - 3000000);

  auto r = capture_crash_report(ctx, input(), now);
  ASSERT_TRUE(r.ok()) << r.error();
  size_t reports = 0;
  for (auto& e : fs::directory_iterator(dir()))
    if (e.path().filename().string().rfind("crash-", 0) == 0) ++reports;
  // Of 64 reports 50 remain. The new one and the future one take two places, which leaves 48 for
  // the crash-old files, youngest first, so old0 stays and old59 goes.
  EXPECT_EQ(reports, 50u);
  EXPECT_TRUE(fs::exists(*r));
  EXPECT_TRUE(fs::exists(dir() / "crash-future.json")) << "future dates have age 0 and are newest";
  EXPECT_FALSE(fs::exists(dir() / "crash-ancient.json"));
  EXPECT_FALSE(fs::exists(dir() / "crash-noclock.json"));
  EXPECT_TRUE(fs::exists(dir() / "crash-old0.json"));
  EXPECT_FALSE(fs::exists(dir() / "crash-old59.json"));
  EXPECT_TRUE(fs::exists(dir() / "notes.json")) << "not a report: never touched";
}

TEST_F(Fixture, ListingNamesAndRootBoundary) {
  // Nothing between prefix and extension still counts as a report name. The three names after it
  // fail on the ending, the case of the prefix and the case of the extension.
  write_report("crash-.json", "{}", 5);
  write_report("crash-a.json.bak", "{}", 5);
  write_report("Crash-b.json", "{}", 5);
  write_report("crash-c.JSON", "{}", 5);
  fs::create_directories(root / "outside");
  std::ofstream(root / "outside" / "crash-x.json") << "{}";
  // The link has a fitting name but resolves to a file outside the root, so the listing must leave
  // it out.
  fs::create_symlink(root / "outside" / "crash-x.json", dir() / "crash-link.json");
  // Resolving throws for a directory that does not exist, so it has to come after the first
  // write_report call.
  const fs::path canon = fs::canonical(dir());
  auto list = list_crash_reports(dir(), canon);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().path.filename(), "crash-.json");
  EXPECT_EQ(list->front().created_at, 5u) << "no created_at member: modification time";

  std::vector<std::string> deleted;
  auto st = delete_crash_report(root / "outside" / "crash-x.json", canon, deleted);
  EXPECT_EQ(st.error().rfind("refusing to delete crash report outside root: ", 0), 0u);
  EXPECT_TRUE(fs::exists(root / "outside" / "crash-x.json"));
  EXPECT_TRUE(deleted.empty());
}

TEST_F(Fixture, UnwritableDirectoryIsAnError) {
  fs::create_directories(ctx.diagnostics_dir);
  // A plain file in the place of the directory makes the capture fail for any user, while
  // permission bits would not stop root.
  std::ofstream(ctx.diagnostics_dir / "crash-reports") << "not a directory";
  auto r = capture_crash_report(ctx, input(), 1000);
  EXPECT_FALSE(r.ok());
}

TEST_F(Fixture, CopiesIntoBundle) {
  const fs::path runtime_root = root;
  write_report("crash-good.json", json({{"created_at", 30}, {"path", "/home/u/a"}}).dump(), 30);
  write_report("crash-text.json", "not json /home/u/b", 20);
  // With 600002 bytes this exceeds the 524288 limit, yet it would parse if read whole, so the
  // status checked below comes from the size and not from the syntax.
  write_report("crash-big.json", std::string(600000, ' ') + "{}", 10);
  auto n = copy_crash_reports_into_bundle(runtime_root, ctx.key, root / "bundle");
  ASSERT_TRUE(n.ok()) << n.error();
  // Reports replaced by a status document count as copied too.
  EXPECT_EQ(*n, 3u);
  json good = read(root / "bundle" / "crash-reports" / "crash-good.json");
  EXPECT_EQ(good["path"]["kind"], "path");
  json text = read(root / "bundle" / "crash-reports" / "crash-text.json");
  EXPECT_EQ(text["status"], "unparseable");
  EXPECT_EQ(text["text_redacted"].get<std::string>().find("/home"), std::string::npos);
  json big = read(root / "bundle" / "crash-reports" / "crash-big.json");
  EXPECT_EQ(big["status"], "truncated");
  EXPECT_EQ(big["max_report_bytes"], 524288);

  // A runtime root without reports is no error: the count is zero and the target directory is
  // created all the same.
  auto none = copy_crash_reports_into_bundle(root / "empty", ctx.key, root / "bundle2");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(fs::is_directory(root / "bundle2" / "crash-reports"));
}
