/*
 * Parses JSON text into a tree of Values, writes such a tree back, and reads records out of it.
 * The parser descends recursively, with one cursor shared by all its methods, and stamps each
 * value with the line and column where it began. The record helpers take those positions from the
 * values, so a wrong field is reported at its place in the text even after parsing is over. The
 * first error ends the work and is passed up through every level.
 */
#include "lumbra/src/common/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace lumbra::json {

std::string Error::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Error::debug() const {
  std::string q = "\"";
  // Only quotes and backslashes are escaped, so a control character in the message comes out as it
  // is.
  for (char c : message) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  q += "\"";
  return "Error(" + q + ", line: " + std::to_string(line) + ", column: " + std::to_string(column) + ")";
}

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.b_ = b;
  return v;
}
Value Value::uint(uint64_t u) {
  Value v;
  v.type_ = Type::UInt;
  v.u_ = u;
  return v;
}
// Non-negative numbers become UInt, so 5 has one form however it was built, and an Int made here
// is below zero. read_u64 and read_u32 rely on this when they reject Int outright.
Value Value::integer(int64_t i) {
  if (i >= 0) return uint(static_cast<uint64_t>(i));
  Value v;
  v.type_ = Type::Int;
  v.i_ = i;
  return v;
}
Value Value::number(double d) {
  Value v;
  v.type_ = Type::Float;
  v.d_ = d;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.s_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::Object;
  v.members_ = std::move(members);
  return v;
}

// Integers beyond 2^53 may be rounded. A type that is not a number falls through to d_, so check
// the type first.
double Value::as_double() const {
  switch (type_) {
    case Type::UInt: return static_cast<double>(u_);
    case Type::Int: return static_cast<double>(i_);
    default: return d_;
  }
}

// A linear search in which the first of several equal keys wins. Null means the key is absent; a
// key holding JSON null gives a pointer to a Null value.
const Value* Value::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

