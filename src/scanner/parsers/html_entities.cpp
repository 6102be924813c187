/*
 * Finds a name by binary search in a constant table, whose rows must therefore stay sorted by name
 * in byte order.
 */
#include "scanner/parsers/html_entities.h"

#include <algorithm>
#include <iterator>

namespace tessaro_lib::scanner::parsers {

namespace {

struct NamedEntity {
  std::string_view name;
  char32_t cp;
};
constexpr NamedEntity kNamedEntities[] = {
#include "scanner/parsers/html_entities.inc"
};

}  // namespace

std::optional<char32_t> html_named_character(std::string_view name) {
  const auto* end = std::end(kNamedEntities);
  const auto* it = std::lower_bound(std::begin(kNamedEntities), end, name,
                                    [](const NamedEntity& e, std::string_view n) { return e.name < n; });
  // lower_bound stops at the first name not smaller, which may be a different one.
  if (it == end || it->name != name) return std::nullopt;
  return it->cp;
}

}  // namespace tessaro_lib::scanner::parsers
