// Keeps paths, search terms and quoted text out of diagnostics: each is replaced by a marker made
// from a keyed hash, so equal values stay recognisable inside one installation only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessaro_lib::diagnostics {

using RedactionKey = std::array<std::uint8_t, 32>;

// Reads "redaction.key" (64 hex digits) in `dir`, or makes, stores (0600) and returns a new key.
// Never fails: when the key cannot be stored the process runs with one held in memory.
RedactionKey load_or_create_redaction_key(const std::filesystem::path& dir);

// "hmac-sha256:" + 64 lower-case hex digits of HMAC-SHA-256(key, bytes).
std::string keyed_hash(const RedactionKey& key, std::string_view bytes);

std::string hex_lower(const std::uint8_t* data, size_t n);

enum class PathCategory { ManagedPath, AppData, AppLog, SystemPath, TempPath, UnknownPath };
std::string_view path_category_name(PathCategory c);

// Free text: paths become "[redacted_path:...]", labelled search values and quoted text
// "[redacted_text:...]".
std::string redact_text(const RedactionKey& key, std::string_view text);
nlohmann::json redact_json_value(const RedactionKey& key, const nlohmann::json& value);
// The descriptor object that stands in for a path value in JSON.
nlohmann::json describe_path(const RedactionKey& key, std::string_view path, PathCategory category);

// Nothing deeper than this is parsed or walked: a deeper document reads as malformed.
inline constexpr size_t kMaxJsonDepth = 128;
bool json_nesting_exceeds(std::string_view text, size_t max_depth);
// The JSON value of `text`; none when it does not parse or nests deeper than kMaxJsonDepth.
std::optional<nlohmann::json> parse_json_bounded(std::string_view text);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace tessaro_lib::diagnostics
