/*
 * Turns JSON text into a tree of nodes that know their byte offsets, words errors with line and
 * column, and writes values back as text. parse_node() runs nlohmann's event parser over a
 * CountingIter that marks how far it has read; Sax passes the events to a TreeBuilder, which
 * places each node from that mark and its own last_end_. After the parse, flags set by the builder
 * are looked at before the library's message is translated. Text after the first value is not an
 * error in parse_node(); check_trailing() looks for it.
 */
#include "support/json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "support/text.h"

namespace tessaro_lib::support::json {

namespace {

// 128 nested containers are accepted; the 129th makes open() stop the parse.
constexpr int kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct LineCol {
  std::size_t line;
  std::size_t column;
};

// Line is 1-based; the column counts the bytes of the line before `index`.
LineCol position_of(std::string_view text, std::size_t index) {
  if (index > text.size()) index = text.size();
  LineCol p{1, 0};
  for (std::size_t k = 0; k < index; ++k) {
    if (text[k] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Iterator over the text that remembers how far the parser has read.
class CountingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIter() = default;
  // The end iterator gets a null mark, so only the iterator that reads moves it.
  CountingIter(const char* base, std::size_t pos, std::size_t* high) : base_(base), pos_(pos), high_(high) {}
  reference operator*() const {
    // The mark is one past the furthest byte looked at. After a string, a literal or a bracket
    // that is the token's end. After a number it can be one byte further, because the parser has
    // to see the byte that ends the number, so numbers use number_end() instead.
    if (high_ && pos_ + 1 > *high_) *high_ = pos_ + 1;
    return base_[pos_];
  }
  CountingIter& operator++() {
    ++pos_;
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter t = *this;
    ++pos_;
    return t;
  }
  bool operator==(const CountingIter& o) const { return pos_ == o.pos_; }
  bool operator!=(const CountingIter& o) const { return pos_ != o.pos_; }

 private:
  const char* base_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t* high_ = nullptr;
};

// Builds the positioned tree from parser events.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, std::size_t* high) : text_(text), high_(high) {}

  bool null() {
    Node& n = scalar(Node::Kind::Null);
    n.end = *high_;
    return true;
  }
  bool boolean(bool v) {
    Node& n = scalar(Node::Kind::Bool);
    n.b = v;
    n.end = *high_;
    return true;
  }
  // The parser sends numbers without a minus sign to number_unsigned(), so a zero arriving here
  // was written with one.
  bool number_integer(std::int64_t v) {
    Node& n = scalar(Node::Kind::Int);
    if (v == 0) {  // "-0" reads as a floating value, as the record reader expects
      n.kind = Node::Kind::Float;
      n.f = -0.0;
    } else {
      n.i = v;
    }
    n.end = number_end(n.begin);
    return true;
  }
  bool number_unsigned(std::uint64_t v) {
    Node& n = scalar(Node::Kind::Uint);
    n.u = v;
    n.end = number_end(n.begin);
    return true;
  }
  bool number_float(double v, const std::string&) {
    Node& n = scalar(Node::Kind::Float);
    n.f = v;
    n.end = number_end(n.begin);
    if (!std::isfinite(v)) {  // 1e400 and the like: no record field can hold it
      out_of_range = true;
      out_of_range_offset = n.end;
      return false;
    }
    return true;
  }
  bool string(std::string& v) {
    Node& n = scalar(Node::Kind::String);
    n.s = std::move(v);
    n.end = *high_;
    return true;
  }
  // JSON text has no binary values; the event belongs to the library's other formats.
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(std::string& k) {
    Node* obj = stack_.back();
    // keys, key_ends and items run in parallel: a key and its value share one index. Repeated keys
    // are all kept, so that a reader can report them through duplicate_field().
    obj->keys.push_back(std::move(k));
    obj->key_ends.push_back(*high_);
    last_end_ = *high_;
    // Stays set until place() puts the value, so expecting_key() can tell a missing value from a
    // missing key.
    in_key_ = true;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::json::exception& ex) {
    error_offset_ = position;
    last_token_ = last_token;
    what_ = ex.what();
    return false;
  }

  Node root;
  bool depth_exceeded = false;
  bool out_of_range = false;
  bool leading_zero = false;
  std::size_t leading_zero_offset = 0;
  std::size_t out_of_range_offset = 0;
  std::size_t depth_offset = 0;
  std::size_t error_offset_ = 0;
  std::string last_token_;
  std::string what_;
  bool has_root = false;

  // What the parser was inside when it stopped: 'o' object, 'a' array, 0 top level.
  char context() const {
    if (stack_.empty()) return 0;
    return stack_.back()->kind == Node::Kind::Object ? 'o' : 'a';
  }
  bool expecting_key() const {
    if (stack_.empty()) return false;
    const Node* o = stack_.back();
    return o->kind == Node::Kind::Object && !in_key_;
  }
  std::size_t last_end() const { return last_end_; }

 private:
  // Finds where the value about to be placed begins. last_end_ is just past the previous token,
  // and only white space, a comma or a colon can lie between. In {"a": 7} it is 4 after the key,
  // and skipping the colon and the blank gives 6.
  std::size_t value_begin() const {
    std::size_t p = last_end_;
    while (p < text_.size() && (is_ws(text_[p]) || text_[p] == ',' || text_[p] == ':')) ++p;
    return p;
  }
  // Finds the end of a number by scanning the source again. The parser has already accepted the
  // number, so a loose set of characters is enough; a sign counts only right after the exponent
  // letter, as in 1e-5.
  std::size_t number_end(std::size_t begin) {
    std::size_t z = begin;
    if (z < text_.size() && text_[z] == '-') ++z;
    // In [01] this remembers offset 2, the digit after the zero. Only the first such place in the
    // text is kept.
    if (z + 1 < text_.size() && text_[z] == '0' && text_[z + 1] >= '0' && text_[z + 1] <= '9' && !leading_zero) {
      // The parser stops the number after the zero; a record reader refuses it outright.
      leading_zero = true;
      leading_zero_offset = z + 1;
    }
    std::size_t p = begin;
    if (p < text_.size() && text_[p] == '-') ++p;
    while (p < text_.size()) {
      char c = text_[p];
      if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E') {
        ++p;
      } else if ((c == '+' || c == '-') && (text_[p - 1] == 'e' || text_[p - 1] == 'E')) {
        ++p;
      } else {
        break;
      }
    }
    return p;
  }
  Node& place(Node::Kind kind) {
    Node* slot;
    if (stack_.empty()) {
      slot = &root;
      has_root = true;
    } else {
      Node* parent = stack_.back();
      // Adding an item may move its siblings in memory. The pointers on the stack stay valid
      // because a container gets new items only while it is the innermost open one, so none of its
      // children is on the stack then.
      parent->items.emplace_back();
      slot = &parent->items.back();
    }
    in_key_ = false;
    slot->kind = kind;
    slot->begin = value_begin();
    return *slot;
  }
  Node& scalar(Node::Kind kind) { return place(kind); }
  bool open(Node::Kind kind) {
    // Must come before last_end_ changes: place() finds the opening bracket from the old value,
    // and only then does last_end_ move past the bracket.
    Node& n = place(kind);
    if (static_cast<int>(stack_.size()) + 1 > kMaxDepth) {
      depth_exceeded = true;
      depth_offset = n.begin;
      return false;
    }
    stack_.push_back(&n);
    last_end_ = *high_;
    return true;
  }
  bool close() {
    Node* n = stack_.back();
    stack_.pop_back();
    // The closing bracket is the last byte read at this point, so the mark is the container's end.
    n->end = *high_;
    last_end_ = n->end;
    return true;
  }

  std::string_view text_;
  std::size_t* high_;
  std::vector<Node*> stack_;
  std::size_t last_end_ = 0;
  bool in_key_ = false;

  friend class Sax;
};

// Wraps the builder so every scalar updates the read position it leaves behind.
class Sax {
 public:
  explicit Sax(TreeBuilder& b) : b_(b) {}
  bool null() { return fin(b_.null()); }
  bool boolean(bool v) { return fin(b_.boolean(v)); }
  bool number_integer(std::int64_t v) { return fin(b_.number_integer(v)); }
  bool number_unsigned(std::uint64_t v) { return fin(b_.number_unsigned(v)); }
  bool number_float(double v, const std::string& s) { return fin(b_.number_float(v, s)); }
  bool string(std::string& v) { return fin(b_.string(v)); }
  bool binary(nlohmann::json::binary_t& v) { return b_.binary(v); }
  bool start_object(std::size_t n) { return b_.start_object(n); }
  bool key(std::string& k) { return b_.key(k); }
  bool end_object() { return b_.end_object(); }
  bool start_array(std::size_t n) { return b_.start_array(n); }
  bool end_array() { return b_.end_array(); }
  bool parse_error(std::size_t p, const std::string& t, const nlohmann::json::exception& e) {
    return b_.parse_error(p, t, e);
  }

