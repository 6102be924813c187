// The feedback archive: its members and their order, the collection manifest, the budget that
// drops the oldest crash reports first, the staged record, and the environment document.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../database/db_fixture.h"
#include "diagnostics/feedback_export.h"
#include "diagnostics/state.h"
#include "diagnostics/zip_writer.h"
#include "platform/fake/fake_user_registry.h"
#include "scanner/parsers/zip.h"
#include "support/hash.h"

namespace fs = std::filesystem;
namespace fe = tessaro_lib::diagnostics::feedback_export;
namespace zip = tessaro_lib::scanner::parsers::zip;
using namespace tessaro_lib::diagnostics;
using nlohmann::json;

namespace feedback_archive_test {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Archive : ::testing::Test {
  dbtest::TempRoot root;
  std::shared_ptr<DiagnosticsState> state = std::make_shared<DiagnosticsState>();
  fe::ArchiveSources sources;
  // A fixed creation time lets the expiry be checked as an exact sum.
  std::uint64_t created = 1800000000;

  fs::path store() const { return root.path() / "diagnostics" / "feedback-prepared"; }
  // Names count up from 1000 and so sort by i, while the time is passed separately. A test can
  // thereby tell ordering by created_at from ordering by file name. The padding sets the size of
  // the report.
  void crash(int i, std::uint64_t at, size_t pad) {
    const fs::path dir = root.path() / "diagnostics" / "crash-reports";
    fs::create_directories(dir);
    std::ofstream(dir / ("crash-" + std::to_string(1000 + i) + ".json"))
        << json{{"created_at", at}, {"crash_id", "c" + std::to_string(i)}, {"pad", std::string(pad, 'x')}}.dump();
  }
  struct Member {
    std::string name, bytes;
    std::uint16_t method;
  };
  // Unpacks with the scanner's zip reader rather than with code of the writer, and keeps the order
  // of the entries, since the tests address members by position.
  std::vector<Member> members(const std::string& bytes) {
    auto a = zip::Archive::open(zip::memory_source(bytes));
    EXPECT_TRUE(a.ok());
    std::vector<Member> out;
    for (size_t i = 0; i < (*a)->size(); ++i)
      out.push_back({(*a)->entry(i).name, *(*a)->read_entry(i, 64 << 20), (*a)->entry(i).method});
    return out;
  }
};

TEST_F(Archive, MembersManifestAndRecordMatchWhatIsStaged) {
  crash(1, 100, 10);
  crash(2, 300, 10);
  crash(3, 200, 10);
  auto r = fe::prepare_archive_in(root.path(), state, sources, created);
  ASSERT_TRUE(r.ok()) << r.error();
  // An archive lives for 86400 seconds, one day, counted from the creation time passed in.
  EXPECT_EQ(r->expires_at, created + 86400);
  EXPECT_TRUE(fe::validate_artifact_id(r->artifact_id).ok());
  const fs::path dir = store() / r->artifact_id;
  const std::string bytes = slurp(dir / "diagnostics.zip");
  EXPECT_EQ(r->zip_bytes, bytes.size());
  EXPECT_EQ(r->zip_sha256, tessaro_lib::support::hash::sha256_hex(bytes));
  auto record = fe::read_metadata_json(dir / "metadata.json");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->zip_sha256, r->zip_sha256);
  // Position 0 checks three things at once: artifactId is the first member, the indent is two
  // spaces, and nothing precedes the object.
  EXPECT_EQ(slurp(dir / "metadata.json").find("{\n  \"artifactId\""), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "diagnostics.zip").c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto m = members(bytes);
  // Eleven fixed documents, the three crash reports and the manifest at the end.
  ASSERT_EQ(m.size(), 15u);
  EXPECT_EQ(m.front().name, "environment.json");
  EXPECT_EQ(m[11].name, "crash-report-001.json");
  // The times 100, 300 and 200 give the order c2, c3, c1, which differs from the order of the file
  // names.
  EXPECT_NE(m[11].bytes.find("\"c2\""), std::string::npos);  // newest first
  EXPECT_NE(m[13].bytes.find("\"c1\""), std::string::npos);
  EXPECT_EQ(m.back().name, "collection-manifest.json");
  // Method 8 is deflate in the zip format, so no member is merely stored.
  for (const auto& x : m) EXPECT_EQ(x.method, 8) << x.name;
  // The ordered type is needed here: plain json sorts its keys, and created_at would then come
  // before schema_version.
  const auto manifest = nlohmann::ordered_json::parse(m.back().bytes);
  EXPECT_EQ(manifest.begin().key(), "schema_version");
  EXPECT_EQ(manifest["created_at"], created);
  // Ten entries name what policy keeps out, then come the 14 members other than the manifest,
  // which does not list itself. Item 10 is therefore member 0.
  ASSERT_EQ(manifest["items"].size(), 10u + 14u);
  EXPECT_EQ(manifest["items"][0]["name"], "redaction.key");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(manifest["items"][i]["status"], "excluded_policy");
  EXPECT_EQ(manifest["items"][10]["name"], "environment.json");
  // The size recorded is that of the unpacked content, not of the compressed entry.
  EXPECT_EQ(manifest["items"][10]["original_bytes"], m[0].bytes.size());
  // Without a database the summaries say so.
  EXPECT_EQ(manifest["items"][14]["name"], "db-summary.json");
  EXPECT_EQ(manifest["items"][14]["status"], "unavailable");
  EXPECT_EQ(manifest["items"][14]["reason_code"], "source_unavailable");
  EXPECT_EQ(json::parse(m[0].bytes)["schemaVersion"], 2);
}

