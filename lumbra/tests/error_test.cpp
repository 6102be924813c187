/*
 * Fixes the texts that errors print and the way a result crosses threads. Each error has a display
 * form for users and a debug form naming its variant; the tests compare both exactly where the
 * wording is the library's own, and by fragment where the system supplies part of it. The future
 * tests end a wait by a dropped sender, a sent value and a ready failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "lumbra/src/common/error.h"
#include "lumbra/src/common/future_result.h"

using namespace lumbra;

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
static std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST(LumbraError, DisplayAndDebugTexts) {
  // The rows show how optional parts print: a lock failure without detail gives None, one with it
  // gives Some("held"). Quotes nested in a debug string are escaped once more.
  struct Case {
    LumbraError e;
    const char* display;
    const char* debug;
  } cases[] = {
      {LumbraError::IndexAlreadyExists{}, "Index already exists", "IndexAlreadyExists"},
      {LumbraError::system_error("boom"), "System error.'boom'", "SystemError(\"boom\")"},
      {LumbraError::lock_failure(LockError::busy()), "Failed to acquire Lockfile: LockBusy. None",
       "LockFailure(LockBusy, None)"},
      {LumbraError::lock_failure(LockError::busy(), "held"), "Failed to acquire Lockfile: LockBusy. Some(\"held\")",
       "LockFailure(LockBusy, Some(\"held\"))"},
      {LumbraError::data_corruption("bad bytes"), "Data corrupted: 'Data corruption: bad bytes.'",
       "DataCorruption(Data corruption: bad bytes.)"},
      {LumbraError::data_corruption(".managed.json", "x"),
       "Data corrupted: 'Data corruption (in file `\".managed.json\"`): x.'",
       "DataCorruption(Data corruption (in file `\".managed.json\"`): x.)"},
      {LumbraError::ErrorInThread{"t"}, "An error occurred in a thread: 't'", "ErrorInThread(\"t\")"},
      {LumbraError::fast_field_not_available("size"), "Schema error: 'Fast field not available: \"size\"'",
       "SchemaError(\"Fast field not available: \\\"size\\\"\")"},
      {LumbraError(OpenReadError::does_not_exist("a.idx")), "Failed to open file for read: 'FileDoesNotExist(\"a.idx\")'",
       "OpenReadError(FileDoesNotExist(\"a.idx\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  EXPECT_NE(lower(LumbraError(LumbraError::ErrorInThread{"x"}).debug()).find("errorinthread"), std::string::npos);
}

TEST(LumbraError, IoErrorsAreSharedAndClassifiable) {
  std::optional<LumbraError> first(LumbraError(IoError::from_os(5)));
  LumbraError copy = *first;
  // Destroys the original before the copy is read, so the copy must keep the I/O error alive by
  // itself.
  first.reset();
  // ASSERT ends the test here on null, before the pointer is dereferenced below.
  ASSERT_NE(copy.io_error(), nullptr);
  EXPECT_EQ(copy.io_error()->raw_os_error(), 5);
  EXPECT_NE(lower(copy.debug()).find("os { code: 5"), std::string::npos);
  // rfind with position 0 returns 0 only for a matching prefix; the rest of the message depends on
  // the system.
  EXPECT_EQ(copy.display().rfind("An IO error occurred: '", 0), 0u);
  // Code 13 is permission denied on POSIX, and its kind must still show through both wrappers.
  LumbraError perm(OpenReadError::io(IoError::from_os(13), "x"));
  EXPECT_NE(lower(perm.debug()).find("permissiondenied"), std::string::npos);
}

TEST(LumbraError, IncompatibleIndexHasNoPrefix) {
  // The last number is the index format, 3, while 0.9.1 prints as 0.9.x. The expected 7 comes from
  // current_version(), so raising the format means editing this text.
  FormatIncompatibility f{FormatIncompatibility::VersionMismatch{current_version(), Version{0, 9, 1, 3}}};
  const char* text =
      "Library version: 7, index version: 3. Open it with a build that reads index format 3 (its version 0.9.x), "
      "or rebuild the index.";
  EXPECT_EQ(LumbraError(LumbraError::IncompatibleIndex{f}).display(), text);
  FormatIncompatibility c{FormatIncompatibility::CompressorMismatch{"lz4", "zstd"}};
  EXPECT_EQ(c.text(),
            "Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". Change the feature "
            "flag to \"zstd\" and rebuild the library");
}

TEST(FutureResult, DroppedSenderAndFailedStates) {
  auto [fut, sender] = FutureResult<int>::create("One of the callback panicked.");
  std::thread t([s = std::move(sender)]() mutable { s.drop(); });
  auto r = std::move(fut).wait();
  // Joined before the ASSERT, since an early return with a joinable thread would call
  // std::terminate.
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "System error.'One of the callback panicked.'");

  auto [ok, s2] = FutureResult<int>::create("unused");
  std::thread t2([s = std::move(s2)]() mutable { s.send(42); });
  // wait() is called on an rvalue and uses the future up. It yields 42 whether the send comes
  // before or after it.
  EXPECT_EQ(*std::move(ok).wait(), 42);
  t2.join();

  // Has no sender at all, so wait() returns the given error with its kind intact.
  auto f = FutureResult<int>::failed(LumbraError::invalid_argument("no"));
  EXPECT_EQ(std::move(f).wait().error().kind(), LumbraError::Kind::InvalidArgument);
}
