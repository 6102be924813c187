// Diagnostic texts of search-engine values that reach the program's logs and error messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro_lib::records {

// "Field(3)"
std::string field_diag(std::uint32_t field);
// By the value type's code byte ("suifodhbjp"): "Str", "U64", ... ; nothing for another byte.
std::optional<std::string_view> value_type_diag(char code);
// "LockBusy" or "IoError({io error text})".
std::string lock_busy_diag();
std::string lock_io_error_diag(std::string_view io_error_text);

enum class Occur { Should, Must, MustNot };
std::string_view diag_text(Occur o);
inline constexpr std::string_view kAllQueryDiag = "AllQuery";
// "BooleanQuery { subqueries: [(Must, AllQuery)], minimum_number_should_match: 0 }"; each clause
// is its occurrence and the subquery's own diagnostic text.
std::string boolean_query_diag(const std::vector<std::pair<Occur, std::string>>& clauses,
                               std::uint64_t minimum_number_should_match);

}  // namespace tessaro_lib::records
