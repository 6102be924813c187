// The OCR engine's pure steps: errors, greedy CTC, batching, the reverse gate, the rotation vote,
// border following, region scoring, input sizing and reading order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ocr/detector/detector.h"
#include "ocr/error.h"
#include "ocr/paddle/recognize.h"
#include "ocr/reading_order/reading_order.h"
#include "support/result.h"

namespace {

namespace ocr = tessaro_lib::ocr;
namespace det = tessaro_lib::ocr::detector;
namespace pd = tessaro_lib::ocr::paddle;
namespace ro = tessaro_lib::ocr::reading_order;
using tessaro_lib::records::OcrBlock;

TEST(OcrError, DisplaysItsCodeAndNestsCauses) {
  using E = ocr::OcrError;
  EXPECT_EQ(E::cancelled().text, "OCR_CANCELLED");
  EXPECT_EQ(E::engine_unavailable("loading", E::io("No such file")).text,
            "OCR_ENGINE_UNAVAILABLE: loading: OCR_IO: No such file");
  EXPECT_EQ(E::detector_fallback("device lost", E::inference("bad input")).text,
            "OCR_DETECTOR_FALLBACK: GPU: device lost; CPU detection: OCR_INFERENCE: bad input");
  EXPECT_EQ(ocr::error_kind(E::cancelled()), ocr::OcrErrorKind::Cancelled);
  EXPECT_EQ(ocr::error_kind(E::model("x")), ocr::OcrErrorKind::Model);
  EXPECT_EQ(ocr::error_kind(E::engine_unavailable("c", E::cancelled())), ocr::OcrErrorKind::EngineUnavailable);
  EXPECT_EQ(ocr::error_kind(std::string_view("OCR_CANCELLED_LATER")), ocr::OcrErrorKind::Other);
  EXPECT_EQ(ocr::error_kind(std::string_view("database is locked")), ocr::OcrErrorKind::Other);
}

TEST(Ctc, GreedyDecodingTable) {
  const pd::CharacterTable t{"", "a", "b"};
  struct Case {
    std::vector<float> scores;
    std::string text;
    float confidence;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {{0.1f, 0.7f, 0.2f, 0.8f, 0.1f, 0.1f, 0.1f, 0.6f, 0.3f}, "aa", 0.65f},  // repeat across a blank
      {{0.1f, 0.7f, 0.2f, 0.1f, 0.6f, 0.3f}, "a", 0.7f},                     // held over two steps
      {{0.9f, 0.0f, 0.0f, 0.9f, 0.0f, 0.0f}, "", 0.0f},                      // only blanks
      {{0.1f, 0.5f, 0.5f}, "b", 0.5f},                                       // a tie goes to the later index
      {{-0.0f, 0.0f, -1.0f}, "a", 0.0f},                                     // +0 ranks above -0
      {{0.2f, nan, 0.9f}, "a", std::nan("")},                                // a positive NaN ranks highest
  };
  for (bool fast : {true, false})
    for (const auto& c : cases) {
      auto r = pd::ctc_greedy_decode(c.scores, t, 3, fast);
      EXPECT_EQ(r.text, c.text) << "fast=" << fast;
      if (std::isnan(c.confidence))
        EXPECT_TRUE(std::isnan(r.confidence));
      else
        EXPECT_NEAR(r.confidence, c.confidence, 1e-6);
    }
  // Ties between classes 3 and 7 in a wider table choose 7, on both loops.
  pd::CharacterTable wide{"", "1", "2", "3", "4", "5", "6", "7", "8"};
  std::vector<float> s(9, 0.0f);
  s[3] = s[7] = 0.9f;
  EXPECT_EQ(pd::ctc_greedy_decode(s, wide, 9, true).text, "7");
  EXPECT_EQ(pd::ctc_greedy_decode(s, wide, 9, false).text, "7");
  // Values after the last whole sequence are ignored.
  auto seqs = pd::decode_sequences(std::vector<float>{0.1f, 0.9f, 0.0f, 0.1f, 0.0f, 0.9f, 0.5f}, 3, t, true);
  ASSERT_EQ(seqs.size(), 2u);
  EXPECT_EQ(seqs[0].text, "a");
  EXPECT_EQ(seqs[1].text, "b");
}

TEST(Ctc, ASpaceLikelyInAGapBetweenWordsIsKept) {
  // Classes: blank, a, b, 中, _, -, space (the table's last entry, as read_character_table ends it).
  const pd::CharacterTable t{"", "a", "b", "中", "_", "-", " "};
  auto step = [](std::size_t cls, float p) {
    std::vector<float> r(7, 0.0f);
    r[cls] = p;
    return r;
  };
  auto gap = [](float space) { return std::vector<float>{0.9f, 0.02f, 0.02f, 0.0f, 0.0f, 0.0f, space}; };
  const auto a = step(1, 0.9f), b = step(2, 0.9f), zh = step(3, 0.9f), us = step(4, 0.9f), dash = step(5, 0.9f),
             sp = step(6, 0.8f);
  struct Case {
    std::vector<std::vector<float>> steps;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{a, gap(0.06f), b}, "a b"},
      {{a, gap(0.04f), b}, "ab"},                // below the gate: a gap inside a word
      {{a, gap(0.01f), gap(0.07f), gap(0.0f), b}, "a b"},  // the likeliest step of the gap counts
      {{gap(0.3f), a, b}, "ab"},                 // nothing to part at the line's start
      {{a, sp, gap(0.3f), b}, "a b"},            // a space read as one is not doubled
      {{zh, gap(0.3f), a, gap(0.3f), zh}, "中a中"},  // CJK is written without spaces
      {{a, us, gap(0.3f), b, gap(0.3f), us}, "a_b_"},  // nor are identifiers' underscores parted
      {{dash, gap(0.3f), dash, gap(0.3f), a}, "-- a"},  // only beside a letter or digit
  };
  for (bool fast : {true, false})
    for (const auto& c : cases) {
      std::vector<float> scores;
      for (const auto& s : c.steps) scores.insert(scores.end(), s.begin(), s.end());
      const auto r = pd::ctc_greedy_decode(scores, t, 7, fast);
      EXPECT_EQ(r.text, c.text) << "fast=" << fast;
    }
  // The inserted space is no reading of the model's: the confidence stays the characters' mean.
  std::vector<float> scores;
  for (const auto& s : {a, gap(0.3f), b}) scores.insert(scores.end(), s.begin(), s.end());
  EXPECT_NEAR(pd::ctc_greedy_decode(scores, t, 7, true).confidence, 0.9f, 1e-6);
}

