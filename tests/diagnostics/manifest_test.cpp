/*
 * Compares the manifest text byte for byte, because parsing it would hide the order of members and
 * the escaping.
 */
#include <gtest/gtest.h>

#include "records/diagnostics.h"

namespace rec = tessaro_lib::records;

namespace {

TEST(ManifestItem, FixedMemberOrderEscapedTextsAndZeroSizes) {
  rec::DiagnosticsCollectionItem item;
  // The fields are filled in an order unlike the expected output, and original_bytes is left
  // alone, so it has to be written as 0.
  item.reason_code = "selected";
  item.status = "included";
  item.name = "log \"tail\\1\"";
  item.category = "logs";
  rec::DiagnosticsCollectionManifest m;
  m.created_at = 5;
  m.items = {item};
  const std::string doc = rec::write_manifest_json(m);
  const std::string want_item =
      "    {\n"
      "      \"category\": \"logs\",\n"
      "      \"name\": \"log \\\"tail\\\\1\\\"\",\n"
      "      \"original_bytes\": 0,\n"
      "      \"status\": \"included\",\n"
      "      \"reason_code\": \"selected\"\n"
      "    }";
  EXPECT_NE(doc.find(want_item), std::string::npos) << doc;
  // The largest 64-bit value must appear digit for digit, which a detour through a double would
  // lose.
  m.items[0].original_bytes = 18446744073709551615ull;
  EXPECT_NE(rec::write_manifest_json(m).find("\"original_bytes\": 18446744073709551615,"), std::string::npos);
}

}  // namespace
