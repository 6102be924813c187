// Strict JSON record reading and key-ordered writing.
//
// A record is described once (field by field) and read by one set of rules: unknown keys are
// skipped (or refused when the record says so), a repeated key is refused, the first missing
// required field is refused, defaults are filled in, and the array form (values in declaration
// order) is accepted wherever an object is. Errors carry the reader's exact texts, followed by
// " at line L column C" when read from text.
//
// Declaring a record (in the record's namespace, found by argument-dependent lookup):
//
//   const json::RecordSpec<Foo>& json_record(const Foo*) {
//     static const auto spec = json::record<Foo>("Foo")
//                                  .req("id", &Foo::id)
//                                  .opt("name", &Foo::name, std::string("x"))
//                                  .build();
//     return spec;
//   }
//
// Enumerations written as bare strings are declared the same way with `json_enum`.
// This header does not include nlohmann/json; see json_value.h for the DOM bridge.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::support::json {

// ---------------------------------------------------------------------------------------------
// Parsed value tree with byte offsets into the source text.

struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Uint, Int, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;                       // string value
  std::vector<Node> items;             // array elements, object values
  std::vector<std::string> keys;       // object keys, in text order (repeats kept)
  std::vector<std::size_t> key_ends;   // offset just past each key's closing quote
  std::size_t begin = 0;               // offset of the first byte of the value
  std::size_t end = 0;                 // offset just past the value
};

// The reading context: where positions come from. Without text (values built from a DOM),
// errors carry no position.
class Ctx {
 public:
  explicit Ctx(std::string_view text, bool positions = true) : text_(text), positions_(positions) {}
  // "msg at line L column C", the position being the one just before `offset`.
  Error at(std::string msg, std::size_t offset) const;
  // Same, the position taken one byte after `offset` (the reader "peeking" at that byte).
  Error peek_at(std::string msg, std::size_t offset) const;
  std::string_view text() const { return text_; }
  bool has_positions() const { return positions_; }

 private:
  std::string_view text_;
  bool positions_;
};

// Parses one JSON value from the start of `text` (leading white space allowed). Nothing after
// the value is looked at. Syntax errors and "recursion limit exceeded" (deeper than 128) come
// back with their position.
Result<Node> parse_node(std::string_view text);
// Fails with "trailing characters" when anything but white space follows `end`.
Status check_trailing(const Ctx& ctx, std::size_t end);

// Texts of the reader.
std::string describe_found(const Node& node);  // "integer `5`", "string \"a\"", "map", ...
std::string one_of(const std::vector<std::string>& names);  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
Error invalid_type(const Ctx& ctx, const Node& node, std::string_view expected);
Error invalid_value(const Ctx& ctx, const Node& node, std::string_view found, std::string_view expected);

// ---------------------------------------------------------------------------------------------
// Writing helpers (compact JSON).

void write_string(std::string& out, std::string_view s);
void write_f32(std::string& out, float v);   // shortest round-trip; non-finite as null
void write_f64(std::string& out, double v);  // shortest round-trip; non-finite as null
std::string format_f32(float v);
std::string format_f64(double v);
// Re-lays compact JSON text in the pretty form: one member or element per line, two spaces per
// level, ": " after keys, empty arrays and objects as "[]" and "{}", no final line feed.
std::string pretty(std::string_view compact);
// The same JSON with the keys of every object in ascending byte order (as a generic JSON value
// built in memory is written). Invalid input comes back unchanged.
std::string sort_keys(std::string_view compact);

// ---------------------------------------------------------------------------------------------
// Codecs: how one C++ type is read from a Node and written.

template <class T, class Enable = void>
struct Codec;  // specialised below; records and enums are found through json_record/json_enum

template <class T>
struct RecordSpec;
template <class E>
struct EnumSpec;

template <class T>
concept IsRecord = requires { json_record(static_cast<const T*>(nullptr)); };
template <class T>
concept IsEnum = requires { json_enum(static_cast<const T*>(nullptr)); };

