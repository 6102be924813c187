/*
 * Checks how recognised pieces are merged into a file's own text and how the merged text is split
 * up again for display. project_text returns the text together with a map of digests and inserted
 * ranges, and preview_segments needs exactly that pair: it refuses a text the map was not made
 * for. Offsets and limits count bytes, which is why several cases use multi-byte characters.
 */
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
  // The pieces arrive out of order and are placed by anchor. A non-empty piece gets a blank line
  // on both sides, so "abc" takes 3 + 4 = 7 bytes, range 0 to 7; six native bytes follow, and
  // "end" takes 13 to 20. The empty piece u0 leaves no range.
  auto r = pj::project_text("abcdef", {{"u2", 6, "end"}, {"u1", 0, "abc"}, {"u0", 3, ""}}, 1000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "\n\nabc\n\nabcdef\n\nend\n\n");
  ASSERT_EQ(r->map.ranges.size(), 2u);
  EXPECT_EQ(r->map.ranges[0], (tessaro_lib::records::ProjectionRange{0, 7, "u1"}));
  EXPECT_EQ(r->map.ranges[1], (tessaro_lib::records::ProjectionRange{13, 20, "u2"}));
  EXPECT_EQ(r->map.projected_sha256, sha256_hex(r->text));
  EXPECT_EQ(r->map.base_sha256, sha256_hex("abcdef"));

  // The six native bytes use up the whole budget, so the piece is left out entirely and the result
  // is marked truncated. An empty piece loses nothing and sets no mark.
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
    // Anchor 4 is passed as 5, past the four bytes of the text; 1 splits "é"; 2 is a character
    // boundary and is accepted.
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

namespace {

TEST(Projection, PreviewSegmentsMarkOcrTextAndCutAtACharacter) {
  auto p = pj::project_text("native 文本 end", {{"u1", 7, "ocr text"}}, 1000);
  ASSERT_TRUE(p.ok());
  // "native " + "\n\nocr text\n\n" + "文本 end"
  auto all = pj::preview_segments(p->text, p->map, 1000);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, (std::vector<pj::PreviewSegment>{
                      {"native ", false}, {"\n\nocr text\n\n", true}, {"文本 end", false}}));
  // A limit inside "文" moves back to its first byte; the cut text ends with the marker.
  const std::size_t inside = 7 + 12 + 1;
  auto cut = pj::preview_segments(p->text, p->map, inside);
  ASSERT_TRUE(cut.ok());
  ASSERT_EQ(cut->size(), 3u);
  EXPECT_EQ((*cut)[1], (pj::PreviewSegment{"\n\nocr text\n\n", true}));
  EXPECT_EQ((*cut)[2], (pj::PreviewSegment{"\n\n[_SYS_PREVIEW_TOO_LONG_]", false}));
  // Exactly the whole length: no marker.
  EXPECT_EQ(pj::preview_segments(p->text, p->map, p->text.size())->size(), 3u);
  // Without ranges: one native segment, none for an empty text.
  auto plain = pj::project_text("plain", {}, 100);
  EXPECT_EQ(pj::preview_segments(plain->text, plain->map, 100)->size(), 1u);
  auto empty = pj::project_text("", {}, 100);
  EXPECT_TRUE(pj::preview_segments(empty->text, empty->map, 100)->empty());
  // A text that no longer matches its map gives the check's error.
  EXPECT_EQ(pj::preview_segments(p->text + "x", p->map, 1000).error(), "stored text changed");
}

}  // namespace