namespace {
std::string format_double(double d) {
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // which fit easily into 64 bytes.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // Keeps a float recognisable as one: 3.0 is printed as "3" and becomes "3.0", so parsing it
  // again gives Float and not UInt. The 'n' in the set leaves "inf" and "nan" alone.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

// The "found" half of a type error. Scalars show their value, such as integer `5`, while arrays
// and objects give only their shape.
std::string Value::unexpected() const {
  switch (type_) {
    case Type::Null: return "null";
    case Type::Bool: return std::string("boolean `") + (b_ ? "true" : "false") + "`";
    case Type::UInt: return "integer `" + std::to_string(u_) + "`";
    case Type::Int: return "integer `" + std::to_string(i_) + "`";
    case Type::Float: return "floating point `" + format_double(d_) + "`";
    case Type::String: return "string " + escape_string(s_);
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

// ---- parser ----
namespace {

// Reads the text in place, so the viewed characters must outlive the parser. After an error the
// cursor stays where the problem was met, which is where err() takes its position from.
class Parser {
 public:
  Parser(std::string_view t, size_t max_depth) : t_(t), max_depth_(max_depth) {}

  JResult<Value> value(size_t depth) {
    skip_ws();
    if (pos_ >= t_.size()) return fail(err("EOF while parsing a value"));
    // col_ counts the bytes already consumed on this line, so the value's first byte is at col_ +
    // 1: for a 7 after two spaces that is column 3. It is saved now because parsing moves the
    // cursor.
    size_t line = line_, col = col_ + 1;
    char c = t_[pos_];
    JResult<Value> r = Value();
    switch (c) {
      case 'n': r = literal("null", Value::null()); break;
      case 't': r = literal("true", Value::boolean(true)); break;
      case 'f': r = literal("false", Value::boolean(false)); break;
      case '"': {
        LUMBRA_TRY_ASSIGN(std::string s, string());
        r = Value::string(std::move(s));
        break;
      }
      case '[':
        // Bounds the recursion, and so the call stack. Only containers count: with a max_depth of
        // 2, [[1]] parses and [[[1]]] fails at the third bracket.
        if (depth >= max_depth_) return fail(err("recursion limit exceeded"));
        r = array(depth + 1);
        break;
      case '{':
        if (depth >= max_depth_) return fail(err("recursion limit exceeded"));
        r = object(depth + 1);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          r = number();
        } else {
          return fail(err("expected value"));
        }
    }
    // The position is set last, since each branch replaces r with a new Value, and only on
    // success, since a failed result has no value to mark.
    if (r.ok()) {
      r->line = line;
      r->column = col;
    }
    return r;
  }

  void skip_ws() {
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        advance();
      } else if (c == '\n') {
        advance();
      } else {
        break;
      }
    }
  }
  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= t_.size(); }
  // The column is the number of bytes consumed on the line, raised to 1 when none has been.
  Error err(std::string msg) const { return Error{std::move(msg), line_, col_ == 0 ? 1 : col_}; }

 private:
  // The only place that moves the cursor, which keeps line and column in step with pos_. Callers
  // must have checked that pos_ is inside the text. Columns count bytes, so a two-byte character
  // takes two.
  void advance() {
    if (t_[pos_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++pos_;
  }

  // Does not look beyond the word: for "nullx" it succeeds and leaves the x for the caller to
  // reject.
  JResult<Value> literal(std::string_view word, Value v) {
    for (char w : word) {
      if (pos_ >= t_.size()) return fail(err("EOF while parsing a value"));
      if (t_[pos_] != w) return fail(err("expected ident"));
      advance();
    }
    return v;
  }

  JResult<Value> number() {
    size_t start = pos_;
    bool neg = false, is_float = false;
    if (t_[pos_] == '-') {
      neg = true;
      advance();
    }
    if (pos_ >= t_.size() || !(t_[pos_] >= '0' && t_[pos_] <= '9')) return fail(err("invalid number"));
    // A leading zero ends the integer part. For "012" the number is 0 and the rest is left over,
    // which the caller then reports as unexpected text.
    if (t_[pos_] == '0') {
      advance();
    } else {
      while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') advance();
    }
    if (pos_ < t_.size() && t_[pos_] == '.') {
      is_float = true;
      advance();
      if (pos_ >= t_.size() || !(t_[pos_] >= '0' && t_[pos_] <= '9')) return fail(err("invalid number"));
      while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') advance();
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      is_float = true;
      advance();
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) advance();
      if (pos_ >= t_.size() || !(t_[pos_] >= '0' && t_[pos_] <= '9')) return fail(err("invalid number"));
      while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') advance();
    }
    std::string_view num = t_.substr(start, pos_ - start);
    // Whole numbers stay exact when they fit 64 bits. If from_chars reports overflow, control
    // falls through to the double below, so 18446744073709551616 is kept as a Float.
    if (!is_float) {
      if (!neg) {
        uint64_t u;
        auto r = std::from_chars(num.data(), num.data() + num.size(), u);
        if (r.ec == std::errc() && r.ptr == num.data() + num.size()) return Value::uint(u);
      } else {
        int64_t i;
        auto r = std::from_chars(num.data(), num.data() + num.size(), i);
        if (r.ec == std::errc() && r.ptr == num.data() + num.size()) return Value::integer(i);
      }
    }
    // strtod needs a terminating zero, which a view into the text does not have.
    std::string copy(num);
    char* end = nullptr;
    double d = std::strtod(copy.c_str(), &end);
    // Overflow gives infinity, so 1e400 is refused here. A number too small for a double is
    // accepted as zero or a value near it.
    if (!std::isfinite(d)) return fail(err("number out of range"));
    return Value::number(d);
  }

  // Writes one to four bytes by the size of the code point: 0xE9 becomes C3 A9. The caller has
  // already dealt with surrogates, which have no UTF-8 form.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads exactly four hex digits, highest first, and leaves the cursor after them. The caller has
  // consumed the backslash and the u.
  JResult<uint32_t> hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= t_.size()) return fail(err("EOF while parsing a string"));
      char c = t_[pos_];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return fail(err("invalid escape"));
      advance();
    }
    return v;
  }

  JResult<std::string> string() {
    advance();  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= t_.size()) return fail(err("EOF while parsing a string"));
      // As a signed char, bytes from 0x80 up would be negative and would wrongly count as control
      // characters in the test below.
      unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) return fail(err("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        advance();
        continue;
      }
      advance();
      if (pos_ >= t_.size()) return fail(err("EOF while parsing a string"));
      char e = t_[pos_];
      advance();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          LUMBRA_TRY_ASSIGN(uint32_t cp, hex4());
          // A leading surrogate must be followed at once by an escaped trailing one, and the two
          // make one code point: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 < t_.size() && t_[pos_] == '\\' && t_[pos_ + 1] == 'u') {
              advance();
              advance();
              LUMBRA_TRY_ASSIGN(uint32_t lo, hex4());
              if (lo < 0xDC00 || lo > 0xDFFF) return fail(err("lone leading surrogate in hex escape"));
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              return fail(err("lone leading surrogate in hex escape"));
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(err("lone trailing surrogate in hex escape"));
          }
          put_utf8(out, cp);
          break;
        }
        default: return fail(err("invalid escape"));
      }
    }
  }

  // Entered with the cursor on the bracket. The depth passed in already counts this array, so its
  // items are parsed with it unchanged.
  JResult<Value> array(size_t depth) {
    advance();
    Value v = Value::array();
    skip_ws();
    if (pos_ < t_.size() && t_[pos_] == ']') {
      advance();
      return v;
    }
    while (true) {
      LUMBRA_TRY_ASSIGN(Value item, value(depth));
      v.items().push_back(std::move(item));
      skip_ws();
      if (pos_ >= t_.size()) return fail(err("EOF while parsing a list"));
      if (t_[pos_] == ',') {
        advance();
        skip_ws();
        // Checked here so that the message names the comma; otherwise value() would say "expected
        // value" at the bracket.
        if (pos_ < t_.size() && t_[pos_] == ']') return fail(err("trailing comma"));
        continue;
      }
      if (t_[pos_] == ']') {
        advance();
        return v;
      }
      return fail(err("expected `,` or `]`"));
    }
  }

  JResult<Value> object(size_t depth) {
    advance();
    Value v = Value::object();
    skip_ws();
    if (pos_ < t_.size() && t_[pos_] == '}') {
      advance();
      return v;
    }
    while (true) {
      skip_ws();
      if (pos_ >= t_.size()) return fail(err("EOF while parsing an object"));
      if (t_[pos_] != '"') return fail(err("key must be a string"));
      // Keys go through the same reader as string values, so escapes in them are decoded before
      // any comparison.
      LUMBRA_TRY_ASSIGN(std::string key, string());
      skip_ws();
      if (pos_ >= t_.size()) return fail(err("EOF while parsing an object"));
      if (t_[pos_] != ':') return fail(err("expected `:`"));
      advance();
      LUMBRA_TRY_ASSIGN(Value item, value(depth));
      // Equal keys are not looked for here; read_record reports them for the keys it knows.
      v.push(std::move(key), std::move(item));
      skip_ws();
      if (pos_ >= t_.size()) return fail(err("EOF while parsing an object"));
      if (t_[pos_] == ',') {
        advance();
        skip_ws();
        if (pos_ < t_.size() && t_[pos_] == '}') return fail(err("trailing comma"));
        continue;
      }
      if (t_[pos_] == '}') {
        advance();
        return v;
      }
      return fail(err("expected `,` or `}`"));
    }
  }

  std::string_view t_;
  size_t max_depth_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t col_ = 0;
};

}  // namespace