template <>
struct Codec<bool> {
  static std::string expecting() { return "a boolean"; }
  static Status read(const Ctx& ctx, const Node& n, bool& out) {
    if (n.kind != Node::Kind::Bool) return invalid_type(ctx, n, expecting());
    out = n.b;
    return {};
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, long long>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else return "u64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string expecting() { return int_name<T>(); }
  static Status read(const Ctx& ctx, const Node& n, T& out) {
    if (n.kind == Node::Kind::Uint) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return invalid_value(ctx, n, "integer `" + std::to_string(n.u) + "`", expecting());
      out = static_cast<T>(n.u);
      return {};
    }
    if (n.kind == Node::Kind::Int) {
      if constexpr (std::is_unsigned_v<T>) {
        return invalid_value(ctx, n, "integer `" + std::to_string(n.i) + "`", expecting());
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return invalid_value(ctx, n, "integer `" + std::to_string(n.i) + "`", expecting());
        out = static_cast<T>(n.i);
        return {};
      }
    }
    return invalid_type(ctx, n, expecting());
  }
  static void write(std::string& out, T v) { out += std::to_string(v); }
};

template <>
struct Codec<float> {
  static std::string expecting() { return "f32"; }
  static Status read(const Ctx& ctx, const Node& n, float& out) {
    switch (n.kind) {
      case Node::Kind::Uint: out = static_cast<float>(n.u); return {};
      case Node::Kind::Int: out = static_cast<float>(n.i); return {};
      case Node::Kind::Float: out = static_cast<float>(n.f); return {};
      default: return invalid_type(ctx, n, expecting());
    }
  }
  static void write(std::string& out, float v) { write_f32(out, v); }
};

template <>
struct Codec<double> {
  static std::string expecting() { return "f64"; }
  static Status read(const Ctx& ctx, const Node& n, double& out) {
    switch (n.kind) {
      case Node::Kind::Uint: out = static_cast<double>(n.u); return {};
      case Node::Kind::Int: out = static_cast<double>(n.i); return {};
      case Node::Kind::Float: out = n.f; return {};
      default: return invalid_type(ctx, n, expecting());
    }
  }
  static void write(std::string& out, double v) { write_f64(out, v); }
};

template <>
struct Codec<std::string> {
  static std::string expecting() { return "a string"; }
  static Status read(const Ctx& ctx, const Node& n, std::string& out) {
    if (n.kind != Node::Kind::String) return invalid_type(ctx, n, expecting());
    out = n.s;
    return {};
  }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
};

// Any JSON value kept as its compact source text (written back unchanged; empty writes null).
struct RawValue {
  std::string text;
  bool operator==(const RawValue&) const = default;
};

template <>
struct Codec<RawValue> {
  static std::string expecting() { return "any valid JSON value"; }
  static Status read(const Ctx& ctx, const Node& n, RawValue& out);
  static void write(std::string& out, const RawValue& v) { out += v.text.empty() ? "null" : v.text; }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool is_optional = true;
  static std::string expecting() { return Codec<T>::expecting(); }
  static Status read(const Ctx& ctx, const Node& n, std::optional<T>& out) {
    if (n.kind == Node::Kind::Null) {
      out.reset();
      return {};
    }
    T v{};
    VX_TRY(Codec<T>::read(ctx, n, v));
    out = std::move(v);
    return {};
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) Codec<T>::write(out, *v);
    else out += "null";
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expecting() { return "a sequence"; }
  static Status read(const Ctx& ctx, const Node& n, std::vector<T>& out) {
    if (n.kind != Node::Kind::Array) return invalid_type(ctx, n, expecting());
    std::vector<T> v;
    // A long list of tiny values must not reserve room for as many large records up front.
    constexpr std::size_t cap = sizeof(T) >= (std::size_t{1} << 20) ? 1 : (std::size_t{1} << 20) / sizeof(T);
    v.reserve(n.items.size() < cap ? n.items.size() : cap);
    for (const Node& item : n.items) {
      T x{};
      VX_TRY(Codec<T>::read(ctx, item, x));
      v.push_back(std::move(x));
    }
    out = std::move(v);
    return {};
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k) out += ',';
      Codec<T>::write(out, v[k]);
    }
    out += ']';
  }
};