TEST(Recognition, OutputShapeMustMatchBatchAndDictionary) {
  const std::int64_t bad[] = {4, 40, 6624};
  auto st = pd::check_recognition_shape(bad, 4, 6625);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "OCR_MODEL: recognition output [4, 40, 6624], dictionary 6625");
  const std::int64_t good[] = {4, 40, 6625};
  EXPECT_TRUE(pd::check_recognition_shape(good, 4, 6625).ok());
  EXPECT_FALSE(pd::check_recognition_shape(good, 3, 6625).ok());
  const std::int64_t no_steps[] = {4, 0, 6625};
  EXPECT_FALSE(pd::check_recognition_shape(no_steps, 4, 6625).ok());
  const std::int64_t two_dims[] = {4, 6625};
  EXPECT_FALSE(pd::check_recognition_shape(two_dims, 4, 6625).ok());
}

TEST(Recognition, WidthBucketsAndBatches) {
  struct Case {
    det::Box box;
    std::uint32_t bucket;
  };
  const std::vector<Case> cases = {
      {{0, 0, 100, 30}, 320},     // 160 raised to the floor
      {{0, 0, 30, 300}, 480},     // tall: long over short side
      {{0, 0, 1000, 20}, 2400},
      {{0, 0, 5000, 10}, 4096},   // capped
      {{0, 0, 10, 0}, 4096},      // a degenerate box saturates instead of dividing by zero
  };
  for (const auto& c : cases) EXPECT_EQ(pd::width_bucket(c.box), c.bucket) << c.box.right << "x" << c.box.bottom;

  // Five narrow lines, two wide ones (one bucket each), in mixed index order.
  std::vector<det::Box> boxes = {{0, 0, 100, 30}, {0, 0, 1000, 20}, {0, 0, 100, 30}, {0, 0, 100, 30},
                                 {0, 0, 700, 40}, {0, 0, 100, 30},  {0, 0, 100, 30}, {0, 0, 1000, 20}};
  auto plan = pd::plan_batches(boxes);
  ASSERT_EQ(plan.size(), 5u);
  EXPECT_EQ(plan[0].width, 320u);
  EXPECT_EQ(plan[0].boxes, (std::vector<std::size_t>{0, 2, 3, 5}));
  EXPECT_EQ(plan[1].boxes, (std::vector<std::size_t>{6}));
  EXPECT_EQ(plan[2].width, 840u);
  EXPECT_EQ(plan[3].width, 2400u);
  EXPECT_EQ(plan[3].boxes, (std::vector<std::size_t>{1}));
  EXPECT_EQ(plan[4].boxes, (std::vector<std::size_t>{7}));
}

