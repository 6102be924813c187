/*
 * Encodes values as a type code plus bytes and decodes them again. Numbers are written in
 * big-endian form, with the sign bit flipped for signed ones, so comparing bytes gives the order
 * of the values. The Term factories build such buffers, and ValueBytes reads them through a
 * borrowed span, returning nullopt when the type or length does not fit. IndexingTerm holds the
 * same value bytes behind a four-byte field id and without a type code, so both sides must use the
 * same conversions for a lookup to match.
 */
#include "lumbra/src/schema/term.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "lumbra/base/fault.h"
#include "lumbra/base/utf8.h"
#include "lumbra/src/store/stored_doc.h"

namespace lumbra {

// Flipping the top bit moves negative numbers below positive ones in unsigned order: the minimum
// becomes 0, -1 becomes 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000. The same XOR undoes
// it in u64_to_i64.
uint64_t i64_to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ 0x8000000000000000ull; }
int64_t u64_to_i64(uint64_t v) { return static_cast<int64_t>(v ^ 0x8000000000000000ull); }
// Shared by Term::from_field_date and IndexingTerm::set_date, so a queried date and an indexed one
// are cut to the same precision.
DateTime date_for_term(DateTime d) { return truncate(d, DateTimePrecision::Seconds); }

namespace {
// Appends the most significant byte first, so 258 ends in 01 02 and sorts after 255, which ends in
// 00 FF. Little-endian bytes would break that order.
void put_be64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
// The default reserve of 9 is one code byte plus the eight bytes of a fixed-width value.
std::vector<uint8_t> with_code(Type t, size_t reserve = 9) {
  std::vector<uint8_t> b;
  b.reserve(reserve);
  b.push_back(static_cast<uint8_t>(type_code(t)));
  return b;
}
std::string rust_f64(double d) {
  char buf[64];
  double mag = d < 0 ? -d : d;
  // Very large and very small magnitudes go to exponent form, which also keeps the fixed form
  // below short enough for buf. Zero is excluded and prints as "0.0".
  if (d != 0 && (mag >= 1e16 || mag < 1e-4) && mag == mag) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // 1.5e-05 -> 1.5e-5, 1e+16 -> 1e16
    auto e = s.find('e');
    std::string mant = s.substr(0, e), ex = s.substr(e + 1);
    bool neg = ex[0] == '-';
    // Steps over the sign; the loop then drops leading zeros but keeps the last digit. For "-05",
    // i goes from 1 to 2 and "5" is left.
    size_t i = (ex[0] == '-' || ex[0] == '+') ? 1 : 0;
    while (i + 1 < ex.size() && ex[i] == '0') ++i;
    return mant + "e" + (neg ? "-" : "") + ex.substr(i);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Whole numbers get a fraction, so 42 prints as "42.0". The search for letters keeps ".0" off
  // the text of NaN.
  if (s.find('.') == std::string::npos && s.find_first_of("ni") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

// Faults on an empty buffer or unknown code instead of returning nullopt, so the as_ accessors
// stop the same way on such input.
Type ValueBytes::typ() const {
  if (b_.empty()) internal_fault("index out of bounds: the len is 0 but the index is 0");
  if (!is_valid_type_code(b_[0])) internal_fault("The term has an invalid type code");
  return *type_from_code(b_[0]);
}

std::optional<uint64_t> ValueBytes::fixed8(Type t) const {
  // Nine bytes are the code and eight value bytes; the length test must pass before load_be64,
  // which reads eight bytes unchecked.
  if (typ() != t || b_.size() != 9) return std::nullopt;
  return load_be64(b_.data() + 1);
}
std::optional<uint64_t> ValueBytes::as_u64() const { return fixed8(Type::U64); }
std::optional<int64_t> ValueBytes::as_i64() const {
  auto u = fixed8(Type::I64);
  return u ? std::optional<int64_t>(u64_to_i64(*u)) : std::nullopt;
}
std::optional<double> ValueBytes::as_f64() const {
  auto u = fixed8(Type::F64);
  return u ? std::optional<double>(u64_to_f64(*u)) : std::nullopt;
}
std::optional<bool> ValueBytes::as_bool() const {
  auto u = fixed8(Type::Bool);
  // Any nonzero number reads as true, although the writers store just 0 or 1.
  return u ? std::optional<bool>(*u != 0) : std::nullopt;
}
std::optional<DateTime> ValueBytes::as_date() const {
  auto u = fixed8(Type::Date);
  return u ? std::optional<DateTime>(DateTime::from_timestamp_nanos(u64_to_i64(*u))) : std::nullopt;
}
// The view points into the bytes this object was made from and is valid only while they live. Text
// that is not UTF-8 gives nullopt, and as_bytes does not accept it either, since it requires the
// Bytes code.
std::optional<std::string_view> ValueBytes::as_str() const {
  if (typ() != Type::Str || !is_valid_utf8(value_bytes())) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(b_.data() + 1), b_.size() - 1);
}
std::optional<Facet> ValueBytes::as_facet() const {
  if (typ() != Type::Facet || !is_valid_utf8(value_bytes())) return std::nullopt;
  return Facet::from_encoded(std::string(b_.begin() + 1, b_.end()));
}
std::optional<std::span<const uint8_t>> ValueBytes::as_bytes() const {
  if (typ() != Type::Bytes) return std::nullopt;
  return value_bytes();
}
std::optional<IpAddr> ValueBytes::as_ip_addr() const {
  // One code byte plus the 16 address bytes, which are copied in stored order.
  if (typ() != Type::IpAddr || b_.size() != 17) return std::nullopt;
  IpAddr ip;
  std::memcpy(ip.data(), b_.data() + 1, 16);
  return ip;
}

// The value of a JSON term is the path, a zero byte, the inner type code and the inner value. The
// first zero ends the path, so zeros in the inner value do no harm. Segment separators are
// returned as stored.
std::optional<std::string> ValueBytes::json_path() const {
  if (typ() != Type::Json) return std::nullopt;
  auto v = value_bytes();
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == 0) return std::string(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return std::nullopt;
}

std::optional<Type> ValueBytes::json_value_type() const {
  if (typ() != Type::Json) return std::nullopt;
  auto v = value_bytes();
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == 0) {
      // A path that ends in zero with nothing after it is a fault, while a value with no zero at
      // all gives nullopt.
      if (i + 1 >= v.size()) internal_fault("index out of bounds: no type code after the JSON path");
      return ValueBytes(v.subspan(i + 1)).typ();
    }
  }
  return std::nullopt;
}