 private:
  // Containers set last_end_ themselves. A scalar has just been placed when this runs, so it is
  // the newest item of the innermost open container, or the root when none is open.
  bool fin(bool ok) {
    const Node* n = last_scalar();
    if (n) b_.last_end_ = n->end;
    return ok;
  }
  const Node* last_scalar() const {
    if (b_.stack_.empty()) return b_.has_root ? &b_.root : nullptr;
    const Node* p = b_.stack_.back();
    return p->items.empty() ? nullptr : &p->items.back();
  }
  TreeBuilder& b_;
};

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// The reader's texts for a syntax error, from what the parser saw.
std::string syntax_message(const TreeBuilder& b, std::string_view text, std::size_t offset) {
  // The kind of error is read mostly from the library's wording, so a change in its messages can
  // change the text given here. The order matters: errors inside a string or number come first,
  // then the end of the text, then the structure.
  const std::string& w = b.what_;
  const std::string& tok = b.last_token_;
  // The library counts the end of input as one more read, so its offset can be one past the size.
  const bool at_eof = offset > text.size() || (offset == text.size() && contains(w, "end of input"));
  if (contains(w, "number overflow")) return "number out of range";
  if (contains(w, "control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (contains(w, "surrogate")) return "lone leading surrogate in hex escape";
  if (contains(w, "ill-formed UTF-8")) return "invalid unicode code point";
  if (contains(w, "forbidden character after backslash") || contains(w, "'\\u' must be followed")) {
    return "invalid escape";
  }
  if (contains(w, "missing closing quote") || (!tok.empty() && tok[0] == '"' && at_eof)) {
    return "EOF while parsing a string";
  }
  if (at_eof) {
    switch (b.context()) {
      case 'o': return "EOF while parsing an object";
      case 'a': return "EOF while parsing a list";
      default: return "EOF while parsing a value";
    }
  }
  // For [1,] the parser stops at offset 4, having read the bracket; going back over white space
  // from there finds the comma.
  if (offset >= 1 && offset <= text.size() && (text[offset - 1] == ']' || text[offset - 1] == '}')) {
    std::size_t q = offset - 1;
    while (q > 0 && is_ws(text[q - 1])) --q;
    if (q > 0 && text[q - 1] == ',') return "trailing comma";
  }
  if (contains(w, "invalid number") || contains(w, "invalid literal; last read: '-")) return "invalid number";
  if (contains(w, "invalid literal")) return "expected ident";
  if (contains(w, "; expected ':'") || contains(w, "name separator")) return "expected `:`";
  if (b.context() == 'o') {
    // last_end() stands after the opening bracket or after the last member's value. A comma there
    // means the key after it is at fault. Without one, the library's wording tells a missing
    // comma, as in {"a":1 "b":2}, from a bad first key, as in {1:2}.
    if (b.expecting_key()) {
      // after "{" or ","
      std::size_t p = b.last_end();
      while (p < text.size() && is_ws(text[p])) ++p;
      if (p < text.size() && text[p] == ',') {
        std::size_t q = p + 1;
        while (q < text.size() && is_ws(text[q])) ++q;
        if (q < text.size() && text[q] == '}') return "trailing comma";
        return "key must be a string";
      }
      if (contains(w, "; expected '}'")) return "expected `,` or `}`";
      return "key must be a string";
    }
    if (contains(w, "; expected '}'")) return "expected `,` or `}`";
  }
  if (b.context() == 'a') {
    if (contains(w, "; expected ']'")) return "expected `,` or `]`";
  }
  if (contains(w, "end of input") && b.context() == 0 && b.has_root) return "trailing characters";
  return "expected value";
}

// Lays out shortest round-trip digits the way the system writes numbers: plain decimals within
// a window, otherwise "1e30" / "1.234e-7".
template <class F>
std::string pretty_float(F v, int max_int_digits, int min_neg_exp) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars() does not accept a leading plus sign, so it is stepped over; a minus sign is read
  // as part of the number.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  const int k = kk - length;
  // With format_f64()'s limits of 16 and -5: 1234 has kk 4 and k 0 and gives 1234.0; 12.5 has the
  // digits 125 and kk 2, so the point goes after the 12; 0.001 has the digit 1 and kk -2, so two
  // zeros follow the point; 1e16 has kk 17 and stays 1e16.
  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_neg_exp && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

Error Ctx::at(std::string msg, std::size_t offset) const {
  if (!positions_) return Error(std::move(msg));
  // Scans the text from its start on each call, a cost paid only when an error is built.
  LineCol p = position_of(text_, offset);
  return Error(msg + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column));
}

// For a byte the reader has only looked at: counting it as well makes its column 1-based. The x in
// "{} x" is at offset 3 and is reported at column 4. At the end of the text the offset stays at
// the size.
Error Ctx::peek_at(std::string msg, std::size_t offset) const {
  return at(std::move(msg), offset + 1 > text_.size() ? text_.size() : offset + 1);
}

Result<Node> parse_node(std::string_view text) {
  // The parser would skip a byte-order mark silently; it is not white space in a record.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return Ctx(text).at("expected value", 1);
  std::size_t high = 0;
  TreeBuilder builder(text, &high);
  Sax sax(builder);
  CountingIter first(text.data(), 0, &high);
  CountingIter last(text.data(), text.size(), nullptr);
  // The last argument turns off the strict end check, so the parser stops after the first value.
  bool ok = nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, false);
  Ctx ctx(text);
  // The flags are checked before ok because they describe the case better than the parser does. It
  // reads 01 as a complete 0 and reports success, and in [01] it would complain about a missing
  // separator.
  if (builder.depth_exceeded) return ctx.peek_at("recursion limit exceeded", builder.depth_offset);
  if (builder.out_of_range) return ctx.at("number out of range", builder.out_of_range_offset);
  if (builder.leading_zero) return ctx.peek_at("invalid number", builder.leading_zero_offset);
  if (!ok) {
    // The parser reports how many bytes it had read; the error stands at the last of them.
    std::size_t off = builder.error_offset_;
    std::string msg = syntax_message(builder, text, off);
    // The library raises no number event for a value such as 1e400, so last_end() still stands
    // before it and its end has to be found by scanning.
    if (msg == "number out of range") {
      // At the end of the number.
      std::size_t p = builder.last_end();
      while (p < text.size() && (is_ws(text[p]) || text[p] == ',' || text[p] == ':' || text[p] == '[')) ++p;
      while (p < text.size() && (std::isdigit(static_cast<unsigned char>(text[p])) || text[p] == '-' ||
                                 text[p] == '+' || text[p] == '.' || text[p] == 'e' || text[p] == 'E'))
        ++p;
      return ctx.at(std::move(msg), p);
    }
    if (msg == "expected `:`" || msg == "expected `,` or `}`" || msg == "expected `,` or `]`" ||
        msg == "key must be a string" || msg == "trailing comma") {
      // Structural errors stand at the first byte of the offending token.
      std::size_t p = builder.last_end();
      while (p < text.size() && is_ws(text[p])) ++p;
      // In [1,] last_end() is 2, the comma. Stepping over it gives 3, the bracket, which is
      // reported at column 4.
      if ((msg == "key must be a string" || msg == "trailing comma") && p < text.size() && text[p] == ',') {
        ++p;
        while (p < text.size() && is_ws(text[p])) ++p;
      }
      return ctx.peek_at(std::move(msg), p);
    }
    return ctx.at(std::move(msg), off);
  }
  return std::move(builder.root);
}

Status check_trailing(const Ctx& ctx, std::size_t end) {
  std::string_view t = ctx.text();
  // end is where the root value ended. White space may follow it; the first other byte is the
  // error.
  for (std::size_t p = end; p < t.size(); ++p) {
    if (!is_ws(t[p])) return ctx.peek_at("trailing characters", p);
  }
  return {};
}

std::string describe_found(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return std::string("boolean `") + (n.b ? "true" : "false") + "`";
    case Node::Kind::Uint: return "integer `" + std::to_string(n.u) + "`";
    case Node::Kind::Int: return "integer `" + std::to_string(n.i) + "`";
    case Node::Kind::Float: return "floating point `" + format_f64(n.f) + "`";
    case Node::Kind::String: return "string " + text::debug_quote(n.s);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

std::string one_of(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  // One name stands alone, two are joined by "or", and longer lists follow "one of".
  if (names.size() == 1) return "`" + names[0] + "`";
  if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
  std::string s = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) s += ", ";
    s += "`" + names[k] + "`";
  }
  return s;
}

// Scalars report after themselves; arrays and objects at their opening bracket.
static std::size_t found_offset(const Node& n) {
  return (n.kind == Node::Kind::Array || n.kind == Node::Kind::Object) ? n.begin : n.end;
}

Error invalid_type(const Ctx& ctx, const Node& n, std::string_view expected) {
  return ctx.at("invalid type: " + describe_found(n) + ", expected " + std::string(expected), found_offset(n));
}

Error invalid_value(const Ctx& ctx, const Node& n, std::string_view found, std::string_view expected) {
  return ctx.at("invalid value: " + std::string(found) + ", expected " + std::string(expected), found_offset(n));
}

Error invalid_length(const Ctx& ctx, const Node& n, std::size_t len, std::string_view expected) {
  return ctx.at("invalid length " + std::to_string(len) + ", expected " + std::string(expected), n.end);
}

Error too_many_elements(const Ctx& ctx, const Node& extra) { return ctx.peek_at("trailing characters", extra.begin); }

Error unknown_variant(const Ctx& ctx, const Node& n, const std::vector<std::string>& names) {
  // n has to be a string node, since its text is the name that matched nothing.
  std::string msg = "unknown variant `" + n.s + "`, ";
  msg += names.empty() ? "there are no variants" : "expected " + one_of(names);
  return ctx.at(std::move(msg), n.end);
}

Error missing_field(const Ctx& ctx, const Node& n, std::string_view key) {
  // Placed past the closing bracket, because only there is it certain that the key does not come.
  return ctx.at("missing field `" + std::string(key) + "`", n.end);
}

Error duplicate_field(const Ctx& ctx, const Node& n, std::size_t key_index) {
  // Placed just past the key's closing quote, which is what key_ends is kept for.
  return ctx.at("duplicate field `" + n.keys[key_index] + "`", n.key_ends[key_index]);
}

Error unknown_field(const Ctx& ctx, const Node& n, std::size_t key_index, const std::vector<std::string>& keys) {
  std::string msg = "unknown field `" + n.keys[key_index] + "`, ";
  msg += keys.empty() ? "there are no fields" : "expected " + one_of(keys);
  return ctx.at(std::move(msg), n.key_ends[key_index]);
}

Status Codec<RawValue>::read(const Ctx& ctx, const Node& n, RawValue& out) {
  // Compact form of the value; numbers keep their source spelling when there is a source.
  const bool from_text = ctx.has_positions();
  std::string s;
  std::function<void(const Node&)> emit = [&](const Node& x) {
    switch (x.kind) {
      case Node::Kind::Null: s += "null"; break;
      case Node::Kind::Bool: s += x.b ? "true" : "false"; break;
      case Node::Kind::Uint: s += std::to_string(x.u); break;
      case Node::Kind::Int: s += std::to_string(x.i); break;
      case Node::Kind::Float:
        // Copied from the source, 1.50 stays 1.50 and -0 stays -0, where write_f64() would give
        // 1.5 and -0.0.
        if (from_text && x.end <= ctx.text().size() && x.begin < x.end) {
          s += ctx.text().substr(x.begin, x.end - x.begin);
        } else {
          write_f64(s, x.f);
        }
        break;
      case Node::Kind::String: write_string(s, x.s); break;
      case Node::Kind::Array:
        s += '[';
        for (std::size_t k = 0; k < x.items.size(); ++k) {
          if (k) s += ',';
          emit(x.items[k]);
        }
        s += ']';
        break;
      case Node::Kind::Object:
        s += '{';
        for (std::size_t k = 0; k < x.items.size(); ++k) {
          if (k) s += ',';
          write_string(s, x.keys[k]);
          s += ':';
          emit(x.items[k]);
        }
        s += '}';
        break;
    }
  };
  emit(n);
  out.text = std::move(s);
  return {};
}

void write_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // What needs no escape goes in a run at a time: a byte at a time took most of the time of
  // writing a page of file records.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass unescaped, so UTF-8 text is written as it stands.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // plain is the start of the bytes not yet written. They have to go out before the escape, and
    // the next run begins after this byte.
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  // Writes the run after the last escape, or the whole string when nothing needed one.
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

// Expects compact JSON with balanced brackets: white space outside strings is copied as it is, and
// brackets alone move the depth. In {"a":[1,2]} the numbers land on lines of their own, indented
// by 4 spaces, while an empty container stays on one line.
std::string pretty(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') {
      // Strings are copied whole, so brackets, commas and colons inside them are not laid out. A
      // backslash takes the next byte with it, so an escaped quote does not end the string.
      std::size_t j = i + 1;
      while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
      out.append(in.substr(i, j - i + 1));
      i = j;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += c;
          out += in[++i];
          break;
        }
        out += c;
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        // Lowered before the line break, so the closing bracket lines up with the line that opened
        // it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
  return out;
}

