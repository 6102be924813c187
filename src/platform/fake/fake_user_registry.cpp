/*
 * Holds values in an ordered map keyed by folded sub-key and exact value name, so a key exists
 * just through the values at or below it. Writes and lookups fold the sub-key the same way.
 */
#include "platform/fake/fake_user_registry.h"

#include <algorithm>

namespace tessaro_lib::platform::fake {
namespace {
// Changes ASCII letters alone, so the result does not depend on the locale and UTF-8 bytes stay as
// they are.
std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

void FakeUserRegistry::set(std::string sub_key, std::string value_name, RegistryValue value) {
  std::lock_guard lk(mu_);
  values_[{fold(sub_key), std::move(value_name)}] = std::move(value);
}

void FakeUserRegistry::set_text(std::string sub_key, std::string value_name, std::uint32_t type,
                                std::u16string text, int trailing_zeros) {
  RegistryValue v;
  v.type = type;
  for (int k = 0; k < trailing_zeros; ++k) text.push_back(u'\0');
  for (char16_t c : text) {
    // Low byte first: "ab" with one trailing zero becomes the six bytes 61 00 62 00 00 00.
    v.data.push_back(static_cast<char>(c & 0xff));
    v.data.push_back(static_cast<char>(c >> 8));
  }
  set(std::move(sub_key), std::move(value_name), std::move(v));
}

std::optional<RegistryValue> FakeUserRegistry::read_value(std::string_view sub_key, std::string_view value_name) {
  std::lock_guard lk(mu_);
  // Counted before the lookup, so a missing value counts too.
  ++reads_;
  auto it = values_.find({fold(sub_key), std::string(value_name)});
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeUserRegistry::sub_key_names(std::string_view sub_key) {
  std::lock_guard lk(mu_);
  // The closing backslash keeps siblings out: a query for a\b matches a\b\c, but not a\bc or a\b
  // itself.
  const std::string prefix = fold(sub_key) + "\\";
  std::vector<std::string> out;
  for (const auto& [key, value] : values_) {
    if (key.first.compare(0, prefix.size(), prefix) != 0) continue;
    std::string child = key.first.substr(prefix.size());
    // Keeps one level: for a, the key a\b\c gives b. Names come back folded, and the check below
    // drops repeats from deeper keys.
    child = child.substr(0, child.find('\\'));
    if (!child.empty() && std::find(out.begin(), out.end(), child) == out.end()) out.push_back(child);
  }
  return out;
}

std::vector<std::string> FakeUserRegistry::value_names(std::string_view sub_key) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [key, value] : values_)
    if (key.first == fold(sub_key)) out.push_back(key.second);
  return out;
}

std::size_t FakeUserRegistry::reads() const {
  std::lock_guard lk(mu_);
  return reads_;
}

}  // namespace tessaro_lib::platform::fake
