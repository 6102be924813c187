/*
 * Runs pairs of owner part and relationship target through resolve_package_target and compares the
 * entry name or error text with one expected string, with relative targets starting from the
 * owner's directory and a leading slash from the package root.
 */
#include <gtest/gtest.h>

#include "ocr/office/target.h"

using tessaro_lib::ocr::office::resolve_package_target;

TEST(OfficePackageTargets, ResolveInsideThePackageOnly) {
  struct Case {
    const char* owner;
    const char* target;
    const char* want;  // the entry name or the error
  };
  const Case cases[] = {
      {"ppt/slides/slide1.xml", "../media/image1.png", "ppt/media/image1.png"},
      {"word/document.xml", "media/image2.jpeg", "word/media/image2.jpeg"},
      {"ppt/slides/slide1.xml", "/xl/media/image3.png", "xl/media/image3.png"},
      {"xl/drawings/drawing1.xml", "./media//a.png", "xl/drawings/media/a.png"},
      {"word/document.xml", "", "word"},
      {"document.xml", "a.png", "a.png"},
      {"word/document.xml", "../../x.png", "relationship escapes package"},
      {"word/document.xml", "C:/x.png", "invalid package target"},
      {"word/document.xml", "..\\x.png", "invalid package target"},
      {"word/document.xml", "http://host/x.png", "invalid package target"},
      // The first offending segment decides.
      {"word/document.xml", "../../a:b", "relationship escapes package"},
  };
  for (const auto& c : cases) {
    auto r = resolve_package_target(c.owner, c.target);
    // The want column holds names and errors alike, so the ternary picks the side the result has;
    // value() is reached only after ok().
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.want) << c.owner << " + " << c.target;
  }
}
