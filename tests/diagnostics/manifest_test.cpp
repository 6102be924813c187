#include "diagnostics/manifest.h"

#include <gtest/gtest.h>

namespace dg = tessaro_lib::diagnostics;

namespace {

TEST(ManifestItem, FixedMemberOrderEscapedTextsAndZeroSizes) {
  dg::CollectionManifestItem item;
  item.reason_code = "selected";
  item.status = "included";
  item.name = "log \"tail\\1\"";
  item.category = "logs";
  EXPECT_EQ(dg::write_manifest_item(item),
            "{\n"
            "  \"category\": \"logs\",\n"
            "  \"name\": \"log \\\"tail\\\\1\\\"\",\n"
            "  \"original_bytes\": 0,\n"
            "  \"status\": \"included\",\n"
            "  \"reason_code\": \"selected\"\n"
            "}");
  item.original_bytes = 18446744073709551615ull;
  const std::string nested = dg::write_manifest_item(item, 2);
  EXPECT_NE(nested.find("\n      \"original_bytes\": 18446744073709551615,\n"), std::string::npos) << nested;
  EXPECT_EQ(nested.substr(nested.size() - 6), "\n    }");
}

}  // namespace
