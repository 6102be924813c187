// The document value model: owned value trees, facets, pre-tokenized text and tokens.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <functional>

#include "lumbra/base/datetime.h"
#include "lumbra/base/json_path_writer.h"
#include "lumbra/base/io_error.h"
#include "lumbra/src/common/json.h"
#include "lumbra/src/schema/options.h"

namespace lumbra {

struct Token {
  uint64_t offset_from = 0;
  uint64_t offset_to = 0;
  uint64_t position = 0;
  std::string text;
  uint64_t position_length = 1;
  friend bool operator==(const Token&, const Token&) = default;
};

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;
  friend bool operator==(const PreTokenizedString&, const PreTokenizedString&) = default;
  // Compact JSON {"text":...,"tokens":[{"offset_from":..,"offset_to":..,"position":..,"text":..,"position_length":..}]}
  std::string to_json_text() const;
  // InvalidData-free: kind Other "Failed to parse string data as PreTokenizedString." on bad text.
  static IoResult<PreTokenizedString> from_json_text(std::string_view text);
};

// Token stream over one pre-tokenized string.
class PreTokenizedStream {
 public:
  explicit PreTokenizedStream(PreTokenizedString s) : s_(std::move(s)) {}
  bool advance();
  // InternalFault before the first advance.
  const Token& token() const;
  Token& token_mut();
  template <class F>
  void process(F&& sink) {
    while (advance()) sink(token());
  }

 private:
  PreTokenizedString s_;
  int64_t index_ = -1;
};

// A hierarchical category; encoded as its segments joined by 0x00 (root: empty).
class Facet {
 public:
  Facet() = default;
  static Facet root() { return Facet(); }
  static Facet from_encoded(std::string encoded) {
    Facet f;
    f.encoded_ = std::move(encoded);
    return f;
  }
  static Facet from_segments(const std::vector<std::string>& segments);
  const std::string& encoded() const { return encoded_; }
  // "/a/b"; '/' and '\' inside a segment are shown as "\/".
  std::string to_text() const;
  std::string debug() const { return "Facet(" + to_text() + ")"; }
  friend bool operator==(const Facet&, const Facet&) = default;

 private:
  std::string encoded_;
};

using IpAddr = std::array<uint8_t, 16>;  // IPv6 octets in network order

struct OwnedValue;
using ObjectEntries = std::vector<std::pair<std::string, OwnedValue>>;

struct OwnedValue {
  struct Null {
    friend bool operator==(const Null&, const Null&) = default;
  };
  using Bytes = std::vector<uint8_t>;
  using Array = std::vector<OwnedValue>;
  std::variant<Null, std::string, PreTokenizedString, uint64_t, int64_t, double, bool, DateTime, Facet, Bytes, Array,
               ObjectEntries, IpAddr>
      v;

  OwnedValue() = default;
  template <class T, std::enable_if_t<!std::is_same_v<std::decay_t<T>, OwnedValue> &&
                                          !std::is_same_v<std::decay_t<T>, const char*>, int> = 0>
  OwnedValue(T&& x) : v(std::forward<T>(x)) {}
  OwnedValue(const char* s) : v(std::string(s)) {}

  static OwnedValue null() { return OwnedValue(Null{}); }
  // null/bool/numbers/strings (digit-led RFC 3339 texts become dates)/arrays/objects.
  static OwnedValue from_json_value(const json::Value& j);
  friend bool operator==(const OwnedValue&, const OwnedValue&) = default;
  std::string debug() const;
};

// Walks a JSON field's value: objects push their keys as path segments (keys holding 0x00 are
// skipped with their subtree), arrays add no segment, every non-null leaf is handed to `leaf`
// with the current path. Set expand_dots on the writer before the walk.
void walk_json_value(const OwnedValue& value, JsonPathWriter& path,
                     const std::function<void(const std::string& path, const OwnedValue& leaf)>& leaf);

DateTime truncate(DateTime d, DateTimePrecision p);
// RFC 3339 with offset ("2024-01-02T03:04:05.5+01:00"), converted to UTC.
std::optional<DateTime> parse_rfc3339(std::string_view text);

}  // namespace lumbra
