// Pictures on PDF pages as OCR units: which pictures qualify, their object paths through forms,
// page anchors in the native text, and rendering a unit again from its path.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "ocr/error.h"
#include "ocr/pdf/isolated.h"
#include "ocr/pdf/pages.h"
#include "platform/fake/pdfium_fake.h"
#include "platform/pdfium.h"
#include "tests/fixtures/pdf_writer.h"
#include "tests/fixtures/test_paths.h"

namespace {

namespace pdf = tessaro_lib::ocr::pdf;
namespace fake = tessaro_lib::platform::pdfium::fake;
using fake::FakeObject;

const std::vector<std::uint8_t> kBytes = {'%', 'P', 'D', 'F'};
bool never_garbled(std::string_view) { return false; }

// The fake is global state, so a test must keep this object alive for as long as it calls into
// pdf. The destructor also runs when an ASSERT returns early, and checks that no handle is left
// open before the fake goes away.
struct FakeScope {
  FakeScope(fake::FakeDocument d, std::vector<std::vector<FakeObject>> objects) {
    fake::install(std::move(d));
    fake::set_page_objects(std::move(objects));
  }
  ~FakeScope() {
    EXPECT_EQ(fake::open_handles(), 0);
    fake::uninstall();
  }
};

std::vector<std::string> ids(const pdf::PdfUnits& u) {
  std::vector<std::string> out;
  for (const auto& e : u.entries) out.push_back(e.source_id);
  return out;
}

FakeObject path_object() { return FakeObject{}; }

TEST(PdfPictures, QualifyingPicturesThroughFormsAndPageAnchors) {
  fake::FakeDocument d;
  d.pages = {u"  Hello  \r\n", u"", u"world"};
  // Page 612 × 792. A third of the page is 612 × 264.
  std::vector<std::vector<FakeObject>> objects = {
      {path_object(), path_object(), path_object(), path_object(),
       FakeObject::picture(600, 400, 0, 0, 612, 264),                     // [4] a third: kept
       FakeObject::picture(100, 100, 0, 0, 300, 300),                     // too few pixels
       FakeObject::picture(2, 500, 0, 0, 300, 300),                       // too thin
       FakeObject::picture(1000, 1000, 0, 0, 612, 713),                   // 90 %: the page itself
       FakeObject::form({path_object(), FakeObject::picture(300, 300, 0, 0, 100, 100)},
                        {2, 0, 0, 2, 50, 50})}};                           // [8, 1]: 200 × 200 after the matrix
  objects.push_back({FakeObject::picture(600, 400, 0, 0, 612, 264)});  // page 1 has no text: whole page
  objects.push_back({FakeObject::form({FakeObject::picture(600, 400, 0, 0, 10, 10)}, {0, 0, 0, 0, 0, 0})});
  FakeScope scope(d, objects);
  tessaro_lib::support::CancellationToken cancel;
  // Indices count every object on a level: four path objects put the first picture at [4], and
  // inside the form at index 8 one path object puts the picture at 1. The three pictures between
  // them are dropped but still counted.
  auto units = pdf::enumerate_units(kBytes, "Hello world", cancel, false, never_garbled);
  ASSERT_TRUE(units.ok()) << units.error();
  EXPECT_EQ(units->page_count, 3u);
  // The form on page 2 squashes its picture to nothing: no coverage, no entry.
  EXPECT_EQ(ids(*units), (std::vector<std::string>{"pdf:0:[4]", "pdf:0:[8, 1]", "pdf:1:page"}));
  // Anchors are offsets in the native text "Hello world". Page 0's text, without its surrounding
  // blanks, ends at 5; page 1 has no text, so it takes the same 5.
  EXPECT_EQ(units->entries[0].anchor, 5u);
  EXPECT_EQ(units->entries[0].location, "page 1");
  EXPECT_EQ(units->entries[1].object, (std::vector<std::uint32_t>{8, 1}));
  EXPECT_EQ(units->entries[2].anchor, 5u);
  EXPECT_FALSE(units->entries[2].object);
  // Exact equality holds because the width cancels: 612 × 264 over 612 × 792 is the same ratio as
  // 264 over 792. A page of zero width gives 0 instead of a division by zero.
  EXPECT_EQ(pdf::image_coverage({0, 0, 612, 264}, {0, 0, 612, 792}), 264.0 / 792.0);
  EXPECT_EQ(pdf::image_coverage({0, 0, 10, 10}, {0, 0, 0, 792}), 0.0);
}

TEST(PdfPictures, ImageOnlyGarbledAndBrokenPages) {
  fake::FakeDocument d;
  d.pages = {u"one", u"two", u"three"};
  FakeObject deep = FakeObject::picture(600, 400, 0, 0, 300, 300);
  for (int i = 0; i < 32; ++i) deep = FakeObject::form({deep});  // path of 33 indices
  std::vector<std::vector<FakeObject>> objects = {{FakeObject::picture(600, 400, 0, 0, 300, 300), deep}};
  FakeScope scope(d, objects);
  tessaro_lib::support::CancellationToken cancel;
  // With image_only set, each page becomes one whole-page entry and its pictures are not listed,
  // so the deep nesting on page 0 brings no error. The native text is empty, hence the anchors of
  // 0.
  auto all = pdf::enumerate_units(kBytes, "", cancel, true, never_garbled);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"pdf:0:page", "pdf:1:page", "pdf:2:page"}));
  EXPECT_EQ(all->entries[2].location, "page 3");
  for (const auto& e : all->entries) EXPECT_EQ(e.anchor, 0u);

  // The lambda receives one page's text. Only page 1 counts as garbled and is taken whole; page 2
  // reads well and has no pictures, so it adds no entry.
  auto garbled = pdf::enumerate_units(kBytes, "one two three", cancel, false,
                                      [](std::string_view t) { return t == "two"; });
  ASSERT_TRUE(garbled.ok()) << garbled.error();
  // The nesting limit stops page 0's walk after its first picture.
  EXPECT_EQ(ids(*garbled), (std::vector<std::string>{"pdf:0:[0]", "pdf:0:error", "pdf:1:page"}));
  EXPECT_EQ(garbled->entries[1].source_error.value_or(""), "OCR_IMAGE: PDF form nesting limit exceeded");
  // 3 is the end of page 0's text, "one": the garbled page's own text does not move its anchor.
  EXPECT_EQ(garbled->entries[2].anchor, 3u);
  auto failed = pdf::render_unit(kBytes, garbled->entries[1]);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "OCR_IMAGE: PDF form nesting limit exceeded");

  cancel.cancel();
  auto cancelled = pdf::enumerate_units(kBytes, "", cancel, true, never_garbled);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "OCR_CANCELLED");
}

