#include <gtest/gtest.h>

#include "ocr/schema.h"
#include "records/ocr_projection_store.h"

namespace rec = tessaro_lib::records;
namespace sql = tessaro_lib::support::sqlite;

TEST(ProjectionStore, StoreReplaceFindAndPrune) {
  auto c = sql::Connection::open_memory();
  ASSERT_TRUE(c.ok());
  sql::Connection conn = std::move(c).value();
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE files(id INTEGER PRIMARY KEY);").ok());
  ASSERT_TRUE(tessaro_lib::ocr::schema::create_projections(conn).ok());

  rec::ProjectionMap a = rec::identity_projection_map("native text");
  rec::ProjectionMap b{"base", "projected-b", {{0, 8, "image:0"}}};
  ASSERT_TRUE(rec::store_projection_map(conn, 7, 1, a).ok());
  ASSERT_TRUE(rec::store_projection_map(conn, 7, 1, b).ok());
  b.ranges.push_back({10, 20, "pdf:0:page"});
  ASSERT_TRUE(rec::store_projection_map(conn, 7, 2, b).ok());  // same digest: replaced, not added
  EXPECT_EQ(*sql::query_i64(conn, "SELECT COUNT(*) FROM ocr_projections"), 2);
  EXPECT_EQ(*sql::query_i64(conn, "SELECT file_version FROM ocr_projections WHERE projected_sha256='projected-b'"), 2);

  auto found = rec::find_projection_map(conn, 7, "projected-b");
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, b);
  auto none = rec::find_projection_map(conn, 8, "projected-b");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto removed = rec::remove_other_projection_maps(conn, 7, "projected-b");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(rec::find_projection_map(conn, 7, a.projected_sha256)->has_value());

  ASSERT_TRUE(conn.execute("UPDATE ocr_projections SET map_json='{\"base_sha256\":\"x\"}'").ok());
  auto broken = rec::find_projection_map(conn, 7, "projected-b");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "missing field `projected_sha256` at line 1 column 19");
}