std::vector<uint8_t> ValueBytes::json_value_bytes() const {
  auto v = value_bytes();
  if (typ() == Type::Json) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == 0) {
        if (i + 1 >= v.size()) internal_fault("index out of bounds: no type code after the JSON path");
        // Skips both the zero and the inner type code: in a, 0, s, h, i the zero is at 1 and the
        // result starts at 3, giving "hi".
        return {v.begin() + static_cast<std::ptrdiff_t>(i) + 2, v.end()};
      }
    }
  }
  // Reached by non-JSON values, and by JSON ones without a zero byte, which come back whole.
  return {v.begin(), v.end()};
}

// A value that fails to decode leaves just the type prefix, such as "type=U64, ". A nullopt result
// comes from the JSON branch alone.
std::optional<std::string> ValueBytes::render() const {
  Type t = typ();
  std::string out = "type=" + std::string(type_name(t)) + ", ";
  switch (t) {
    case Type::Str:
      if (auto s = as_str()) out += quote_text(*s);
      break;
    case Type::U64:
      if (auto u = as_u64()) out += std::to_string(*u);
      break;
    case Type::I64:
      if (auto i = as_i64()) out += std::to_string(*i);
      break;
    case Type::F64:
      if (auto f = as_f64()) out += rust_f64(*f);
      break;
    case Type::Bool:
      if (auto b = as_bool()) out += *b ? "true" : "false";
      break;
    case Type::Date:
      if (auto d = as_date()) out += d->debug();
      break;
    case Type::Facet:
      if (auto f = as_facet()) out += "Facet(" + f->to_text() + ")";
      break;
    case Type::Bytes:
      if (auto b = as_bytes()) {
        out += "[";
        for (size_t i = 0; i < b->size(); ++i) out += (i ? ", " : "") + std::to_string((*b)[i]);
        out += "]";
      }
      break;
    case Type::IpAddr:
      if (auto ip = as_ip_addr()) {
        char buf[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, ip->data(), buf, sizeof buf)) out += buf;
      }
      break;
    case Type::Json: {
      auto v = value_bytes();
      size_t i = 0;
      while (i < v.size() && v[i] != 0) ++i;
      if (i == v.size()) break;
      auto path = v.subspan(0, i);
      // Checked before the separators are replaced by dots, so the text added to out is valid
      // UTF-8.
      if (!is_valid_utf8(path)) return std::nullopt;
      std::string p(path.begin(), path.end());
      for (char& c : p)
        if (c == kJsonPathSegmentSep) c = '.';
      out += "path=" + p + ", ";
      if (i + 1 >= v.size()) return std::nullopt;
      // The bytes after the zero are a complete coded value, so the same method renders them on a
      // shorter span. Path a, b holding 42 gives "type=Json, path=a.b, type=U64, 42".
      auto inner = ValueBytes(v.subspan(i + 1)).render();
      if (!inner) return std::nullopt;
      out += *inner;
      break;
    }
  }
  return out;
}

