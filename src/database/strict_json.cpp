/*
 * Parses JSON with two extra rules, no repeated key within an object and a nesting limit, both
 * checked in the parser callback. The callback only notes the first problem, so a syntax error
 * further on is reported instead of it.
 */
#include "database/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace tessaro_lib::database {

using nlohmann::json;

support::Result<json> parse_strict_json(std::string_view text, int max_depth) {
  // One set per open object: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> keys;
  std::string problem;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (depth > max_depth && problem.empty()) problem = "recursion limit exceeded";
    switch (ev) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && problem.empty())
          problem = "duplicate field `" + parsed.get<std::string>() + "`";
        break;
      default: break;
    }
    return true;
  };
  try {
    json j = json::parse(text.begin(), text.end(), cb, true);
    if (!problem.empty()) return support::err(problem);
    return j;
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    if (what.find("expected end of input") != std::string::npos) {
      // Locate the offending character for the message.
      std::size_t pos = e.byte > 0 ? e.byte - 1 : 0;
      std::size_t line = 1, col = 1;
      for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
        if (text[i] == '\n') {
          ++line;
          col = 1;
        } else {
          ++col;
        }
      }
      return support::err("trailing characters at line " + std::to_string(line) + " column " + std::to_string(col));
    }
    // Drops the library's bracketed exception id from the message.
    auto at = what.find("] ");
    return support::err(at == std::string::npos ? what : what.substr(at + 2));
  }
}

}  // namespace tessaro_lib::database