Error invalid_length(const Ctx& ctx, const Node& n, std::size_t len, std::string_view expected);
Error too_many_elements(const Ctx& ctx, const Node& extra);

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string expecting() { return "an array of length " + std::to_string(N); }
  static Status read(const Ctx& ctx, const Node& n, std::array<T, N>& out) {
    if (n.kind != Node::Kind::Array) return invalid_type(ctx, n, expecting());
    std::array<T, N> v{};
    for (std::size_t k = 0; k < N; ++k) {
      if (k >= n.items.size()) return invalid_length(ctx, n, k, expecting());
      VX_TRY(Codec<T>::read(ctx, n.items[k], v[k]));
    }
    if (n.items.size() > N) return too_many_elements(ctx, n.items[N]);
    out = std::move(v);
    return {};
  }
  static void write(std::string& out, const std::array<T, N>& v) {
    out += '[';
    for (std::size_t k = 0; k < N; ++k) {
      if (k) out += ',';
      Codec<T>::write(out, v[k]);
    }
    out += ']';
  }
};

// String-keyed maps: a repeated key keeps the last value; written in key order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expecting() { return "a map"; }
  static Status read(const Ctx& ctx, const Node& n, std::map<std::string, T>& out) {
    if (n.kind != Node::Kind::Object) return invalid_type(ctx, n, expecting());
    std::map<std::string, T> m;
    for (std::size_t k = 0; k < n.keys.size(); ++k) {
      T x{};
      VX_TRY(Codec<T>::read(ctx, n.items[k], x));
      m[n.keys[k]] = std::move(x);
    }
    out = std::move(m);
    return {};
  }
  static void write(std::string& out, const std::map<std::string, T>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ',';
      first = false;
      write_string(out, k);
      out += ':';
      Codec<T>::write(out, v);
    }
    out += '}';
  }
};

// ---------------------------------------------------------------------------------------------
// Enumerations written as bare strings.

template <class E>
struct EnumSpec {
  std::string name;
  std::vector<std::pair<E, std::string>> values;
  // What a non-string value is reported against.
  std::string expecting = "variant identifier";

  const std::string* name_of(E e) const {
    for (const auto& [v, s] : values)
      if (v == e) return &s;
    return nullptr;
  }
  std::optional<E> parse(std::string_view s) const {
    for (const auto& [v, t] : values)
      if (t == s) return v;
    return std::nullopt;
  }
};

Error unknown_variant(const Ctx& ctx, const Node& n, const std::vector<std::string>& names);

template <IsEnum E>
struct Codec<E> {
  static const EnumSpec<E>& spec() { return json_enum(static_cast<const E*>(nullptr)); }
  static std::string expecting() { return spec().expecting; }
  static Status read(const Ctx& ctx, const Node& n, E& out) {
    const auto& sp = spec();
    if (n.kind != Node::Kind::String) return invalid_type(ctx, n, sp.expecting);
    if (auto v = sp.parse(n.s)) {
      out = *v;
      return {};
    }
    std::vector<std::string> names;
    for (const auto& [v, s] : sp.values) names.push_back(s);
    return unknown_variant(ctx, n, names);
  }
  static void write(std::string& out, E v) {
    const std::string* s = spec().name_of(v);
    write_string(out, s ? *s : std::string());
  }
};

// Text form of an enum value ("" when the value has no name).
template <IsEnum E>
std::string enum_text(E v) {
  const std::string* s = Codec<E>::spec().name_of(v);
  return s ? *s : std::string();
}
template <IsEnum E>
std::optional<E> enum_from_text(std::string_view s) {
  return Codec<E>::spec().parse(s);
}

// ---------------------------------------------------------------------------------------------
// Records.

template <class T>
struct RecordSpec {
  struct Field {
    std::string key;
    bool required = true;
    // An optional<> field without a default: absent from an object it reads as empty, but the
    // array form must still give every element up to it.
    bool array_required = false;
    std::function<Status(const Ctx&, const Node&, T&)> read;
    std::function<void(T&)> set_default;  // empty for required fields
    std::function<void(std::string&, const T&)> write;
    std::function<bool(const T&)> omit;  // when set and true, the key is left out on writing
  };
  std::string name;
  bool deny_unknown = false;
  std::vector<Field> fields;

