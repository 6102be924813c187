#include "records/engine_texts.h"

#include <gtest/gtest.h>

namespace rec = tessaro_lib::records;

TEST(EngineTexts, DiagnosticForms) {
  EXPECT_EQ(rec::field_diag(0), "Field(0)");
  EXPECT_EQ(rec::field_diag(4294967295u), "Field(4294967295)");
  const std::string codes = "suifodhbjp";
  const char* names[] = {"Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "Json", "IpAddr"};
  for (std::size_t k = 0; k < codes.size(); ++k) EXPECT_EQ(rec::value_type_diag(codes[k]), names[k]);
  EXPECT_EQ(rec::value_type_diag('t'), std::nullopt);
  EXPECT_EQ(rec::boolean_query_diag({}, 0), "BooleanQuery { subqueries: [], minimum_number_should_match: 0 }");
  const std::string inner = rec::boolean_query_diag({{rec::Occur::Must, std::string(rec::kAllQueryDiag)}}, 0);
  EXPECT_EQ(inner, "BooleanQuery { subqueries: [(Must, AllQuery)], minimum_number_should_match: 0 }");
  EXPECT_EQ(rec::boolean_query_diag({{rec::Occur::Should, inner}, {rec::Occur::MustNot, "AllQuery"}}, 1),
            "BooleanQuery { subqueries: [(Should, " + inner + "), (MustNot, AllQuery)], minimum_number_should_match: 1 }");
  EXPECT_EQ(rec::lock_busy_diag(), "LockBusy");
  EXPECT_EQ(rec::lock_io_error_diag("Permission denied (os error 13)"), "IoError(Permission denied (os error 13))");
}
