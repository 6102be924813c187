#include "auth/envelope.h"

#include <vector>

#include <fmt/format.h>

namespace tessaro_lib::auth {

namespace {

constexpr std::size_t kMaxReadDepth = 127;  // the envelope counts as the first level
constexpr std::size_t kRecordDepth = 16;    // deeper than any record the service sends

support::Error bad(std::string_view why) { return support::err(std::string(why)); }

// A forward scanner over one JSON text.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool at_end() const { return i >= s.size(); }
  char peek() const { return i < s.size() ? s[i] : '\0'; }
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++i;
    return true;
  }
  bool literal(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(std::uint32_t& v) {
    if (i + 4 > s.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  // A string (the scanner at its opening quote); decoded into `out` when given. Raw bytes must
  // be valid UTF-8.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i;
        if (at_end()) return false;
        const char e = s[i++];
        std::uint32_t cp = 0;
        switch (e) {
          case '"': cp = '"'; break;
          case '\\': cp = '\\'; break;
          case '/': cp = '/'; break;
          case 'b': cp = '\b'; break;
          case 'f': cp = '\f'; break;
          case 'n': cp = '\n'; break;
          case 'r': cp = '\r'; break;
          case 't': cp = '\t'; break;
          case 'u': {
            if (!hex4(cp)) return false;
            if (cp >= 0xD800 && cp < 0xDC00) {
              std::uint32_t lo = 0;
              if (!literal("\\u") || !hex4(lo) || lo < 0xDC00 || lo >= 0xE000) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              return false;
            }
            break;
          }
          default: return false;
        }
        if (out) put_utf8(*out, cp);
        continue;
      }
      std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (len == 0 || i + len > s.size()) return false;
      std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp < 0xE000))
        return false;
      if (out) out->append(s.data() + i, len);
      i += len;
    }
  }
  bool digits() {
    const auto b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > b;
  }
  bool number() {
    eat('-');
    if (peek() == '0') ++i;
    else if (!digits()) return false;
    if (peek() == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i;
      if (peek() == '+' || peek() == '-') ++i;
      if (!digits()) return false;
    }
    return true;
  }
  bool scalar() {
    const char c = peek();
    if (c == '"') return string(nullptr);
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return false;
  }
  bool key() {
    ws();
    if (!string(nullptr)) return false;
    ws();
    return eat(':');
  }
  // One well-formed value of any depth, without recursion; `depth` is its deepest nesting.
  bool skip_value(std::size_t& depth) {
    std::vector<char> open;
    depth = 0;
    for (;;) {
      ws();
      const char c = peek();
      bool closed_now = false;
      if (c == '{' || c == '[') {
        ++i;
        open.push_back(c);
        depth = std::max(depth, open.size());
        ws();
        if (eat(c == '{' ? '}' : ']')) {
          open.pop_back();
          closed_now = true;
        } else if (c == '{' && !key()) {
          return false;
        }
        if (!closed_now) continue;
      } else if (!scalar()) {
        return false;
      }
      // After a value: a separator, a closing bracket, or the end of the outermost value.
      for (;;) {
        if (open.empty()) return true;
        ws();
        if (eat(',')) {
          if (open.back() == '{' && !key()) return false;
          break;
        }
        if (eat(open.back() == '{' ? '}' : ']')) {
          open.pop_back();
          continue;
        }
        return false;
      }
    }
  }
};

// The value's text with every container nested deeper than `limit` replaced by 0: a record's
// reader never meets more depth than it could use (the text is already known to be well-formed).
std::string cut_deep(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(text.size());
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const auto start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      out.append(text.substr(start, i - start + 1));
      continue;
    }
    if (c == '{' || c == '[') {
      if (depth == limit) {
        // Skip this whole container.
        std::size_t inner = 0;
        for (; i < text.size(); ++i) {
          const char d = text[i];
          if (d == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
          } else if (d == '{' || d == '[') {
            ++inner;
          } else if ((d == '}' || d == ']') && --inner == 0) {
            break;
          }
        }
        out += '0';
        continue;
      }
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
    out += c;
  }
  return out;
}

struct Reader {
  Scanner sc;
  Payload payload;
  const std::function<support::Status(std::string_view)>& read_data;
  bool code_only;

  // The members of an object (the scanner just past its '{'): `on_member` reads each value;
  // unnamed members are its to skip.
  support::Status members(const std::function<support::Status(const std::string&)>& on_member) {
    sc.ws();
    if (sc.eat('}')) return {};
    for (;;) {
      sc.ws();
      std::string name;
      if (!sc.string(&name)) return bad("bad member name");
      sc.ws();
      if (!sc.eat(':')) return bad("expected ':'");
      VX_TRY(on_member(name));
      sc.ws();
      if (sc.eat(',')) continue;
      if (sc.eat('}')) return {};
      return bad("expected ',' or '}'");
    }
  }