  std::string expecting() const { return "struct " + name; }
  std::string expecting_len() const {
    return "struct " + name + " with " + std::to_string(fields.size()) +
           (fields.size() == 1 ? " element" : " elements");
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (const auto& f : fields) k.push_back(f.key);
    return k;
  }
};

Error missing_field(const Ctx& ctx, const Node& n, std::string_view key);
Error duplicate_field(const Ctx& ctx, const Node& n, std::size_t key_index);
Error unknown_field(const Ctx& ctx, const Node& n, std::size_t key_index, const std::vector<std::string>& keys);

template <class T>
Status read_record(const RecordSpec<T>& spec, const Ctx& ctx, const Node& n, T& out) {
  const std::size_t nf = spec.fields.size();
  if (n.kind == Node::Kind::Object) {
    std::vector<char> seen(nf, 0);
    for (std::size_t k = 0; k < n.keys.size(); ++k) {
      std::size_t idx = nf;
      for (std::size_t f = 0; f < nf; ++f)
        if (spec.fields[f].key == n.keys[k]) {
          idx = f;
          break;
        }
      if (idx == nf) {
        if (spec.deny_unknown) return unknown_field(ctx, n, k, spec.keys());
        continue;
      }
      if (seen[idx]) return duplicate_field(ctx, n, k);
      seen[idx] = 1;
      VX_TRY(spec.fields[idx].read(ctx, n.items[k], out));
    }
    for (std::size_t f = 0; f < nf; ++f) {
      if (seen[f]) continue;
      if (spec.fields[f].required) return missing_field(ctx, n, spec.fields[f].key);
      spec.fields[f].set_default(out);
    }
    return {};
  }
  if (n.kind == Node::Kind::Array) {
    for (std::size_t f = 0; f < nf; ++f) {
      if (f < n.items.size()) {
        VX_TRY(spec.fields[f].read(ctx, n.items[f], out));
      } else if (spec.fields[f].required || spec.fields[f].array_required) {
        return invalid_length(ctx, n, f, spec.expecting_len());
      } else {
        spec.fields[f].set_default(out);
      }
    }
    if (n.items.size() > nf) return too_many_elements(ctx, n.items[nf]);
    return {};
  }
  return invalid_type(ctx, n, spec.expecting());
}

template <class T>
void write_record(const RecordSpec<T>& spec, std::string& out, const T& v) {
  out += '{';
  bool first = true;
  for (const auto& f : spec.fields) {
    if (f.omit && f.omit(v)) continue;
    if (!first) out += ',';
    first = false;
    write_string(out, f.key);
    out += ':';
    f.write(out, v);
  }
  out += '}';
}

template <IsRecord T>
struct Codec<T> {
  static const RecordSpec<T>& spec() { return json_record(static_cast<const T*>(nullptr)); }
  static std::string expecting() { return spec().expecting(); }
  static Status read(const Ctx& ctx, const Node& n, T& out) {
    T v{};
    VX_TRY(read_record(spec(), ctx, n, v));
    out = std::move(v);
    return {};
  }
  static void write(std::string& out, const T& v) { write_record(spec(), out, v); }
};

template <class C>
concept OptionalCodec = requires { C::is_optional; };

// Builder for a record description.
template <class T>
class RecordBuilder {
 public:
  explicit RecordBuilder(std::string name) { spec_.name = std::move(name); }