// The text must hold one value and nothing else but white space. Empty text is an error, not null.
JResult<Value> parse(std::string_view text, size_t max_depth) {
  Parser p(text, max_depth);
  LUMBRA_TRY_ASSIGN(Value v, p.value(0));
  p.skip_ws();
  if (!p.at_end()) return fail(p.err("trailing characters"));
  return v;
}

// For text in which more follows the value. consumed is set only on success and stops right behind
// the value: for {"a":1} followed by a space and other text it is 7.
JResult<Value> parse_prefix(std::string_view text, size_t& consumed, size_t max_depth) {
  Parser p(text, max_depth);
  LUMBRA_TRY_ASSIGN(Value v, p.value(0));
  consumed = p.pos();
  return v;
}

// ---- writer ----
std::string escape_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable. Being unsigned, they
  // also miss the control character branch.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          // Six characters and the terminating zero, so eight bytes are enough.
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {
// indent is a nesting level, not a column; nl turns it into two spaces per level. It is passed
// down in compact mode too, but has no effect there.
void write_value(const Value& v, bool pretty, size_t indent, std::string& out) {
  auto nl = [&](size_t level) {
    out.push_back('\n');
    out.append(level * 2, ' ');
  };
  switch (v.type()) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Type::UInt: out += std::to_string(v.as_uint()); break;
    case Value::Type::Int: out += std::to_string(v.as_int()); break;
    case Value::Type::Float: out += format_double(v.as_double()); break;
    case Value::Type::String: out += escape_string(v.as_string()); break;
    case Value::Type::Array: {
      out.push_back('[');
      const auto& items = v.items();
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        if (pretty) nl(indent + 1);
        write_value(items[i], pretty, indent + 1, out);
      }
      // Puts the closing bracket on its own line, except for an empty array, which stays [] in
      // pretty form too.
      if (pretty && !items.empty()) nl(indent);
      out.push_back(']');
      break;
    }
    case Value::Type::Object: {
      out.push_back('{');
      const auto& ms = v.members();
      for (size_t i = 0; i < ms.size(); ++i) {
        if (i) out.push_back(',');
        if (pretty) nl(indent + 1);
        out += escape_string(ms[i].first);
        out += pretty ? ": " : ":";
        write_value(ms[i].second, pretty, indent + 1, out);
      }
      if (pretty && !ms.empty()) nl(indent);
      out.push_back('}');
      break;
    }
  }
}
}  // namespace