TEST(Recognition, FewBatchesAreSplitSoEveryLaneWorks) {
  using Ids = std::vector<std::size_t>;
  auto boxes_of = [](const std::vector<pd::Batch>& plans) {
    std::vector<std::pair<std::uint32_t, Ids>> out;
    for (const auto& p : plans) out.emplace_back(p.width, p.boxes);
    return out;
  };
  using Want = std::vector<std::pair<std::uint32_t, Ids>>;
  // One batch of four: two halves, in order, at the same width.
  EXPECT_EQ(boxes_of(pd::split_for_lanes({{320, {0, 2, 3, 5}}}, 2)), (Want{{320, {0, 2}}, {320, {3, 5}}}));
  // The fullest batch is halved first; odd counts leave the larger half last.
  EXPECT_EQ(boxes_of(pd::split_for_lanes({{320, {1}}, {480, {0, 2, 4}}}, 3)),
            (Want{{320, {1}}, {480, {0}}, {480, {2, 4}}}));
  // Enough batches already, one lane, or nothing left to split: unchanged.
  EXPECT_EQ(boxes_of(pd::split_for_lanes({{320, {0, 1}}, {2400, {2}}}, 2)), (Want{{320, {0, 1}}, {2400, {2}}}));
  EXPECT_EQ(boxes_of(pd::split_for_lanes({{320, {0, 1, 2}}}, 1)), (Want{{320, {0, 1, 2}}}));
  EXPECT_EQ(boxes_of(pd::split_for_lanes({{2400, {0}}}, 2)), (Want{{2400, {0}}}));
  EXPECT_TRUE(pd::split_for_lanes({}, 2).empty());
  // Four lanes, two lines each in two batches: every line on a lane of its own.
  EXPECT_EQ(boxes_of(pd::split_for_lanes({{320, {0, 1}}, {640, {2, 3}}}, 4)),
            (Want{{320, {0}}, {320, {1}}, {640, {2}}, {640, {3}}}));
}

TEST(Recognition, CaseSlipsBetweenCapitalsAndDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"the ACPl namespace", "the ACPI namespace"},
      {"EFlGetMemoryMap and lO-APICs", "EFIGetMemoryMap and IO-APICs"},
      {"0o:0o.0 00o0", "00:00.0 0000"},
      {"PNPoA03, To, SoC", "PNPoA03, To, SoC"},                  // an o after capitals is often right
      {"all local tools, Oslo", "all local tools, Oslo"},        // lower-case neighbours
      {"Al", "AI"},                                              // one capital at a word's edge
      {"PCle, MSls and APls", "PCIe, MSIs and APIs"},            // two capitals before it
      {"Mlle", "Mlle"},                                          // one capital is not enough
      {"l o", "l o"},                                            // no neighbour at all
      {"型号o2 发票l", "型号02 发票l"},                           // CJK neighbours are no capitals
      {"Serverworks HT2ooo), 2oO0 and 1o2", "Serverworks HT2000), 2000 and 102"},  // runs judged as one
      {"2oot and Boo2", "2oot and Boo2"},                        // a run beside a letter stays
      {"be Oxb00d or (ox1f), Ox1o", "be 0xb00d or (0x1f), 0x10"},  // hex literals
      {"Oxford, Oxface, ox, Ox12g, aOx12", "Oxford, Oxface, ox, Ox12g, aOx12"},  // no decimal digit or not a word
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pd::consistent_case(in), want) << in;
}