std::string sort_keys(std::string_view compact) {
  auto root = parse_node(compact);
  // Text that does not parse comes back unchanged, with no sign of the error.
  if (!root.ok()) return std::string(compact);
  std::string out;
  std::function<void(const Node&)> emit = [&](const Node& x) {
    switch (x.kind) {
      case Node::Kind::Array:
        out += '[';
        for (std::size_t k = 0; k < x.items.size(); ++k) {
          if (k) out += ',';
          emit(x.items[k]);
        }
        out += ']';
        break;
      case Node::Kind::Object: {
        // Sorts indices, not nodes, because keys and items have to move together. Keys compare by
        // their bytes, so "B" comes before "a", and the stable sort keeps repeated keys in their
        // original order.
        std::vector<std::size_t> order(x.keys.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x.keys[a] < x.keys[b]; });
        out += '{';
        for (std::size_t k = 0; k < order.size(); ++k) {
          if (k) out += ',';
          write_string(out, x.keys[order[k]]);
          out += ':';
          emit(x.items[order[k]]);
        }
        out += '}';
        break;
      }
      case Node::Kind::String: write_string(out, x.s); break;
      // Numbers, booleans and null are copied from the source, so 1e5 is not rewritten as
      // 100000.0.
      default: out += compact.substr(x.begin, x.end - x.begin);
    }
  };
  emit(*root);
  return out;
}

// A float stays in plain decimals from 0.000001 up to 13 integer digits: 1e12 is written out, 1e13
// and 1e-7 are not.
std::string format_f32(float v) { return pretty_float(v, 13, -6); }
// A double stays plain from 0.00001 up to 16 integer digits: 1e15 is written out, 1e-6 is not.
std::string format_f64(double v) { return pretty_float(v, 16, -5); }
void write_f32(std::string& out, float v) { out += format_f32(v); }
void write_f64(std::string& out, double v) { out += format_f64(v); }

}  // namespace tessaro_lib::support::json
