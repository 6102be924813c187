/*
 * Checks which directories the sweep of prepared feedback archives removes and which it leaves
 * alone. One test fills a store with valid, expired, damaged and unrelated entries, sweeps once
 * with a fixed time and looks at what remains. It then reads a surviving record back and checks
 * the id rule that decides whether a directory belongs to the store.
 */
#include <utime.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "diagnostics/feedback_export.h"

namespace fs = std::filesystem;
using namespace tessaro_lib::diagnostics::feedback_export;

TEST(FeedbackStore, SweepRemovesWhatExpiredOrIsDamaged) {
  const fs::path runtime = fs::temp_directory_path() / ("vx_feedback_" + std::to_string(::getpid()));
  const fs::path root = runtime / "diagnostics" / "feedback-prepared";
  fs::remove_all(runtime);
  // The start-up sweep accepts a store that does not exist, while remove_expired_artifacts reports
  // a missing root as an error, as the end of the test shows.
  EXPECT_TRUE(clean_expired_artifacts_at_startup(runtime).ok());
  EXPECT_FALSE(fs::exists(root)) << "the start-up sweep creates nothing";

  const std::uint64_t now = 2'000'000;
  auto artifact = [&](const std::string& id, std::uint64_t expires) {
    fs::create_directories(root / id);
    // A failed ASSERT here leaves only the lambda; the test itself goes on.
    ASSERT_TRUE(write_artifact_record(root / id / "metadata.json", {id, 3, std::string(64, 'a'), expires}).ok());
  };
  auto temp = [&](const std::string& name, std::uint64_t age) {
    fs::create_directories(root / name);
    const std::time_t t = static_cast<std::time_t>(now - age);
    utimbuf ut{t, t};
    ::utime((root / name).c_str(), &ut);
  };
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd'), upper(32, 'E');
  artifact(a, now);      // expires exactly now
  artifact(b, now + 1);  // still valid
  fs::create_directories(root / c);  // no record
  fs::create_directories(root / d);
  // The expiry lies far ahead, so the directory goes because of its damaged record and not because
  // of its age.
  std::ofstream(root / d / "metadata.json") << R"({"artifactId":"x","zipBytes":1,"zipSha256":"s","expiresAt":9999999} x)";
  // Upper-case hex digits make a valid id too. If they did not, this directory would be left alone
  // like the unrelated ones.
  artifact(upper, now - 5);
  // The two ages enclose the limit: a temporary directory goes at exactly 86400 seconds, not one
  // second earlier.
  temp(".feedback-tmp-1-ab", 86399);
  temp(".feedback-tmp-1-cd", 86400);
  // Ids have 32 characters. Names of 31 or 33 are not artifacts, so they stay although they hold
  // no record.
  fs::create_directories(root / std::string(31, 'a'));
  fs::create_directories(root / std::string(33, 'a'));
  fs::create_directories(root / "notes");

  ASSERT_TRUE(remove_expired_artifacts(root, now).ok());
  EXPECT_FALSE(fs::exists(root / a));
  EXPECT_TRUE(fs::exists(root / b));
  EXPECT_FALSE(fs::exists(root / c));
  EXPECT_FALSE(fs::exists(root / d));
  EXPECT_FALSE(fs::exists(root / upper));
  EXPECT_TRUE(fs::exists(root / ".feedback-tmp-1-ab"));
  EXPECT_FALSE(fs::exists(root / ".feedback-tmp-1-cd"));
  EXPECT_TRUE(fs::exists(root / std::string(31, 'a')));
  EXPECT_TRUE(fs::exists(root / std::string(33, 'a')));
  EXPECT_TRUE(fs::exists(root / "notes"));

  auto rec = read_metadata_json(root / b / "metadata.json");
  ASSERT_TRUE(rec.ok()) << rec.error();
  EXPECT_EQ(rec->expires_at, now + 1);
  EXPECT_TRUE(validate_artifact_id(upper).ok());
  // The length is right here, so the letter g alone makes the id invalid.
  EXPECT_EQ(validate_artifact_id("g" + std::string(31, 'a')).error(), "FEEDBACK_DIAGNOSTICS_UNAVAILABLE");
  EXPECT_EQ(remove_expired_artifacts(runtime / "missing", now).error().rfind("read feedback diagnostics root: ", 0), 0u);
  fs::remove_all(runtime);
}