TEST(PdfPictures, RenderingFindsThePictureAgainOrSaysWhatChanged) {
  fake::FakeDocument d;
  d.pages = {u"text"};
  std::vector<std::vector<FakeObject>> objects = {{path_object(), FakeObject::picture(600, 400, 0, 0, 204, 136),
                FakeObject::form({FakeObject::picture(3000, 1000, 0, 0, 300, 100)}),
                FakeObject::picture(600, 400, 5, 5, 5, 100)}};
  FakeScope scope(d, objects);
  auto entry = [](std::vector<std::uint32_t> path) {
    pdf::PdfUnitEntry e;
    e.object = std::move(path);
    return e;
  };
  auto img = pdf::render_unit(kBytes, entry({1}));
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(img->width, 600u);
  EXPECT_EQ(img->height, 400u);
  EXPECT_EQ(img->data[0], 600 % 256);  // the fake paints the picture's width
  // Capped at 2048 on the longer side.
  auto inner = pdf::render_unit(kBytes, entry({2, 0}));
  ASSERT_TRUE(inner.ok()) << inner.error();
  EXPECT_EQ(inner->width, 2048u);
  // Scaling 3000 down to 2048 takes 1000 to 682.67, and the fraction is dropped.
  EXPECT_EQ(inner->height, 682u);
  // A path that no longer leads to a picture must fail, not render something else: 0 is a path
  // object, 9 is past the four objects, 1 then 0 tries to enter a picture as a form, and 2 stops
  // at a form. Object 3 is a picture whose left and right edges are both 5, so it has no width.
  struct Case {
    std::vector<std::uint32_t> path;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{{0}, "OCR_IMAGE: PDF image changed"},
                                         {{9}, "OCR_IMAGE: PDF image changed"},
                                         {{1, 0}, "OCR_IMAGE: PDF form changed"},
                                         {{2}, "OCR_IMAGE: PDF image changed"},
                                         {{3}, "OCR_IMAGE: empty PDF image bounds"}}) {
    auto r = pdf::render_unit(kBytes, entry(c.path));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// A one-page PDF with a line of text and one RGB picture placed at (x, y) with size (w, h)
// in points.
std::string pdf_with_picture(int px_w, int px_h, int x, int y, int w, int h) {
  // Uncompressed 8-bit RGB, three bytes a pixel, all 0x80. The cast makes the product a size_t
  // before it can overflow an int.
  std::string pixels(std::size_t(px_w) * px_h * 3, '\x80');
  // The position in this list is the object number, starting at 1: contents must be pushed fourth,
  // the font fifth and the picture sixth, since the page refers to them as 4, 5 and 6.
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> "
      "/XObject << /Im1 6 0 R >> >> /Contents 4 0 R >>",
  };
  // A PDF picture fills a 1 × 1 square, so the cm matrix w 0 0 h x y gives it its size and place;
  // q and Q keep that matrix from affecting anything else.
  const std::string content = "BT /F1 24 Tf 72 720 Td (Hello) Tj ET q " + std::to_string(w) + " 0 0 " +
                              std::to_string(h) + " " + std::to_string(x) + " " + std::to_string(y) +
                              " cm /Im1 Do Q";
  objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objs.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(px_w) + " /Height " +
                 std::to_string(px_h) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
                 std::to_string(pixels.size()) + " >>\nstream\n" + pixels + "\nendstream");
  return vx_fixtures::pdf_from_objects(objs);
}