  // A field that must be present (an optional<> field that is missing reads as empty).
  template <class M>
  RecordBuilder& req(std::string key, M T::*member) {
    auto f = make<M>(std::move(key), member);
    if constexpr (OptionalCodec<Codec<M>>) {
      f.required = false;
      f.array_required = true;
      f.set_default = [member](T& t) { t.*member = M{}; };
    }
    spec_.fields.push_back(std::move(f));
    return *this;
  }
  // A field that takes its value-initialised default when missing.
  template <class M>
  RecordBuilder& opt(std::string key, M T::*member) {
    auto f = make<M>(std::move(key), member);
    f.required = false;
    f.set_default = [member](T& t) { t.*member = M{}; };
    spec_.fields.push_back(std::move(f));
    return *this;
  }
  // A field that takes `def` when missing.
  template <class M, class D>
  RecordBuilder& opt(std::string key, M T::*member, D def) {
    auto f = make<M>(std::move(key), member);
    f.required = false;
    M value = M(std::move(def));
    f.set_default = [member, value](T& t) { t.*member = value; };
    spec_.fields.push_back(std::move(f));
    return *this;
  }
  // An optional field that reads as empty when missing and is left out on writing when empty.
  template <class M>
  RecordBuilder& skip_if_none(std::string key, std::optional<M> T::*member) {
    auto f = make<std::optional<M>>(std::move(key), member);
    f.required = false;
    f.set_default = [member](T& t) { (t.*member).reset(); };
    f.omit = [member](const T& t) { return !(t.*member).has_value(); };
    spec_.fields.push_back(std::move(f));
    return *this;
  }
  // A field with its own reading and writing (for values read by special rules).
  RecordBuilder& custom(std::string key, std::function<Status(const Ctx&, const Node&, T&)> read,
                        std::function<void(std::string&, const T&)> write,
                        std::function<void(T&)> set_default = {}) {
    typename RecordSpec<T>::Field f;
    f.key = std::move(key);
    f.read = std::move(read);
    f.write = std::move(write);
    f.required = !set_default;
    f.set_default = std::move(set_default);
    spec_.fields.push_back(std::move(f));
    return *this;
  }
  // The fields of a nested record written into this object, as if they were its own.
  template <class M>
  RecordBuilder& flatten(M T::*member, const RecordSpec<M>& inner) {
    for (const auto& f : inner.fields) {
      typename RecordSpec<T>::Field g;
      g.key = f.key;
      g.required = f.required;
      g.array_required = f.array_required;
      auto rd = f.read;
      auto wr = f.write;
      g.read = [member, rd](const Ctx& ctx, const Node& n, T& t) { return rd(ctx, n, t.*member); };
      g.write = [member, wr](std::string& out, const T& t) { wr(out, t.*member); };
      if (f.omit) {
        auto om = f.omit;
        g.omit = [member, om](const T& t) { return om(t.*member); };
      }
      if (f.set_default) {
        auto def = f.set_default;
        g.set_default = [member, def](T& t) { def(t.*member); };
      }
      spec_.fields.push_back(std::move(g));
    }
    return *this;
  }
  // Keys that name no field are refused instead of skipped.
  RecordBuilder& deny_unknown() {
    spec_.deny_unknown = true;
    return *this;
  }
  RecordSpec<T> build() { return std::move(spec_); }

 private:
  template <class M>
  static typename RecordSpec<T>::Field make(std::string key, M T::*member) {
    typename RecordSpec<T>::Field f;
    f.key = std::move(key);
    f.read = [member](const Ctx& ctx, const Node& n, T& t) { return Codec<M>::read(ctx, n, t.*member); };
    f.write = [member](std::string& out, const T& t) { Codec<M>::write(out, t.*member); };
    return f;
  }
  RecordSpec<T> spec_;
};

template <class T>
RecordBuilder<T> record(std::string name) {
  return RecordBuilder<T>(std::move(name));
}

// ---------------------------------------------------------------------------------------------
// Entry points.

// Reads a T from text holding one JSON value (white space around it allowed).
template <class T>
Result<T> read(std::string_view text) {
  VX_TRY_ASSIGN(Node root, parse_node(text));
  Ctx ctx(text);
  T v{};
  VX_TRY(Codec<T>::read(ctx, root, v));
  VX_TRY(check_trailing(ctx, root.end));
  return v;
}

// Reads a T from an already parsed node (positions refer to `text`).
template <class T>
Result<T> read_node(const Ctx& ctx, const Node& node) {
  T v{};
  VX_TRY(Codec<T>::read(ctx, node, v));
  return v;
}

// Compact JSON, keys in declaration order.
template <class T>
std::string write(const T& v) {
  std::string out;
  Codec<T>::write(out, v);
  return out;
}
template <class T>
std::string write_pretty(const T& v) {
  return pretty(write(v));
}
template <class T>
std::string write_sorted(const T& v) {
  return sort_keys(write(v));
}

}  // namespace tessaro_lib::support::json
