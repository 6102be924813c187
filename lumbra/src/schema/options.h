// Option records of the field types and their JSON form (a persistent format: key order,
// omissions and error texts are fixed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lumbra/src/common/json.h"

namespace lumbra {

// The values index the name tables in options.cpp, so a new or moved enumerator needs the same
// change there.
enum class RecordOption : uint8_t { Basic = 0, WithFreqs = 1, WithFreqsAndPositions = 2 };
enum class DateTimePrecision : uint8_t { Seconds = 0, Milliseconds = 1, Microseconds = 2, Nanoseconds = 3 };

// Gives the lower-case JSON name, such as "freq" for WithFreqs; debug() prints the enumerator's
// name instead.
std::string_view record_option_json(RecordOption r);
std::string_view precision_json(DateTimePrecision p);
// Positions imply frequencies: WithFreqsAndPositions satisfies both tests, Basic neither.
inline bool has_freqs(RecordOption r) { return r != RecordOption::Basic; }
inline bool has_positions(RecordOption r) { return r == RecordOption::WithFreqsAndPositions; }

// How text is indexed. These defaults also apply to keys missing from the JSON, except that the
// reader repeats the true for fieldnorms itself, so the two places must be changed together.
struct TextFieldIndexing {
  RecordOption record = RecordOption::Basic;
  bool fieldnorms = true;
  std::string tokenizer = "default";
  // Returns the object itself, so calls can be chained.
  TextFieldIndexing& set_tokenizer(std::string name) {
    tokenizer = std::move(name);
    return *this;
  }
  friend bool operator==(const TextFieldIndexing&, const TextFieldIndexing&) = default;
  std::string debug() const;
};

// Fast-field setting of a text or JSON field: a plain on/off flag, or a tokenizer name, which by
// itself means on.
struct FastFieldTextOptions {
  struct IsEnabled {
    bool enabled = false;
    friend bool operator==(const IsEnabled&, const IsEnabled&) = default;
  };
  struct EnabledWithTokenizer {
    std::string with_tokenizer;
    friend bool operator==(const EnabledWithTokenizer&, const EnabledWithTokenizer&) = default;
  };
  // The order of the alternatives matters: is_enabled() tests for index 1, and get<0> is used
  // wherever the tokenizer form has been ruled out.
  std::variant<IsEnabled, EnabledWithTokenizer> v = IsEnabled{false};

  static FastFieldTextOptions enabled(bool b) { return {IsEnabled{b}}; }
  static FastFieldTextOptions with_tokenizer(std::string t) { return {EnabledWithTokenizer{std::move(t)}}; }
  // The index test comes first because get<0> throws on the tokenizer form.
  bool is_enabled() const { return v.index() == 1 || std::get<0>(v).enabled; }
  // Null means the plain flag form, whether on or off; an empty name still gives a non-null
  // pointer. The string belongs to v, so the pointer is lost when the setting is reassigned or
  // destroyed.
  const std::string* tokenizer() const {
    auto* e = std::get_if<EnabledWithTokenizer>(&v);
    return e ? &e->with_tokenizer : nullptr;
  }
  // Not symmetric: when both sides name a tokenizer, a's is kept.
  static FastFieldTextOptions combine(const FastFieldTextOptions& a, const FastFieldTextOptions& b);
  friend bool operator==(const FastFieldTextOptions&, const FastFieldTextOptions&) = default;
  std::string debug() const;
};

struct TextOptions {
  // Empty means the field is not indexed; there is no separate flag.
  std::optional<TextFieldIndexing> indexing;
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;

  TextOptions& set_indexing_options(TextFieldIndexing i) {
    indexing = std::move(i);
    return *this;
  }
  TextOptions& set_stored() {
    stored = true;
    return *this;
  }
  // `stored` combined in: the fast setting is kept.
  TextOptions combine_stored() const;
  // Indexed with the "raw" analyzer, basic postings, field norms on.
  static TextOptions keyword();
  friend bool operator==(const TextOptions&, const TextOptions&) = default;
  std::string debug() const;
};

// Has no coerce setting, unlike TextOptions. In JSON, "stored" and "fast" must be given.
struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;
  FastFieldTextOptions fast;
  bool expand_dots_enabled = false;
  friend bool operator==(const JsonObjectOptions&, const JsonObjectOptions&) = default;
  std::string debug() const;
};

struct NumericOptions {
  bool indexed = false;
  // Off in a default-built record, but the JSON reader sets it to the value of indexed when the
  // key is missing or null. Code that builds the record directly has to set it itself.
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;
  friend bool operator==(const NumericOptions&, const NumericOptions&) = default;
  std::string debug() const;
};

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  // Used when the JSON names no precision.
  DateTimePrecision precision = DateTimePrecision::Seconds;
  friend bool operator==(const DateOptions&, const DateOptions&) = default;
  std::string debug() const;
};

struct BytesOptions {
  bool indexed = false;
  // Follows indexed when missing from the JSON, as in NumericOptions.
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  friend bool operator==(const BytesOptions&, const BytesOptions&) = default;
  std::string debug() const;
};

struct FacetOptions {
  bool stored = false;
  friend bool operator==(const FacetOptions&, const FacetOptions&) = default;
  std::string debug() const;
};

// The JSON form requires all four flags, so these defaults matter just for records built in code.
struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;
  friend bool operator==(const IpAddrOptions&, const IpAddrOptions&) = default;
  std::string debug() const;
};

// JSON reading and writing of each record.
json::JResult<TextFieldIndexing> read_text_field_indexing(const json::Value& v);
// Anything but a bool or an object with a single string "with_tokenizer" is an error, null
// included.
json::JResult<FastFieldTextOptions> read_fast_text(const json::Value& v);
json::JResult<TextOptions> read_text_options(const json::Value& v);
json::JResult<JsonObjectOptions> read_json_object_options(const json::Value& v);
json::JResult<NumericOptions> read_numeric_options(const json::Value& v);
json::JResult<DateOptions> read_date_options(const json::Value& v);
json::JResult<BytesOptions> read_bytes_options(const json::Value& v);
json::JResult<FacetOptions> read_facet_options(const json::Value& v);
json::JResult<IpAddrOptions> read_ip_addr_options(const json::Value& v);

// The output of each overload is meant for the matching reader above; keys left out or written as
// null come back as the same values.
json::Value to_json(const TextFieldIndexing& o);
json::Value to_json(const FastFieldTextOptions& o);
json::Value to_json(const TextOptions& o);
json::Value to_json(const JsonObjectOptions& o);
json::Value to_json(const NumericOptions& o);
json::Value to_json(const DateOptions& o);
json::Value to_json(const BytesOptions& o);
json::Value to_json(const FacetOptions& o);
json::Value to_json(const IpAddrOptions& o);

}  // namespace lumbra
