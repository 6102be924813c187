// Feedback pictures: what is accepted, how it is staged, opened and released, and what a sweep
// removes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../database/db_fixture.h"
#include "diagnostics/feedback_export.h"
#include "feedback/images.h"

namespace fs = std::filesystem;
namespace fb = tessaro_lib::feedback;
using nlohmann::json;

namespace {

// The length is given because the bytes hold zeros, which would end a plain C string early: 8
// signature bytes, 4 length bytes and the chunk name make 16.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// Passed in as the current time, so expiry is tested at exact seconds without waiting.
constexpr std::uint64_t kNow = 1800000000;

// Every test gets its own temporary root. store() names the directory that staging creates below
// it, and stage() defaults to a raw body with no headers.
struct Images : ::testing::Test {
  dbtest::TempRoot root;
  fs::path store() const { return root.path() / "feedback-images"; }
  tessaro_lib::support::Result<fb::PreparedFeedbackImage> stage(const std::string& body, bool raw = true,
                                                               std::map<std::string, std::string> headers = {}) {
    return fb::prepare_image_in(root.path(), raw, body, headers, kNow);
  }
};

// The header name matches in either case. Slashes and question marks are dropped, so "ab/c?d-1"
// becomes "abcd-1", while a non-ASCII byte discards the whole value instead of leaving the "a". A
// value with nothing left counts as a missing header.
TEST(AttemptId, PrintableAsciiOnlyAndAtMost64Kept) {
  EXPECT_EQ(fb::attempt_id({{"X-Vornix-Diag-Id", "ab/c?d-1"}}), "abcd-1");
  EXPECT_EQ(fb::attempt_id({{"x-vornix-diag-id", "a\xc3\xa9"}}), "unknown");
  EXPECT_EQ(fb::attempt_id({{"x-vornix-diag-id", std::string(100, 'z')}}), std::string(64, 'z'));
  EXPECT_EQ(fb::attempt_id({{"x-vornix-diag-id", "///"}}), "unknown");
  EXPECT_EQ(fb::attempt_id({}), "unknown");
}

TEST_F(Images, KindsSizesAndBodyTypeAreCheckedBeforeTheDiskIsTouched) {
  struct Case {
    std::string body;
    bool raw;
    const char* error;
  };
  // The second case has two of the three JPEG signature bytes. The oversized one exceeds the limit
  // by the 16 bytes of kPng, so its valid signature does not save it.
  for (const Case& c : {Case{"GIF89a....", true, "FEEDBACK_IMAGE_SIGNATURE"},
                        Case{std::string("\xff\xd8\x00", 3), true, "FEEDBACK_IMAGE_SIGNATURE"},
                        Case{"", true, "FEEDBACK_IMAGE_PAYLOAD_INVALID"},
                        Case{kPng + std::string(fb::kMaxImageBytes, 'x'), true, "FEEDBACK_IMAGE_PAYLOAD_INVALID"},
                        Case{"{\"a\":1}", false, "FEEDBACK_IMAGE_IPC_BODY_TYPE"}}) {
    auto r = stage(c.body, c.raw);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the refusals may leave even an empty store directory behind.
  EXPECT_FALSE(fs::exists(store()));
  auto jpeg = stage(std::string("\xff\xd8\xff", 3));
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(jpeg->mime_type, "image/jpeg");
  // Padding fills the picture to exactly kMaxImageBytes, which is still accepted.
  auto big = stage(kPng + std::string(fb::kMaxImageBytes - kPng.size(), 'x'));
  ASSERT_TRUE(big.ok()) << big.error();
}

TEST_F(Images, AStagedImageOpensUntilItExpiresAndReleasesOnce) {
  // Both leftovers exist before staging, to show that staging an image also sweeps the store,
  // however new the entries are.
  fs::create_directories(store() / ".young.tmp");
  fs::create_directories(store() / "norecord");
  auto r = stage(kPng, true, {{"x-vornix-diag-id", "try-1"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->safe_name, "image-" + r->artifact_id + ".png");
  EXPECT_EQ(r->byte_size, kPng.size());
  EXPECT_EQ(r->expires_at, kNow + 86400);
  EXPECT_EQ(fb::PreparedFeedbackImage_to_json(*r).rfind("{\"artifactId\":", 0), 0u);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(store())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{r->artifact_id});  // the sweep took the rest
  struct stat st {};
  ASSERT_EQ(::stat((store() / r->artifact_id / "image").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The expiry second itself is already too late: 86399 seconds after staging the image opens, at
  // 86400 it does not.
  EXPECT_TRUE(fb::load_prepared_image_in(root.path(), r->artifact_id, kNow + 86399).ok());
  EXPECT_FALSE(fb::load_prepared_image_in(root.path(), r->artifact_id, kNow + 86400).ok());
  // Ids are compared as written, so an upper-case spelling is refused even on a file system that
  // ignores case.
  std::string upper = r->artifact_id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(fb::load_prepared_image_in(root.path(), upper, kNow).ok());
  // One more byte makes the file 17 bytes against the 16 recorded, and the image no longer opens.
  std::ofstream(store() / r->artifact_id / "image", std::ios::app) << "x";
  EXPECT_EQ(fb::load_prepared_image_in(root.path(), r->artifact_id, kNow).error(), fb::kImageUnavailable);

  // A malformed id is an error, but releasing a well-formed id whose image is already gone
  // succeeds, so a caller can repeat a release.
  EXPECT_EQ(fb::release_image_in(root.path(), "abc").error(), fb::kImageUnavailable);
  EXPECT_TRUE(fb::release_image_in(root.path(), r->artifact_id).ok());
  EXPECT_FALSE(fs::exists(store() / r->artifact_id));
  EXPECT_TRUE(fb::release_image_in(root.path(), r->artifact_id).ok());
}

TEST_F(Images, TheSweepRemovesExpiredUnreadableAndDotNamedEntries) {
  auto keep = stage(kPng);
  ASSERT_TRUE(keep.ok());
  // Dot-named entries go at any age, while the image staged ten seconds earlier stays.
  fs::create_directories(store() / ".other.tmp");
  EXPECT_TRUE(fb::sweep_expired_images(store(), kNow + 10).ok());
  EXPECT_TRUE(fs::exists(store() / keep->artifact_id));
  EXPECT_FALSE(fs::exists(store() / ".other.tmp"));
  EXPECT_TRUE(fb::sweep_expired_images(store(), kNow + 86400).ok());
  EXPECT_FALSE(fs::exists(store() / keep->artifact_id));
}

TEST(PreparedArchive, OpensWhileUnexpiredAndWhole) {
  namespace fe = tessaro_lib::diagnostics::feedback_export;
  dbtest::TempRoot root;
  const std::string id(32, 'b');
  const fs::path dir = root.path() / id;
  fs::create_directories(dir);
  std::ofstream(dir / "diagnostics.zip") << "PK12345";
  // The record gives 7 bytes, the length of "PK12345", and kNow as the expiry, so the archive
  // opens one second before kNow and not at it.
  ASSERT_TRUE(fe::write_artifact_record(dir / "metadata.json", {id, 7, std::string(64, '0'), kNow}).ok());
  EXPECT_TRUE(fe::open_prepared_archive_in(root.path(), id, kNow - 1).ok());
  EXPECT_FALSE(fe::open_prepared_archive_in(root.path(), id, kNow).ok());
  // Ids one character short or long, with a letter outside hex, or with a path in them. Time 0
  // rules out expiry as the cause, and release must refuse them too, since it deletes what the id
  // names.
  for (const std::string& bad : {std::string(31, 'b'), std::string(33, 'b'), std::string(31, 'b') + "g", std::string("../x")}) {
    EXPECT_EQ(fe::open_prepared_archive_in(root.path(), bad, 0).error(), fe::kUnavailable) << bad;
    EXPECT_EQ(fe::release_artifact_in(root.path(), bad).error(), fe::kUnavailable) << bad;
  }
  // The temporary stream closes at the end of the statement, so the eighth byte is on disk before
  // the next open.
  std::ofstream(dir / "diagnostics.zip", std::ios::app) << "6";
  EXPECT_FALSE(fe::open_prepared_archive_in(root.path(), id, kNow - 1).ok());
  EXPECT_TRUE(fe::release_artifact_in(root.path(), id).ok());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fe::release_artifact_in(root.path(), id).ok());
}

}  // namespace
