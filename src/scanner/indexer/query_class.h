// What kind of text a query is (a path or URL, code, or words) and what each word weighs.
// Pure predicates: no index, no state.
#pragma once

#include <string_view>
#include <utility>

namespace tessaro_lib::scanner::indexer {

enum class TermClass { Strong = 0, Weak = 1, Dropped = 2 };
enum class TermReason { StaticStopword = 0, PunctuationNoise = 1, SingleCharNoise = 2, ShortWeak = 3, Strong = 4, NonEnglish = 5 };
std::string_view term_reason_name(TermReason r);

bool looks_like_url(std::string_view text);
bool looks_like_drive_path(std::string_view text);
bool looks_like_unc_path(std::string_view text);
bool is_path_like_query(std::string_view query);
bool is_code_like_query(std::string_view query);
// The term lower-cased by the caller.
std::pair<TermClass, TermReason> classify_query_term(std::string_view term);
bool fuzzy_fallback_eligible(std::string_view word, std::string_view query);

}  // namespace tessaro_lib::scanner::indexer