TEST(Recognition, ReverseGateAndRotationVote) {
  EXPECT_TRUE(pd::passes_reverse_gate({"abc", 0.9f}));
  EXPECT_FALSE(pd::passes_reverse_gate({"abc", 0.8999f}));
  EXPECT_FALSE(pd::passes_reverse_gate({"a b", 0.99f}));       // two non-space characters
  EXPECT_TRUE(pd::passes_reverse_gate({"发票金", 0.95f}));
  EXPECT_FALSE(pd::passes_reverse_gate({"abcd", std::nanf("")}));

  EXPECT_EQ(pd::page_rotation({0, 10, 0, 0}), 90u);            // all vertical, forward
  EXPECT_EQ(pd::page_rotation({1, 0, 9, 0}), 180u);
  EXPECT_EQ(pd::page_rotation({5, 0, 5, 0}), 0u);              // no 60 % majority
  EXPECT_EQ(pd::page_rotation({0, 0, 0, 0}), 0u);
  EXPECT_EQ(pd::page_rotation({1, 1, 1, 7}), 270u);
}

std::vector<std::uint8_t> bitmap(const std::vector<std::string>& rows) {
  std::vector<std::uint8_t> out;
  for (const auto& r : rows)
    for (char c : r) out.push_back(c == '#' ? 255 : 0);
  return out;
}

TEST(Borders, SuzukiAbeOnTinyBitmaps) {
  {
    // A filled square: one outer border through its 8 edge pixels, starting at the top left.
    auto b = det::trace_borders(5, 5, bitmap({".....", ".###.", ".###.", ".###.", "....."}));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_TRUE(b[0].outer);
    EXPECT_EQ(b[0].points.size(), 8u);
    EXPECT_EQ(b[0].points[0], (det::Point{1, 1}));
  }
  {
    // A ring: the outer border and the hole border inside it.
    auto b = det::trace_borders(5, 5, bitmap({"#####", "#...#", "#...#", "#...#", "#####"}));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_TRUE(b[0].outer);
    EXPECT_FALSE(b[1].outer);
    EXPECT_EQ(b[0].points.size(), 16u);
  }
  {
    // A lone pixel, a blob touching the image edge and a diagonal (8-connected) pair.
    auto b = det::trace_borders(6, 3, bitmap({"#...##", "....##", "..#..."}));
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].points, (std::vector<det::Point>{{0, 0}}));
    EXPECT_EQ(b[1].points.size(), 4u);
    EXPECT_EQ(b[2].points.size(), 1u);
    for (const auto& x : b) EXPECT_TRUE(x.outer);
  }
  {
    auto b = det::trace_borders(3, 3, bitmap({"#..", ".#.", "..#"}));
    ASSERT_EQ(b.size(), 1u);  // diagonal neighbours are one component
    EXPECT_EQ(b[0].points.size(), 4u);
  }
  EXPECT_TRUE(det::trace_borders(0, 0, {}).empty());
}

// A map of mw × mh with rectangles of the given probability.
struct Map {
  std::uint32_t w, h;
  std::vector<float> v;
  Map(std::uint32_t w_, std::uint32_t h_) : w(w_), h(h_), v(std::size_t(w_) * h_, 0.0f) {}
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, float p) {
    for (auto y = y0; y <= y1; ++y)
      for (auto x = x0; x <= x1; ++x) v[std::size_t(y) * w + x] = p;
  }
};