TEST_F(Archive, TheBudgetDropsTheOldestCrashReportsFirst) {
  // Twenty reports of 480 KiB: more than the 9 MiB budget together.
  for (int i = 0; i < 20; ++i) crash(i, 1000 + i, 480 << 10);
  // The padding alone is 20 * 491520 = 9830400 bytes against a budget of 9437184, so at least one
  // report has to go.
  auto r = fe::prepare_archive_in(root.path(), state, sources, created);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto m = members(slurp(store() / r->artifact_id / "diagnostics.zip"));
  const json manifest = json::parse(m.back().bytes);
  std::vector<std::string> omitted;
  for (const auto& item : manifest["items"])
    if (item["status"] == "omitted_size_limit") {
      EXPECT_EQ(item["reason_code"], "raw_content_budget");
      // The JSON around the padding makes a file larger than 480 << 10 bytes.
      EXPECT_GT(item["original_bytes"], 480 << 10);
      omitted.push_back(item["name"]);
    }
  ASSERT_FALSE(omitted.empty());
  // Reports are numbered from the newest, so the one created at 1000 has number 020 and stands
  // last among the omitted.
  EXPECT_EQ(omitted.back(), "crash-report-020.json");  // the oldest
  // An omitted report is named in the manifest but must have no entry in the archive.
  for (const auto& x : m) EXPECT_EQ(std::find(omitted.begin(), omitted.end(), x.name), omitted.end()) << x.name;
  std::uint64_t raw = 0;
  for (const auto& x : m) raw += x.bytes.size();
  // The budget applies to the unpacked bytes and includes the manifest.
  EXPECT_LE(raw, fe::kRawContentBudget);
}

TEST_F(Archive, ExpiredArtifactsAndStaleTemporaryDirectoriesGoBeforeANewOne) {
  fs::create_directories(store() / std::string(32, 'a'));
  fs::create_directories(store() / ".feedback-tmp-1-2");
  // The directories above carry the real clock as their modification time. Passing a time two days
  // ahead makes them count as older than a day without touching them.
  auto r = fe::prepare_archive_in(root.path(), state, sources, unix_time_secs() + 2 * 86400);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(store() / std::string(32, 'a')));  // no record
  EXPECT_FALSE(fs::exists(store() / ".feedback-tmp-1-2"));   // untouched for over a day
  EXPECT_TRUE(fs::exists(store() / r->artifact_id));
}

TEST(Environment, RegistryValuesAndMarkersForWhatCannotBeFound) {
  dbtest::TempRoot root;
  // The version is a number on purpose: it has to reach the document unchanged and not as text.
  std::ofstream(root.path() / "system-summary.json") << json{{"app", {{"version", 5}}}}.dump();
  tessaro_lib::platform::fake::FakeUserRegistry reg;
  const std::string m = tessaro_lib::platform::fake::FakeUserRegistry::kMachinePrefix;
  const std::string cv = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  reg.set_text(m + cv, "CurrentBuildNumber", 1, u" 22631 ", 1);
  // Type 4 is a REG_DWORD, stored little-endian: the bytes dd 10 00 00 are 0x10dd, or 4317. Joined
  // to the trimmed build number this gives 22631.4317. The explicit length keeps the zero bytes.
  reg.set_machine(cv, "UBR", {4, std::string("\xdd\x10\x00\x00", 4)});
  reg.set_text(m + cv, "EditionID", 1, u" Pro ");
  const std::string client = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  // A version of blanks counts as absent, so the machine's 120.0.1 is the one reported.
  reg.set_text("Software\\" + client, "pv", 1, u"  ");
  reg.set_text(m + "Software\\" + client, "pv", 1, u"120.0.1");
  auto doc = fe::build_environment_document(root.path(), &reg);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ((*doc)["applicationVersion"], 5);
  EXPECT_EQ((*doc)["operatingSystem"]["build"], "22631.4317");
  // Unlike the build number, the edition keeps its surrounding blanks.
  EXPECT_EQ((*doc)["operatingSystem"]["edition"], " Pro ");
  // No value for the product name was set, and the document says so with a marker instead of
  // leaving the member out.
  EXPECT_EQ((*doc)["operatingSystem"]["name"], fe::unavailable_value("os_name"));
  EXPECT_EQ((*doc)["webView2RuntimeVersion"], "120.0.1");
  EXPECT_EQ((*doc)["webView2RuntimeType"], "evergreen");
  EXPECT_EQ((*doc)["locale"], fe::unavailable_value("locale"));
  EXPECT_EQ((*doc)["operatingSystem"]["processArchitecture"], "x86_64");
  // Position 1 means that exactly one character stands before the opening bracket and its blank.
  EXPECT_EQ((*doc)["operatingSystem"]["version"].get<std::string>().find(" ("), 1u);

  // Linux holds no hive: every registry member is a marker, the document keeps its shape.
  auto bare = fe::build_environment_document(root.path(), nullptr);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)["operatingSystem"]["build"], fe::unavailable_value("os_build"));
  EXPECT_EQ((*bare)["webView2RuntimeType"], fe::unavailable_value("webview2_runtime_type"));
  // Absent registry values only give markers, but a runtime root that does not exist fails the
  // whole document.
  EXPECT_FALSE(fe::build_environment_document(root.path() / "missing", nullptr).ok());
}

}  // namespace feedback_archive_test
