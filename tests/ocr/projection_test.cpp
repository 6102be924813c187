#include "ocr/projection.h"

#include <gtest/gtest.h>

#include "support/hash.h"

namespace pj = tessaro_lib::ocr::projection;
using tessaro_lib::support::hash::sha256_hex;

namespace {

TEST(Projection, NoPiecesKeepsTheTextWithItsIdentityMap) {
  auto r = pj::project_text("native text", {}, 100);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "native text");
  EXPECT_EQ(r->map.base_sha256, sha256_hex("native text"));
  EXPECT_EQ(r->map.projected_sha256, r->map.base_sha256);
  EXPECT_TRUE(r->map.ranges.empty());
  EXPECT_FALSE(r->truncated);
}

TEST(Projection, InsertsAtAnchorsInOrderWithinTheBudget) {
  auto r = pj::project_text("abcdef", {{"u2", 6, "end"}, {"u1", 0, "abc"}, {"u0", 3, ""}}, 1000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "\n\nabc\n\nabcdef\n\nend\n\n");
  ASSERT_EQ(r->map.ranges.size(), 2u);
  EXPECT_EQ(r->map.ranges[0], (tessaro_lib::records::ProjectionRange{0, 7, "u1"}));
  EXPECT_EQ(r->map.ranges[1], (tessaro_lib::records::ProjectionRange{13, 20, "u2"}));
  EXPECT_EQ(r->map.projected_sha256, sha256_hex(r->text));
  EXPECT_EQ(r->map.base_sha256, sha256_hex("abcdef"));

  auto tight = pj::project_text("abcdef", {{"u1", 0, "abc"}}, 6);
  ASSERT_TRUE(tight.ok());
  EXPECT_EQ(tight->text, "abcdef");
  EXPECT_TRUE(tight->truncated);
  auto empty = pj::project_text("abc", {{"u1", 1, ""}}, 100);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->text, "abc");
  EXPECT_FALSE(empty->truncated);
}

TEST(Projection, AnchorsPastTheEndOrInsideACharacterFail) {
  for (std::uint64_t anchor : {4u, 1u, 2u}) {  // "é" is bytes 0-1 of "éab"
    auto r = pj::project_text("éab", {{"u", anchor == 4 ? 5 : anchor, "x"}}, 100);
    if (anchor == 2) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok()) << anchor;
    EXPECT_EQ(r.error(), "invalid source anchor");
  }
}

}  // namespace