TEST(Detection, RegionsAreFilteredScoredWidenedAndBudgeted) {
  Map m(40, 20);
  m.fill(1, 1, 3, 5, 0.9f);     // 3 pixels wide (x1 − x0 = 2): dropped
  m.fill(6, 1, 9, 5, 0.9f);     // 4 wide: kept
  m.fill(12, 1, 20, 5, 0.59f);  // average 0.59: dropped
  m.fill(30, 10, 39, 19, 0.8f); // at the corner: the widened box is clamped to the image
  auto boxes = det::boxes_from_map(m.v, m.w, m.h, 80, 40);
  ASSERT_TRUE(boxes.ok()) << boxes.error();
  ASSERT_EQ(boxes->size(), 2u);
  // x0=6,x1=9,y0=1,y1=5: d = 3·4·1.5/14 ≈ 1.2857 beyond the pixels' edges (6 and 10, 1 and 6);
  // the image is twice the map.
  EXPECT_EQ((*boxes)[0], (det::Box{9, 0, 23, 15}));
  EXPECT_EQ((*boxes)[1].right, 80u);
  EXPECT_EQ((*boxes)[1].bottom, 40u);

  // At the map's own scale the box reaches as far past the last row and column as before the
  // first: the far edge of pixel 9 is 10, not 9.
  Map one(30, 20);
  one.fill(6, 5, 20, 9, 0.9f);
  auto same = det::boxes_from_map(one.v, one.w, one.h, one.w, one.h);
  ASSERT_TRUE(same.ok()) << same.error();
  ASSERT_EQ(same->size(), 1u);
  const auto& b = (*same)[0];
  EXPECT_EQ(6 - b.left, b.right - 21);
  EXPECT_EQ(5 - b.top, b.bottom - 10);

  // 999 accepted regions pass, the 1000th fails.
  auto grid = [](int n) {
    Map g(250, 5 * ((n + 49) / 50));
    for (int i = 0; i < n; ++i) g.fill((i % 50) * 5, (i / 50) * 5, (i % 50) * 5 + 3, (i / 50) * 5 + 3, 0.9f);
    return g;
  };
  auto g999 = grid(999);
  auto ok = det::boxes_from_map(g999.v, g999.w, g999.h, g999.w, g999.h);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 999u);
  auto g1000 = grid(1000);
  auto over = det::boxes_from_map(g1000.v, g1000.w, g1000.h, g1000.w, g1000.h);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "OCR_IMAGE: detection region budget exceeded");
}

TEST(Detection, InputSizeRoundsToMultiplesOf32) {
  EXPECT_EQ(det::input_size(1920, 1080, 960), (std::pair<std::uint32_t, std::uint32_t>{960, 544}));
  EXPECT_EQ(det::input_size(300, 20, 960), (std::pair<std::uint32_t, std::uint32_t>{288, 32}));
  EXPECT_EQ(det::input_size(10, 10, 960), (std::pair<std::uint32_t, std::uint32_t>{32, 32}));
}

