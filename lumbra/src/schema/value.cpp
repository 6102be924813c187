/*
 * Turns JSON text and json::Value trees into tokens, dates and owned value trees, and walks,
 * truncates or prints such values. OwnedValue::from_json_value recurses through a parsed tree and
 * asks parse_rfc3339 whether a digit-led string is a date; walk_json_value hands the leaves of an
 * owned tree to a callback. PreTokenizedString passes through JSON in both directions, and
 * PreTokenizedStream steps through its tokens, which requires advance() before token().
 */
#include "lumbra/src/schema/value.h"

#include <cstdio>

#include "lumbra/base/fault.h"

namespace lumbra {

std::string PreTokenizedString::to_json_text() const {
  json::Value toks = json::Value::array();
  for (const auto& t : tokens) {
    json::Value o = json::Value::object();
    o.push("offset_from", json::Value::uint(t.offset_from));
    o.push("offset_to", json::Value::uint(t.offset_to));
    o.push("position", json::Value::uint(t.position));
    o.push("text", json::Value::string(t.text));
    o.push("position_length", json::Value::uint(t.position_length));
    toks.items().push_back(std::move(o));
  }
  json::Value root = json::Value::object();
  root.push("text", json::Value::string(text));
  root.push("tokens", std::move(toks));
  return json::write(root);
}

namespace {
json::JResult<Token> read_token(const json::Value& v) {
  static constexpr json::FieldSpec keys[] = {
      {"offset_from", true}, {"offset_to", true}, {"position", true}, {"text", true}, {"position_length", true}};
  // The slots of s are addressed by the position of each name in keys, so s[3] is text; reordering
  // keys means renumbering the reads below.
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct Token", keys, "struct Token with 5 elements"));
  Token t;
  LUMBRA_TRY_ASSIGN(t.offset_from, json::read_u64(*s[0]));
  LUMBRA_TRY_ASSIGN(t.offset_to, json::read_u64(*s[1]));
  LUMBRA_TRY_ASSIGN(t.position, json::read_u64(*s[2]));
  LUMBRA_TRY_ASSIGN(t.text, json::read_string(*s[3]));
  LUMBRA_TRY_ASSIGN(t.position_length, json::read_u64(*s[4]));
  return t;
}
json::JResult<PreTokenizedString> read_pretok(std::string_view text) {
  LUMBRA_TRY_ASSIGN(json::Value v, json::parse(text));
  static constexpr json::FieldSpec keys[] = {{"text", true}, {"tokens", true}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct PreTokenizedString", keys, "struct PreTokenizedString with 2 elements"));
  PreTokenizedString p;
  LUMBRA_TRY_ASSIGN(p.text, json::read_string(*s[0]));
  if (!s[1]->is_array()) return fail(json::invalid_type(*s[1], "a sequence"));
  for (const auto& t : s[1]->items()) {
    LUMBRA_TRY_ASSIGN(Token tok, read_token(t));
    p.tokens.push_back(std::move(tok));
  }
  return p;
}
}  // namespace

IoResult<PreTokenizedString> PreTokenizedString::from_json_text(std::string_view text) {
  auto r = read_pretok(text);
  // Bad JSON and a mistyped field end in the same error, because the detail read_pretok returned
  // is dropped here.
  if (!r.ok()) return fail(IoError(IoErrorKind::Other, "Failed to parse string data as PreTokenizedString."));
  return std::move(r).value();
}

// index_ starts at -1, so the first call moves to token 0. It stops growing at the token count, so
// calls past the end keep returning false: two tokens give true, true, false, false.
bool PreTokenizedStream::advance() {
  if (index_ < static_cast<int64_t>(s_.tokens.size())) ++index_;
  return index_ < static_cast<int64_t>(s_.tokens.size());
}

const Token& PreTokenizedStream::token() const {
  if (index_ < 0) internal_fault("TokenStream not initialized. You should call advance() at least once.");
  if (index_ >= static_cast<int64_t>(s_.tokens.size())) internal_fault("token stream exhausted");
  return s_.tokens[static_cast<size_t>(index_)];
}

Token& PreTokenizedStream::token_mut() { return const_cast<Token&>(static_cast<const PreTokenizedStream*>(this)->token()); }

Facet Facet::from_segments(const std::vector<std::string>& segments) {
  Facet f;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) f.encoded_.push_back('\0');
    f.encoded_ += segments[i];
  }
  return f;
}