std::string write(const Value& v, bool pretty) {
  std::string out;
  write_value(v, pretty, 0, out);
  return out;
}

// ---- record reading ----
Error custom(std::string message, const Value& at) { return Error{std::move(message), at.line, at.column}; }
// A string expected where 5 was found reads "invalid type: integer `5`, expected a string", at the
// position of the 5.
Error invalid_type(const Value& found, std::string_view expected) {
  return custom("invalid type: " + found.unexpected() + ", expected " + std::string(expected), found);
}
// found is used as given, so the caller adds the kind and the backquotes.
Error invalid_value(std::string_view found, std::string_view expected, const Value& at) {
  return custom("invalid value: " + std::string(found) + ", expected " + std::string(expected), at);
}
Error invalid_length(size_t len, std::string_view expected, const Value& at) {
  return custom("invalid length " + std::to_string(len) + ", expected " + std::string(expected), at);
}
Error missing_field(std::string_view key, const Value& at) {
  return custom("missing field `" + std::string(key) + "`", at);
}
Error duplicate_field(std::string_view key, const Value& at) {
  return custom("duplicate field `" + std::string(key) + "`", at);
}
// The ending depends on the number of names: "no variants" for none, `a` for one, and "one of `a`,
// `b`" for two.
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected, const Value& at) {
  std::string list;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i) list += ", ";
    list.push_back('`');
    list.append(expected[i]);
    list.push_back('`');
  }
  std::string exp;
  if (expected.empty()) {
    exp = "no variants";
  } else {
    if (expected.size() > 1) exp.append("one of ");
    exp.append(list);
  }
  return custom("unknown variant `" + std::string(name) + "`, expected " + exp, at);
}

