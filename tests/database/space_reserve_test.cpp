// The room held beside the database for recording a job's end on a full disk, and how a full
// disk is told from other database errors.
#include <sys/stat.h>

#include <fstream>

#include "database/space_reserve.h"
#include "db_fixture.h"
#include "support/sqlite.h"

namespace {

using namespace tessaro_lib;

std::uint64_t allocated_bytes(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST(SpaceReserve, HoldsAllocatedRoomUntilGivenBackAndIsRemadeWhenShort) {
  dbtest::TempRoot root;
  const auto file = database::reserve_file_beside(root.path() / "vornix.db");
  EXPECT_EQ(file.filename(), "vornix.db-reserve");
  database::SpaceReserve reserve(file, 256 * 1024);
  EXPECT_FALSE(reserve.release());  // nothing held yet
  auto held = reserve.refill();
  ASSERT_TRUE(held.ok() && *held) << (held.ok() ? "no room" : held.error());
  EXPECT_GE(allocated_bytes(file), 256u * 1024);  // blocks, not a sparse length
  std::filesystem::resize_file(file, 10);
  held = reserve.refill();
  ASSERT_TRUE(held.ok() && *held);
  EXPECT_GE(std::filesystem::file_size(file), 256u * 1024);
  // A sparse file of full length holds no room until its blocks are allocated.
  std::filesystem::remove(file);
  { std::ofstream made(file); }
  std::filesystem::resize_file(file, 256 * 1024);
  ASSERT_LT(allocated_bytes(file), 256u * 1024);
  held = reserve.refill();
  ASSERT_TRUE(held.ok() && *held);
  EXPECT_GE(allocated_bytes(file), 256u * 1024);
  EXPECT_TRUE(reserve.release());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(reserve.release());
  database::SpaceReserve nowhere(root.path() / "missing" / "r", 4096);
  auto r = nowhere.refill();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("SPACE_RESERVE_UNAVAILABLE"), std::string::npos);
  // Free room besides the reserve, as the file system counts it.
  const auto free_now = std::filesystem::space(root.path()).available;
  ASSERT_GT(free_now, 2u << 20);
  EXPECT_TRUE(*reserve.room_beyond(free_now / 2));
  EXPECT_FALSE(*reserve.room_beyond(free_now + (std::uint64_t{1} << 40)));
  EXPECT_FALSE(nowhere.room_beyond(0).ok());
}

TEST(SpaceReserve, AFullDatabaseIsToldFromOtherErrors) {
  dbtest::TempRoot root;
  auto c = support::sqlite::Connection::open((root.path() / "t.db").string(), support::sqlite::kOpenPooled);
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(c->execute_batch("CREATE TABLE t(b BLOB); PRAGMA max_page_count = 3;").ok());
  auto full = c->execute("INSERT INTO t VALUES (zeroblob(100000))");
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error_info().is_full()) << full.error();
  auto other = c->execute("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(other.ok());
  EXPECT_FALSE(other.error_info().is_full());
  EXPECT_FALSE(support::err("database or disk is full").is_full());  // text alone is no code
}

}  // namespace