// The PDF library of this build, when it was built (the build links it beside the tests).
bool use_built_library(const std::filesystem::path& dir) {
  return std::filesystem::exists(dir / tessaro_lib::platform::pdfium::library_file_name());
}
std::vector<std::uint8_t> picture_page() {
  const std::string doc = pdf_with_picture(300, 200, 100, 200, 306, 204);
  return {doc.begin(), doc.end()};
}

TEST(PdfPictures, PopplerListsPicturesWithSizeAndBounds) {
  const auto dir = std::filesystem::path(VX_BINARY_DIR) / "bin";
  if (!use_built_library(dir)) GTEST_SKIP() << "PDF library not built";
  const std::vector<std::uint8_t> bytes = picture_page();
  tessaro_lib::support::CancellationToken cancel;
  auto units = pdf::enumerate_units(bytes, "Hello", cancel, false, never_garbled);
  ASSERT_TRUE(units.ok()) << units.error();
  // The text line drawn first takes no index here, so the picture is [0] and not [1].
  ASSERT_EQ(ids(*units), (std::vector<std::string>{"pdf:0:[0]"}));
  EXPECT_EQ(units->entries[0].anchor, 5u);
  auto img = pdf::render_unit(bytes, units->entries[0]);
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(img->width, 300u);
  EXPECT_EQ(img->height, 200u);
  // The picture's own grey, not the white page around it.
  const std::size_t mid = (std::size_t(100) * 300 + 150) * 3;
  EXPECT_NEAR(img->data[mid], 0x80, 2);

  // A picture covering most of the page is the page itself.
  const std::string full = pdf_with_picture(300, 200, 0, 0, 612, 700);
  // 612 × 700 points is 88 % of the page, so the picture is dropped; the page has readable text,
  // so it is not taken whole either.
  auto none = pdf::enumerate_units(std::vector<std::uint8_t>(full.begin(), full.end()), "Hello", cancel, false,
                                   never_garbled);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->entries.empty());
}