// The leading slash is written before the loop, so the root prints as a lone slash. Segments a and
// b/c print as /a/b\/c.
std::string Facet::to_text() const {
  std::string out = "/";
  for (char c : encoded_) {
    if (c == '\0') {
      out.push_back('/');
    } else if (c == '/' || c == '\\') {
      out += "\\/";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The whole recursion shares one path, so each push needs its pop before the next key. For {"a":
// {"b": [1, 2]}} the callback runs twice, both times with the path a, b.
void walk_json_value(const OwnedValue& value, JsonPathWriter& path,
                     const std::function<void(const std::string& path, const OwnedValue& leaf)>& leaf) {
  if (auto* o = std::get_if<ObjectEntries>(&value.v)) {
    for (const auto& [k, v] : *o) {
      if (k.find('\0') != std::string::npos) continue;
      path.push(k);
      walk_json_value(v, path, leaf);
      path.pop();
    }
    return;
  }
  if (auto* a = std::get_if<OwnedValue::Array>(&value.v)) {
    for (const auto& e : *a) walk_json_value(e, path, leaf);
    return;
  }
  if (std::holds_alternative<OwnedValue::Null>(value.v)) return;
  leaf(path.as_str(), value);
}

DateTime truncate(DateTime d, DateTimePrecision p) {
  int64_t n = d.into_timestamp_nanos();
  int64_t unit = 1;
  switch (p) {
    case DateTimePrecision::Seconds: unit = 1000000000; break;
    case DateTimePrecision::Milliseconds: unit = 1000000; break;
    case DateTimePrecision::Microseconds: unit = 1000; break;
    case DateTimePrecision::Nanoseconds: unit = 1; break;
  }
  // Integer division drops what lies below the unit: at Milliseconds, 1234567890 ns becomes 1234 *
  // 1000000 = 1234000000 ns.
  return DateTime::from_timestamp_nanos((n / unit) * unit);
}

namespace {
// Reads exactly n decimal digits at pos, with no sign or blanks. The length test comes first, so
// pos may lie near or past the end. On failure out can hold a partial number and must not be used.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}
}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test follows the year so that the fixed positions up to s[16] exist before they are
  // indexed. Twenty characters is the shortest form, as in 2024-01-02T03:04:05Z.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // mo is checked before it indexes kDays. February has 29 days there, and the leap test below
  // rejects day 29 in other years: 2000 passes it, 1900 does not.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 60) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    uint32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 100000000 ns and each next one a tenth of that, so .25 gives
      // 200000000 + 50000000. After nine digits scale is 0, and further digits are consumed
      // without effect.
      nanos += static_cast<uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // Seconds east of UTC: +01:30 gives 5400 and -01:30 gives -5400.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Instants outside the 64-bit nanosecond range stay text.
  if (y < 1678 || y > 2261) return std::nullopt;
  // A signed 64-bit nanosecond count spans September 1677 to April 2262, so the years let through
  // fit whole, whatever the offset. Second 60, a leap second, is stored as 59 with its fraction
  // kept.
  CalendarDateTime c{y, static_cast<unsigned>(mo), static_cast<unsigned>(d), static_cast<unsigned>(h),
                     static_cast<unsigned>(mi), static_cast<unsigned>(se > 59 ? 59 : se), nanos, offset};
  return DateTime::from_calendar(c);
}

OwnedValue OwnedValue::from_json_value(const json::Value& j) {
  switch (j.type()) {
    case json::Value::Type::Null: return null();
    case json::Value::Type::Bool: return OwnedValue(j.as_bool());
    case json::Value::Type::UInt:
      // Unsigned numbers below 2^63 become int64_t, so that 5 and -5 end in the same alternative;
      // only larger ones stay uint64_t.
      if (j.as_uint() < (uint64_t{1} << 63)) return OwnedValue(static_cast<int64_t>(j.as_uint()));
      return OwnedValue(j.as_uint());
    case json::Value::Type::Int: return OwnedValue(j.as_int());
    case json::Value::Type::Float: return OwnedValue(j.as_double());
    case json::Value::Type::String: {
      const std::string& s = j.as_string();
      // parse_rfc3339 needs a digit first, so other strings skip the attempt. A digit-led string
      // that is no full date falls through and stays text.
      if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (auto d = parse_rfc3339(s)) return OwnedValue(*d);
      }
      return OwnedValue(s);
    }
    case json::Value::Type::Array: {
      Array a;
      for (const auto& i : j.items()) a.push_back(from_json_value(i));
      return OwnedValue(std::move(a));
    }
    case json::Value::Type::Object: {
      ObjectEntries o;
      for (const auto& m : j.members()) o.emplace_back(m.first, from_json_value(m.second));
      return OwnedValue(std::move(o));
    }
  }
  return null();
}

std::string OwnedValue::debug() const {
  // std::visit needs a call for every alternative of v, so a type added to the variant has to be
  // handled here. Arrays and objects call debug() on their elements and so print the whole
  // subtree.
  struct V {
    std::string operator()(const Null&) const { return "Null"; }
    std::string operator()(const std::string& s) const { return "Str(" + quote_text(s) + ")"; }
    std::string operator()(const PreTokenizedString& p) const { return "PreTokStr(" + quote_text(p.text) + ")"; }
    std::string operator()(uint64_t u) const { return "U64(" + std::to_string(u) + ")"; }
    std::string operator()(int64_t i) const { return "I64(" + std::to_string(i) + ")"; }
    std::string operator()(double d) const {
      char b[40];
      std::snprintf(b, sizeof b, "%.17g", d);
      return std::string("F64(") + b + ")";
    }
    std::string operator()(bool b) const { return std::string("Bool(") + (b ? "true" : "false") + ")"; }
    std::string operator()(const DateTime& d) const { return "Date(" + d.debug() + ")"; }
    std::string operator()(const Facet& f) const { return f.debug(); }
    std::string operator()(const Bytes& b) const { return "Bytes(len=" + std::to_string(b.size()) + ")"; }
    std::string operator()(const Array& a) const {
      std::string s = "Array([";
      for (size_t i = 0; i < a.size(); ++i) s += (i ? ", " : "") + a[i].debug();
      return s + "])";
    }
    std::string operator()(const ObjectEntries& o) const {
      std::string s = "Object([";
      for (size_t i = 0; i < o.size(); ++i) s += (i ? ", (" : "(") + quote_text(o[i].first) + ", " + o[i].second.debug() + ")";
      return s + "])";
    }
    std::string operator()(const IpAddr&) const { return "IpAddr"; }
  };
  return std::visit(V{}, v);
}

}  // namespace lumbra