// Matches an object by key or an array by position, and returns one slot for each entry of keys,
// in that order. The slots point into v, so v must stay alive and unchanged while they are used. A
// null slot is an optional field that was not given, which callers must test for. Object keys not
// listed in keys are ignored.
JResult<std::vector<const Value*>> read_record(const Value& v, std::string_view struct_name,
                                               std::span<const FieldSpec> keys, std::string_view array_text,
                                               bool array_needs_all) {
  std::vector<const Value*> slots(keys.size(), nullptr);
  if (v.is_object()) {
    for (const auto& m : v.members()) {
      for (size_t k = 0; k < keys.size(); ++k) {
        if (m.first == keys[k].key) {
          // Reported at the second value, the one that repeats the key.
          if (slots[k]) return fail(duplicate_field(keys[k].key, m.second));
          slots[k] = &m.second;
          break;
        }
      }
    }
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].required && !slots[k]) return fail(missing_field(keys[k].key, v));
    }
    return slots;
  }
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.size() > keys.size()) {
      std::string exp = std::to_string(keys.size()) + (keys.size() == 1 ? " element in sequence" : " elements in sequence");
      return fail(invalid_length(items.size(), exp, v));
    }
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k < items.size()) {
        slots[k] = &items[k];
      } else if (keys[k].required || array_needs_all) {
        // k equals the number of items present, since the loop gets here first at the end of the
        // array. With three required keys and one item the text says "invalid length 1".
        // array_needs_all makes even optional fields mandatory in this form.
        return fail(invalid_length(k, array_text, v));
      }
    }
    return slots;
  }
  return fail(invalid_type(v, struct_name));
}

JResult<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
  return v.as_bool();
}

JResult<std::string> read_string(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.as_string();
}

JResult<uint64_t> read_u64(const Value& v) {
  if (v.type() == Value::Type::UInt) return v.as_uint();
  // A negative integer has the right type but not the right range, so it is an invalid value. A
  // Float is an invalid type, even 1.0.
  if (v.type() == Value::Type::Int) return fail(invalid_value("integer `" + std::to_string(v.as_int()) + "`", "u64", v));
  return fail(invalid_type(v, "u64"));
}

JResult<uint32_t> read_u32(const Value& v) {
  if (v.type() == Value::Type::UInt) {
    // Must come before the cast, which would turn 4294967296 into 0.
    if (v.as_uint() > 0xFFFFFFFFull) return fail(invalid_value("integer `" + std::to_string(v.as_uint()) + "`", "u32", v));
    return static_cast<uint32_t>(v.as_uint());
  }
  if (v.type() == Value::Type::Int) return fail(invalid_value("integer `" + std::to_string(v.as_int()) + "`", "u32", v));
  return fail(invalid_type(v, "u32"));
}

// Gives the index in names of a variant without data, written as "A" or as an object with the
// single key A and the value null or {}.
JResult<size_t> read_unit_enum(const Value& v, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object()) {
    if (v.members().size() != 1) return fail(invalid_value("map", "map with a single key", v));
    const Value& inner = v.members()[0].second;
    name = &v.members()[0].first;
    bool unit = inner.is_null() || (inner.is_object() && inner.members().empty());
    // The name is checked before the payload.
    bool known = false;
    for (auto n : names) known = known || n == *name;
    // For an object with both a wrong name and a wrong payload, the name is what gets reported.
    if (!known) return fail(unknown_variant(*name, names, v));
    if (!unit) return fail(invalid_type(inner, "unit"));
  } else {
    return fail(invalid_type(v, "string or map"));
  }
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == *name) return i;
  // Only the string form ends here, since an object's name was found in the list above.
  return fail(unknown_variant(*name, names, v));
}

}  // namespace lumbra::json