TEST(PdfPictures, PopplerRendersAPageAtScreenResolution) {
  if (!use_built_library(std::filesystem::path(VX_BINARY_DIR) / "bin")) GTEST_SKIP() << "PDF library not built";
  // A 612 × 792 point page with a grey picture over its lower left quarter (306 × 396 points).
  const std::string doc = pdf_with_picture(30, 30, 0, 0, 306, 396);
  const std::vector<std::uint8_t> bytes(doc.begin(), doc.end());
  auto img = pdf::render_page_at_dpi(bytes, 0, 96);
  ASSERT_TRUE(img.ok()) << img.error();
  // A point is 1/72 inch: 612 × 96 / 72 = 816 and 792 × 96 / 72 = 1056.
  EXPECT_EQ(img->width, 816u);
  EXPECT_EQ(img->height, 1056u);
  auto px = [&](std::size_t x, std::size_t y) { return img->data[(y * img->width + x) * 3]; };
  // Row 800 from the top is 256 above the bottom, or 192 points, and column 200 is 150 points,
  // both inside the 306 × 396 picture. Column 700 is 525 points, past its right edge.
  EXPECT_NEAR(px(200, 800), 0x80, 2) << "the picture, with the page's origin at its bottom";
  EXPECT_EQ(px(700, 800), 0xFF) << "white page beside it";

  struct Case {
    double dpi;
    std::uint32_t page;
    std::string error;
  };
  // At 4000 dpi the page would be 34000 × 44000 pixels, which is refused with an error of its own.
  // Page numbers start at 0, so 1 is past the end of this one-page file.
  for (const Case& c : {Case{0, 0, "OCR_IMAGE: PDF render resolution must be positive"},
                        Case{-96, 0, "OCR_IMAGE: PDF render resolution must be positive"},
                        Case{4000, 0, "OCR_IMAGE: PDF page too large to render"},
                        Case{96, 1, "OCR_IMAGE: " + tessaro_lib::platform::pdfium::error_class_name(
                                                         tessaro_lib::platform::pdfium::FPDF_ERR_PAGE)}}) {
    auto r = pdf::render_page_at_dpi(bytes, c.page, c.dpi);
    ASSERT_FALSE(r.ok()) << c.dpi;
    EXPECT_EQ(r.error(), c.error) << c.dpi;
  }
}

