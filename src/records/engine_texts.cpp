/*
 * Builds the diagnostic texts of search-engine values by joining strings; no state is kept, so the
 * functions can be called in any order. boolean_query_diag takes each subquery's text ready-made,
 * so nested queries are rendered from the inside out, with diag_text naming the occurrence of each
 * clause.
 */
#include "records/engine_texts.h"

namespace tessaro_lib::records {

std::string field_diag(std::uint32_t field) { return "Field(" + std::to_string(field) + ")"; }

std::optional<std::string_view> value_type_diag(char code) {
  switch (code) {
    case 's': return "Str";
    case 'u': return "U64";
    case 'i': return "I64";
    case 'f': return "F64";
    case 'o': return "Bool";
    case 'd': return "Date";
    case 'h': return "Facet";
    case 'b': return "Bytes";
    case 'j': return "Json";
    case 'p': return "IpAddr";
    // The match is case-sensitive, so 'S' gives nothing, and the caller must handle the empty
    // result.
    default: return std::nullopt;
  }
}

std::string lock_busy_diag() { return "LockBusy"; }
std::string lock_io_error_diag(std::string_view io_error_text) { return "IoError(" + std::string(io_error_text) + ")"; }

std::string_view diag_text(Occur o) {
  switch (o) {
    case Occur::Should: return "Should";
    case Occur::Must: return "Must";
    case Occur::MustNot: return "MustNot";
  }
  // Reached only when a value outside the three enumerators was cast to Occur.
  return "";
}

std::string boolean_query_diag(const std::vector<std::pair<Occur, std::string>>& clauses,
                               std::uint64_t minimum_number_should_match) {
  std::string s = "BooleanQuery { subqueries: [";
  for (std::size_t k = 0; k < clauses.size(); ++k) {
    // The separator is skipped before the first clause: two clauses give [(Must, AllQuery),
    // (MustNot, AllQuery)], and an empty list gives [].
    if (k) s += ", ";
    s += "(";
    s += diag_text(clauses[k].first);
    s += ", ";
    s += clauses[k].second;
    s += ")";
  }
  s += "], minimum_number_should_match: " + std::to_string(minimum_number_should_match) + " }";
  return s;
}

}  // namespace tessaro_lib::records