  support::Status skip() {
    std::size_t depth = 0;
    if (!sc.skip_value(depth)) return bad("malformed member");
    return {};
  }

  support::Status read_ok(std::optional<bool>& ok) {
    sc.ws();
    if (sc.literal("true")) ok = true;
    else if (sc.literal("false")) ok = false;
    else return bad("`ok` is not a boolean");
    return {};
  }

  support::Status read_data_member(ApiResponse& r) {
    sc.ws();
    if (sc.literal("null")) return {};
    const auto begin = sc.i;
    std::size_t depth = 0;
    if (!sc.skip_value(depth)) return bad("`data` is not well-formed");
    const std::string_view text = sc.s.substr(begin, sc.i - begin);
    std::string held;
    if (payload == Payload::Value) {
      if (depth + 1 > kMaxReadDepth) return bad("`data` nests too deep");
      held = std::string(text);
    } else {
      held = cut_deep(text, kRecordDepth);
    }
    if (read_data) VX_TRY(read_data(held));
    r.data = std::move(held);
    return {};
  }

  support::Status read_text(std::string& out) {
    sc.ws();
    if (sc.peek() != '"' || !sc.string(&out)) return bad("error member is not a string");
    return {};
  }

  support::Status read_error(ApiResponse& r) {
    sc.ws();
    if (sc.literal("null")) return {};
    ApiError e;
    if (sc.eat('[')) {
      VX_TRY(read_text(e.code));
      if (!code_only) {
        sc.ws();
        if (!sc.eat(',')) return bad("error array too short");
        std::string m;
        VX_TRY(read_text(m));
        e.message = std::move(m);
      }
      sc.ws();
      if (!sc.eat(']')) return bad("error array has the wrong length");
      r.error = std::move(e);
      return {};
    }
    if (!sc.eat('{')) return bad("`error` is not an object");
    bool have_code = false;
    VX_TRY(members([&](const std::string& name) -> support::Status {
      if (name == "code") {
        if (have_code) return bad("duplicate `code`");
        have_code = true;
        return read_text(e.code);
      }
      if (name == "message" && !code_only) {
        if (e.message) return bad("duplicate `message`");
        std::string m;
        VX_TRY(read_text(m));
        e.message = std::move(m);
        return {};
      }
      return skip();
    }));
    if (!have_code || (!code_only && !e.message)) return bad("error lacks `code` or `message`");
    r.error = std::move(e);
    return {};
  }

  support::Result<ApiResponse> read() {
    ApiResponse r;
    std::optional<bool> ok;
    sc.ws();
    if (sc.at_end()) return bad("empty body");
    if (sc.eat('[')) {
      VX_TRY(read_ok(ok));
      sc.ws();
      if (!sc.eat(',')) return bad("envelope array too short");
      VX_TRY(read_data_member(r));
      sc.ws();
      if (!sc.eat(',')) return bad("envelope array too short");
      VX_TRY(read_error(r));
      sc.ws();
      if (!sc.eat(']')) return bad("envelope array too long");
    } else if (sc.eat('{')) {
      bool seen_data = false, seen_error = false;
      VX_TRY(members([&](const std::string& name) -> support::Status {
        if (name == "ok") {
          if (ok) return bad("duplicate `ok`");
          return read_ok(ok);
        }
        if (name == "data") {
          if (seen_data) return bad("duplicate `data`");
          seen_data = true;
          return read_data_member(r);
        }
        if (name == "error") {
          if (seen_error) return bad("duplicate `error`");
          seen_error = true;
          return read_error(r);
        }
        return skip();
      }));
      if (!ok) return bad("missing `ok`");
    } else {
      return bad("envelope is not an object or an array");
    }
    sc.ws();
    if (!sc.at_end()) return bad("trailing characters");
    r.ok = *ok;
    return r;
  }
};

}  // namespace

support::Result<ApiResponse> read_api_response(std::string_view body, Payload payload,
                                               const std::function<support::Status(std::string_view)>& read_data,
                                               bool code_only_error) {
  Reader reader{Scanner{body}, payload, read_data, code_only_error};
  return reader.read();
}

support::Result<std::string> parse_api_response(int status, std::string_view body, Payload payload,
                                                const std::function<support::Status(std::string_view)>& read_data) {
  auto r = read_api_response(body, payload, read_data);
  if (!r) {
    if (status >= 200 && status <= 299) return support::err("INVALID_RESPONSE|invalid response envelope");
    return support::err(fmt::format("HTTP_{}|request failed", status));
  }
  if (r->ok) {
    if (!r->data) return support::err("EMPTY_RESPONSE");
    return std::move(*r->data);
  }
  if (r->error) return support::err(r->error->code + "|" + r->error->message.value_or(""));
  return support::err(fmt::format("HTTP_{}|request failed", status));
}

}  // namespace tessaro_lib::auth