Term Term::from_field_u64(Field f, uint64_t v) {
  auto b = with_code(Type::U64);
  put_be64(b, v);
  return Term(f, std::move(b));
}
Term Term::from_field_i64(Field f, int64_t v) {
  auto b = with_code(Type::I64);
  put_be64(b, i64_to_u64(v));
  return Term(f, std::move(b));
}
Term Term::from_field_f64(Field f, double v) {
  auto b = with_code(Type::F64);
  put_be64(b, f64_to_u64(v));
  return Term(f, std::move(b));
}
Term Term::from_field_bool(Field f, bool v) {
  auto b = with_code(Type::Bool);
  // Stored as a full eight-byte number, because as_bool decodes through fixed8.
  put_be64(b, v ? 1 : 0);
  return Term(f, std::move(b));
}
Term Term::from_field_date(Field f, DateTime v) {
  auto b = with_code(Type::Date);
  // Truncation comes before the sign flip, so 1.5 seconds is stored as 1000000000 nanoseconds with
  // the top bit flipped.
  put_be64(b, i64_to_u64(date_for_term(v).into_timestamp_nanos()));
  return Term(f, std::move(b));
}
Term Term::from_field_text(Field f, std::string_view text) {
  auto b = with_code(Type::Str, text.size() + 1);
  b.insert(b.end(), text.begin(), text.end());
  return Term(f, std::move(b));
}
Term Term::from_facet(Field f, const Facet& facet) {
  auto b = with_code(Type::Facet, facet.encoded().size() + 1);
  b.insert(b.end(), facet.encoded().begin(), facet.encoded().end());
  return Term(f, std::move(b));
}
Term Term::from_field_bytes(Field f, std::span<const uint8_t> bytes) {
  auto b = with_code(Type::Bytes, bytes.size() + 1);
  b.insert(b.end(), bytes.begin(), bytes.end());
  return Term(f, std::move(b));
}
Term Term::from_field_ip_addr(Field f, const IpAddr& ip) {
  auto b = with_code(Type::IpAddr, 17);
  b.insert(b.end(), ip.begin(), ip.end());
  return Term(f, std::move(b));
}
// The path must contain no zero byte, since readers end it at the first one. Only the bytes of
// inner are used, its field is ignored. Path "a" with a u64 takes 1 + 9 + 2 = 12 bytes.
Term Term::from_json_path(Field f, std::string_view path, const Term& inner) {
  auto b = with_code(Type::Json, path.size() + inner.bytes_.size() + 2);
  b.insert(b.end(), path.begin(), path.end());
  b.push_back(0);
  b.insert(b.end(), inner.bytes_.begin(), inner.bytes_.end());
  return Term(f, std::move(b));
}

std::string Term::debug() const {
  auto r = value().render();
  return "Term(field=" + std::to_string(field_) + ", " + (r ? *r : "type=" + std::string(type_name(typ())) + ", ") +
         ")";
}

// The term's field id must belong to this schema, or get_field_name faults. Path separators are
// not turned into dots here, unlike in render.
std::string schema_term_name(const Schema& schema, const Term& term) {
  std::string name = schema.get_field_name(term.field());
  if (term.typ() == Type::Json) {
    if (auto p = term.value().json_path()) name += "." + *p;
  }
  return name;
}

// Drops the old value and writes the id big-endian, so field 258 becomes 0, 0, 1, 2 and keys sort
// by field first. Call it before setting a value; the setters below keep these four bytes.
void IndexingTerm::set_field(Field f) {
  if (buf_.size() < 4) internal_fault("assertion failed: self.is_empty()");
  buf_.resize(4);
  for (int i = 0; i < 4; ++i) buf_[static_cast<size_t>(i)] = static_cast<uint8_t>(f >> (8 * (3 - i)));
}
void IndexingTerm::set_u64(uint64_t v) {
  clear_value();
  put_be64(buf_, v);
}
void IndexingTerm::set_f64(double v) {
  clear_value();
  put_be64(buf_, f64_to_u64(v));
}
// The span must not point into this buffer, such as one from value_bytes(), because the buffer is
// shrunk and then inserted into.
void IndexingTerm::set_bytes(std::span<const uint8_t> b) {
  clear_value();
  buf_.insert(buf_.end(), b.begin(), b.end());
}
void IndexingTerm::set_ip_addr(const IpAddr& ip) {
  clear_value();
  buf_.insert(buf_.end(), ip.begin(), ip.end());
}
// Here n counts value bytes without the field id: with five value bytes and n = 2 the buffer
// shrinks from 9 to 6. A shorter value is left as it is, never padded.
void IndexingTerm::truncate_value_bytes(size_t n) {
  if (buf_.size() > 4 + n) buf_.resize(4 + n);
}

}  // namespace lumbra