OcrBlock block(std::string text, float x0, float y0, float x1, float y1, float conf = 0.9f) {
  OcrBlock b;
  b.text = std::move(text);
  b.confidence = conf;
  b.bbox = {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
  return b;
}

std::vector<std::string> texts(const std::vector<OcrBlock>& bs) {
  std::vector<std::string> out;
  for (const auto& b : bs) out.push_back(b.text);
  return out;
}

TEST(ReadingOrder, ColumnsLinesAndParagraphs) {
  // Normalised boxes on a 1000 × 1000 page: two columns of two lines each, given interleaved.
  std::vector<OcrBlock> blocks = {
      block(" right one ", 0.6f, 0.10f, 0.9f, 0.13f), block("left one", 0.1f, 0.10f, 0.4f, 0.13f),
      block("right two", 0.6f, 0.15f, 0.9f, 0.18f),   block("left two", 0.1f, 0.15f, 0.4f, 0.18f, 0.5f),
  };
  auto out = ro::order_boxes(blocks, 1000, 1000, 0);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"left one left two", "right one right two"}));
  // Weighted by character count: (0.9·8 + 0.5·8) / 16.
  EXPECT_NEAR(out[0].confidence, 0.7f, 1e-6);
  EXPECT_FLOAT_EQ(out[0].bbox[0][0], 0.1f);
  EXPECT_FLOAT_EQ(out[0].bbox[2][1], 0.18f);

  // Words of one line join left to right; a far line starts a new paragraph.
  std::vector<OcrBlock> line = {block("world", 0.27f, 0.1f, 0.4f, 0.13f), block("hello", 0.1f, 0.1f, 0.25f, 0.13f),
                                block("later", 0.1f, 0.5f, 0.25f, 0.53f)};
  EXPECT_EQ(texts(ro::order_boxes(line, 1000, 1000, 0)), (std::vector<std::string>{"hello world", "later"}));

  // CJK runs join without a space on a near gap and across lines, with one on a wide gap.
  std::vector<OcrBlock> cjk = {block("发票", 0.1f, 0.1f, 0.2f, 0.13f), block("金额", 0.21f, 0.1f, 0.3f, 0.13f),
                               block("合计", 0.1f, 0.14f, 0.2f, 0.17f)};
  EXPECT_EQ(texts(ro::order_boxes(cjk, 1000, 1000, 0)), (std::vector<std::string>{"发票金额合计"}));
  std::vector<OcrBlock> gap = {block("发票", 0.1f, 0.1f, 0.2f, 0.13f), block("金额", 0.22f, 0.1f, 0.3f, 0.13f)};
  EXPECT_EQ(texts(ro::order_boxes(gap, 1000, 1000, 0)), (std::vector<std::string>{"发票 金额"}));

  // A page read upside down: in the turned frame the lower box comes first.
  std::vector<OcrBlock> turned = {block("second", 0.1f, 0.1f, 0.5f, 0.13f), block("first", 0.1f, 0.8f, 0.5f, 0.83f)};
  EXPECT_EQ(texts(ro::order_boxes(turned, 1000, 1000, 180)), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(ro::order_boxes({}, 10, 10, 0).empty());
}

TEST(ReadingOrder, BoxOrdersUseTotalOrderAndEndOnTheBoxNumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<ro::Rect> r = {
      {5, 0.0f, 9, 9}, {5, -0.0f, 9, 9}, {1, nan, 2, 2}, {0, nan, 2, 2}, {5, 0.0f, 9, 9}, {10, 500, 11, 501}, {20, 0, 21, 1},
  };
  EXPECT_TRUE(ro::region_order(r, 1, 0));   // −0 before +0
  EXPECT_TRUE(ro::region_order(r, 0, 4));   // equal edges: the box number decides
  EXPECT_FALSE(ro::region_order(r, 4, 0));
  EXPECT_TRUE(ro::region_order(r, 5, 2));   // a NaN top comes after every number
  EXPECT_TRUE(ro::region_order(r, 3, 2));   // two NaN tops: by left edge
  EXPECT_TRUE(ro::line_order(r, 5, 6));     // left 10 before left 20, whatever the tops

  std::vector<std::size_t> a = {0, 1, 2, 3, 4, 5, 6}, b = {6, 5, 4, 3, 2, 1, 0}, c = {3, 0, 6, 2, 5, 1, 4};
  auto by_region = [&](std::size_t x, std::size_t y) { return ro::region_order(r, x, y); };
  std::sort(a.begin(), a.end(), by_region);
  std::sort(b.begin(), b.end(), by_region);
  std::sort(c.begin(), c.end(), by_region);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);

  std::vector<std::size_t> list = {5, 0};
  auto iv = ro::projection_intervals(list, r, 1);
  ASSERT_EQ(iv.size(), 2u);
  EXPECT_EQ(iv[0], (ro::Interval{500, 501}));
  EXPECT_TRUE(ro::projection_intervals({}, r, 0).empty());
}

}  // namespace