// The PDF work through the helper process: what it answers equals the in-process answer, and a
// helper that crashes, hangs, fails or answers garbage fails the call with OCR_IMAGE, never the
// caller.
TEST(PdfHelper, AnswersLikeTheLibraryInProcess) {
  const auto dir = std::filesystem::path(VX_BINARY_DIR) / "bin";
  if (!use_built_library(dir)) GTEST_SKIP() << "PDF library not built";
  const std::vector<std::uint8_t> bytes = picture_page();
  tessaro_lib::support::CancellationToken cancel;
  auto helper = pdf::isolated_access(dir / "vornix-pdf-render");
  auto local = pdf::in_process_access(never_garbled);
  // Without image_only the page yields a picture entry, with it a whole-page entry, so both kinds
  // travel to the helper and back.
  for (bool image_only : {false, true}) {
    auto there = helper.enumerate(bytes, "Hello", cancel, image_only);
    auto here = local.enumerate(bytes, "Hello", cancel, image_only);
    ASSERT_TRUE(there.ok()) << there.error();
    ASSERT_TRUE(here.ok()) << here.error();
    // ASSERT, not EXPECT: the loop below indexes there by the size of here.
    ASSERT_EQ(ids(*there), ids(*here));
    EXPECT_EQ(there->page_count, 1u);
    for (std::size_t i = 0; i < here->entries.size(); ++i) {
      EXPECT_EQ(there->entries[i].anchor, here->entries[i].anchor);
      EXPECT_EQ(there->entries[i].object, here->entries[i].object);
      auto a = helper.render(bytes, there->entries[i]);
      auto b = local.render(bytes, here->entries[i]);
      ASSERT_TRUE(a.ok()) << a.error();
      ASSERT_TRUE(b.ok()) << b.error();
      EXPECT_EQ(a->width, b->width);
      EXPECT_EQ(a->height, b->height);
      EXPECT_TRUE(a->data == b->data);
    }
  }
  // A file the library cannot open: its own error text, carried back from the helper.
  const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'd', 'f'};
  auto bad = helper.enumerate(junk, "", cancel, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), local.enumerate(junk, "", cancel, true).error());
  // An entry that carries its page's error fails without a helper.
  auto stored = pdf::isolated_access("/nonexistent/helper").render(junk, pdf::error_entry(0, 0, "PDF form nesting limit exceeded"));
  // The helper path does not exist, so starting it would give the unavailable error; getting the
  // stored text shows it was not tried. error_entry takes the message without the OCR_IMAGE
  // prefix.
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), "OCR_IMAGE: PDF form nesting limit exceeded");
}

TEST(PdfHelper, AHelperThatBreaksFailsOnlyTheCall) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "pdf-helpers";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    const char* script;
    const char* error;  // start of the expected error text
  };
  // Only the last script reads its input. The others leave while the caller may still be writing,
  // and the broken pipe must not end the caller or hide how the helper ended.
  const Case cases[] = {
      {"segv", "kill -SEGV $$", "OCR_IMAGE: PDF renderer crashed (signal 11"},
      {"abort", "kill -ABRT $$", "OCR_IMAGE: PDF renderer crashed (signal 6"},
      {"exit", "exit 3", "OCR_IMAGE: PDF renderer failed (exit 3)"},
      {"garbage", "printf '\\001\\002'", "OCR_IMAGE: PDF renderer answer unreadable"},
      {"silent", "cat > /dev/null", "OCR_IMAGE: PDF renderer gave no answer"},
  };
  const std::vector<std::uint8_t> bytes(std::size_t(1) << 20, 'x');  // larger than a pipe holds
  tessaro_lib::support::CancellationToken cancel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    // The temporary stream closes at the end of the statement, so the script is complete and
    // closed before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << c.script << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    auto access = pdf::isolated_access(path);
    auto units = access.enumerate(bytes, "", cancel, false);
    ASSERT_FALSE(units.ok());
    EXPECT_EQ(units.error().rfind(c.error, 0), 0u) << units.error();
    auto img = access.render(bytes, pdf::whole_page_entry(0, 0));
    ASSERT_FALSE(img.ok());
    EXPECT_EQ(img.error().rfind(c.error, 0), 0u) << img.error();
  }
  auto missing = pdf::isolated_access(dir / "absent").enumerate(bytes, "", cancel, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("OCR_IMAGE: PDF renderer unavailable: ", 0), 0u) << missing.error();

  // A helper that hangs is killed once the work is cancelled.
  const auto hang = dir / "hang";
  // exec puts sleep in the place of the shell, so killing the helper's process ends the sleep as
  // well.
  std::ofstream(hang) << "#!/bin/sh\nexec sleep 60\n";
  std::filesystem::permissions(hang, std::filesystem::perms::owner_all);
  // enumerate blocks, so the cancel has to come from another thread; the 200 ms give the helper
  // time to start.
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = pdf::isolated_access(hang).enumerate(bytes, "", cancel, false);
  // Joined before any ASSERT can return: destroying a thread that is still joinable ends the
  // program.
  stop.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(tessaro_lib::ocr::is_cancelled(cancelled.error_info())) << cancelled.error();
  // Far below the 60 s sleep, so waiting for the helper to finish by itself would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
