// Replaces sensitive parts of texts and JSON values by markers that hold an HMAC of what was
// removed. The key from load_or_create_redaction_key is passed into each call; the state kept here
// is the set of patterns, compiled on first use. redact_text cleans its input to valid UTF-8 and
// then runs the patterns one after another, each on the output of the one before, so their order
// matters. redact_json_value walks a document and lets member names choose between a path
// descriptor, a marker and redact_text. The code unit width has to be defined before pcre2.h is
// included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "diagnostics/redaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pcre2.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaro_lib::diagnostics {
namespace fs = std::filesystem;
namespace {

RedactionKey random_key() {
  RedactionKey k{};
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();  // no entropy: nothing sound to do
  return k;
}

// Gives -1 for a character that is no hex digit, which read_key_file uses to refuse the file.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Unicode white space trimmed from both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view s) {
  // `b` and `e` move only past whole white-space characters, so the result still starts and ends
  // on a character boundary; a text of nothing but white space gives an empty view.
  int32_t b = 0, e = static_cast<int32_t>(s.size());
  while (b < e) {
    int32_t i = b;
    UChar32 c;
    U8_NEXT(s.data(), i, e, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    b = i;
  }
  while (e > b) {
    int32_t i = e;
    UChar32 c;
    U8_PREV(s.data(), b, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    e = i;
  }
  return s.substr(static_cast<size_t>(b), static_cast<size_t>(e - b));
}

// None when the file cannot be opened, is not valid UTF-8, or does not hold exactly 64 hex digits
// once trimmed. A line break after the digits is therefore accepted, while a partly written key is
// not.
std::optional<RedactionKey> read_key_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!valid_utf8(text)) return std::nullopt;
  std::string_view t = trim_unicode(text);
  if (t.size() != 64) return std::nullopt;
  RedactionKey k{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(t[2 * i]), lo = hex_value(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "a7" gives 10 << 4 | 7 = 167.
    k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return k;
}

bool write_key_file(const fs::path& file, const RedactionKey& k) {
  const std::string text = hex_lower(k.data(), k.size());
  // The key is a secret: owner-only, whatever the umask.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_NOFOLLOW makes the open fail when the file name is a symbolic link. The mode given to open
  // counts only for a newly created file, hence the fchmod that follows for one that already
  // existed.
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  // A short write counts as a failure; the caller then does not use this key.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first so that the descriptor is released even when the write failed.
  return (::close(fd) == 0) && ok;
}

// One compiled pattern, held by the function-local statics below for the life of the process. With
// PCRE2_UTF and PCRE2_UCP, \s and \b follow Unicode properties and offsets fall on character
// boundaries.
struct Pattern {
  pcre2_code* code = nullptr;
  explicit Pattern(const char* src) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &err, &off,
                         nullptr);
    if (!code) std::abort();  // the patterns are fixed: a failure is a programming error
    // The result is not checked: without JIT code pcre2_match falls back to its interpreter.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  }
  int group(const char* name) const { return pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name)); }
};

// A drive letter with a slash, or two slashes with a host name, and then everything up to a
// character Windows forbids in names or the end of the line. Blanks belong to the match: in "open
// C:\a b failed: 5" it covers "C:\a b failed".
const Pattern& windows_path() {
  static const Pattern p(R"((?:[A-Za-z]:[\\/]|[\\/]{2}[^"<>:|?*\\/\s]+[\\/])[^"<>:|?*\r\n]+)");
  return p;
}
// The slash must stand at the start of the text or after a blank, bracket, quote, "=" or ":", so
// "and/or" is left alone, and a second slash right behind it rules the match out. The path then
// runs to the end of the line, since blanks may be part of it.
const Pattern& unix_path() {
  static const Pattern p(R"((?P<prefix>(?:^|[\s(=:\['\"]))(?P<path>/[^/\x00\r\n][^\x00\r\n]*))");
  return p;
}
// A blank alone is enough as separator: "search term foo bar" splits into label "search term" and
// value "foo bar". The word boundaries keep "research" from matching.
const Pattern& search_label() {
  static const Pattern p(
      R"((?i)\b(?P<label>(?:search|query)(?:[_ -]?(?:term|text|string))?)\b(?P<sep>\s*(?:=|:|\s)\s*)(?P<value>[^"\r\n]+))");
  return p;
}
// The quotes are part of the match and so of the hash; an empty pair of quotes does not match.
const Pattern& quoted_text() {
  static const Pattern p(R"("[^"]+")");
  return p;
}
// The four passes above keep addresses, credentials and secrets that follow a label; these three
// run after them.
const Pattern& email_address() {
  static const Pattern p(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,})");
  return p;
}
// Scheme and blanks are groups of their own so that they can be kept. Ordinary prose fits as well:
// in "basic setup" the second word is replaced.
const Pattern& auth_credential() {
  static const Pattern p(R"((?i)\b(?P<scheme>bearer|basic)(?P<sep>\s+)(?P<value>[A-Za-z0-9._~+/=\-]+))");
  return p;
}
// Authorization and cookie values run to the end of the line; the other secrets end at a blank
// or a separator.
const Pattern& header_secret() {
  static const Pattern p(R"((?i)(?<![A-Za-z0-9])(?P<label>authorization|cookie)(?P<sep>\s*[=:]\s*)(?P<value>[^\r\n"]+))");
  return p;
}
const Pattern& labelled_secret() {
  // The look-behind excludes letters and digits but not "_", so "db_password=x" matches at
  // "password" while "mytoken=x" does not; \b would refuse both.
  static const Pattern p(
      R"((?i)(?<![A-Za-z0-9])(?P<label>access_token|refresh_token|api_key|token|secret|password)(?P<sep>\s*[=:]\s*)(?P<value>[^\s,;&"']+))");
  return p;
}

// A member name that may stand in the clear: ASCII letters, digits, "_", "-", ".", at most 64
// bytes.
bool plain_member_name(std::string_view name) {
  if (name.size() > 64) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

// Expects a name already in lower case. It looks for parts of names, so "useremail" counts too.
bool secret_member_name(const std::string& lname) {
  for (const char* w : {"token", "secret", "password", "authorization", "cookie", "credential", "email"})
    if (lname.find(w) != std::string::npos) return true;
  return false;
}

using Groups = std::vector<std::string_view>;  // index = group number; empty when unset

// Replaces every match left to right; `make` builds the replacement from the groups.
template <class Make>
std::string replace_all(const Pattern& p, std::string_view text, Make make) {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(p.code, nullptr);
  std::string out;
  // `copied` is the end of the source already written out, `pos` the place where the next search
  // starts. For quoted text in `say "a" and "b"` the matches are 4..7 and 12..15: "say " and a
  // marker go out, then " and " and a marker, and the tail is empty.
  size_t pos = 0, copied = 0;
  bool any = false;
  while (pos <= text.size()) {
    // The text is valid UTF-8 (redact_text makes it so): checking it again on every call would make
    // a text with many matches quadratic.
    int rc = pcre2_match(p.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, PCRE2_NO_UTF_CHECK, md,
                         nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    // pcre2_match returns the highest group that was set plus one, so unset groups at the end are
    // missing from `g` and unset ones in between stay empty.
    Groups g(static_cast<size_t>(rc));
    for (int i = 0; i < rc; ++i)
      if (ov[2 * i] != PCRE2_UNSET) g[i] = text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    any = true;
    out.append(text.substr(copied, ov[0] - copied));
    out += make(g);
    copied = ov[1];
    // An empty match would be found again at the same place for ever. One whole character is
    // copied and skipped instead; stepping over the continuation bytes keeps the next start on a
    // character boundary, which PCRE2_NO_UTF_CHECK takes for granted.
    if (ov[1] == ov[0]) {
      if (ov[1] >= text.size()) break;
      size_t next = ov[1] + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      out.append(text.substr(copied, next - copied));
      copied = next;
      pos = next;
    } else {
      pos = ov[1];
    }
  }
  pcre2_match_data_free(md);
  if (!any) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// Markers contain no slash, double quote or "@". A later pass may still take one in as part of a
// longer value and hash it again, which leaves a marker in its place.
std::string path_marker(const RedactionKey& k, std::string_view s) { return "[redacted_path:" + keyed_hash(k, s) + "]"; }
std::string text_marker(const RedactionKey& k, std::string_view s) { return "[redacted_text:" + keyed_hash(k, s) + "]"; }

// Touches A to Z alone, whatever the locale, so the bytes of other UTF-8 characters stay intact.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string hex_lower(const std::uint8_t* data, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += hex[data[i] >> 4];
    s += hex[data[i] & 15];
  }
  return s;
}

// A missing or malformed file leads to a new key that overwrites it, and hashes made with an
// earlier key no longer match. When the directory or the file cannot be written, the key lasts as
// long as the caller keeps it.
RedactionKey load_or_create_redaction_key(const fs::path& dir) {
  const fs::path file = dir / "redaction.key";
  if (auto k = read_key_file(file)) return *k;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return random_key();
  RedactionKey k = random_key();
  if (write_key_file(file, k)) return k;
  // Not `k`: the failed write may have left its digits in the file.
  return random_key();
}

// SHA-256 yields 32 bytes, so `len` becomes 32 and the text after the prefix has 64 digits.
std::string keyed_hash(const RedactionKey& key, std::string_view bytes) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
       bytes.size(), out, &len);
  return "hmac-sha256:" + hex_lower(out, len);
}

std::string_view path_category_name(PathCategory c) {
  switch (c) {
    case PathCategory::ManagedPath: return "managed_path";
    case PathCategory::AppData: return "app_data";
    case PathCategory::AppLog: return "app_log";
    case PathCategory::SystemPath: return "system_path";
    case PathCategory::TempPath: return "temp_path";
    case PathCategory::UnknownPath: return "unknown_path";
  }
  return "unknown_path";
}

// Valid input is copied as it is. Otherwise each ill-formed sequence becomes one replacement
// character and the good ones keep their bytes: "a", 0xFF, "b" turns into "a", U+FFFD, "b".
std::string to_valid_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

std::string redact_text(const RedactionKey& key, std::string_view input) {
  std::string text = to_valid_utf8(input);
  // Windows paths go first: in "C:/data/x" the pattern for Unix paths would take ":" as its prefix
  // and leave the drive letter standing. The groups are views into `text`, which is assigned only
  // after the pass has returned.
  text = replace_all(windows_path(), text, [&](const Groups& g) { return path_marker(key, g[0]); });
  static const int up_prefix = unix_path().group("prefix"), up_path = unix_path().group("path");
  text = replace_all(unix_path(), text, [&](const Groups& g) {
    std::string_view prefix = static_cast<size_t>(up_prefix) < g.size() ? g[up_prefix] : std::string_view();
    return std::string(prefix) + path_marker(key, g[up_path]);
  });
  static const int sl_label = search_label().group("label"), sl_sep = search_label().group("sep"),
                   sl_value = search_label().group("value");
  // Trimming before the hash gives "query: foo" and "query: foo " the same marker; the blanks at
  // the end are dropped from the output.
  text = replace_all(search_label(), text, [&](const Groups& g) {
    return std::string(g[sl_label]) + std::string(g[sl_sep]) + text_marker(key, trim_unicode(g[sl_value]));
  });
  // A quoted path is already a marker here; the quotes and that marker are now replaced together
  // by a text marker.
  text = replace_all(quoted_text(), text, [&](const Groups& g) { return text_marker(key, g[0]); });
  text = replace_all(email_address(), text, [&](const Groups& g) { return text_marker(key, g[0]); });
  static const int ac_scheme = auth_credential().group("scheme"), ac_sep = auth_credential().group("sep"),
                   ac_value = auth_credential().group("value");
  text = replace_all(auth_credential(), text, [&](const Groups& g) {
    return std::string(g[ac_scheme]) + std::string(g[ac_sep]) + text_marker(key, g[ac_value]);
  });
  // In "Authorization: Bearer abc" the pass above has replaced "abc"; the header pass then hashes
  // "Bearer" with that marker, and "Authorization: " and one marker remain.
  for (const Pattern* p : {&header_secret(), &labelled_secret()}) {
    const int label = p->group("label"), sep = p->group("sep"), value = p->group("value");
    text = replace_all(*p, text, [&](const Groups& g) {
      return std::string(g[label]) + std::string(g[sep]) + text_marker(key, trim_unicode(g[value]));
    });
  }
  return text;
}

// "C:\Data\logs\App.LOG" gives drive "C", depth 4 and ext "log"; the hashes cover "C:",
// "C:/Data/logs" and "C:/Data/logs/App.LOG". Either kind of slash leads to the same hashes, but
// letter case and a slash at the end still change path_hash.
nlohmann::json describe_path(const RedactionKey& key, std::string_view path_in, PathCategory category) {
  std::string path = to_valid_utf8(path_in);
  std::string norm = path;
  for (auto& c : norm)
    if (c == '\\') c = '/';
  nlohmann::json drive = nullptr;
  if (norm.size() >= 2 && norm[1] == ':' && std::isalpha(static_cast<unsigned char>(norm[0])))
    drive = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(norm[0]))));

  // Extension of the last component, Windows rules: either slash separates.
  std::string trimmed = norm;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string name = trimmed.substr(trimmed.find_last_of('/') == std::string::npos ? 0 : trimmed.find_last_of('/') + 1);
  if (name.size() == 2 && name[1] == ':') name.clear();  // a bare drive has no file name
  nlohmann::json ext = nullptr;
  if (name != "." && name != "..") {
    size_t dot = name.rfind('.');
    // The last dot counts: "a.tar.gz" gives "gz". A leading dot as in ".profile" or a dot at the
    // end gives no extension.
    if (dot != std::string::npos && dot != 0 && dot + 1 < name.size()) ext = ascii_lower(name.substr(dot + 1));
  }

  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= norm.size()) {
    size_t slash = norm.find('/', start);
    if (slash == std::string::npos) slash = norm.size();
    // Empty components are left out, so "//host/share" has the two pieces "host" and "share".
    if (slash > start) pieces.push_back(norm.substr(start, slash - start));
    start = slash + 1;
  }
  std::string parent;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) parent += (i ? "/" : "") + pieces[i];

  nlohmann::json d;
  d["kind"] = "path";
  d["platform"] = "windows";
  d["drive"] = drive;
  d["category"] = std::string(path_category_name(category));
  d["depth"] = pieces.size();
  d["ext"] = ext;
  d["root_hash"] = keyed_hash(key, pieces.empty() ? std::string() : pieces[0]);
  d["parent_hash"] = keyed_hash(key, parent);
  d["path_hash"] = keyed_hash(key, norm);
  return d;
}

namespace {

// `depth` is 0 for the root. An array or object at depth kMaxJsonDepth is replaced by a fixed
// object, which bounds the recursion; strings at that depth are still redacted.
nlohmann::json redact_json_at(const RedactionKey& key, const nlohmann::json& v, size_t depth) {
  if (v.is_string()) return redact_text(key, v.get_ref<const std::string&>());
  if ((v.is_array() || v.is_object()) && depth >= kMaxJsonDepth) return {{"status", "unavailable"}, {"reason", "too_deep"}};
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(redact_json_at(key, e, depth + 1));
    return out;
  }
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string lname = ascii_lower(it.key());
      const nlohmann::json& m = it.value();
      // A name that is not plain may itself be a path or user text.
      const std::string name = plain_member_name(it.key()) ? it.key() : text_marker(key, to_valid_utf8(it.key()));
      // The order decides: "token_path" is handled as a secret, not as a path. Names are consulted
      // for string members alone; an array under "paths" is walked, and its strings go through
      // redact_text.
      if (m.is_string() && secret_member_name(lname)) {
        out[name] = text_marker(key, to_valid_utf8(m.get_ref<const std::string&>()));
      } else if (m.is_string() && lname.find("path") != std::string::npos) {
        // The first hit wins: "db_path" and "app_log_path" give AppData, "log_path" gives AppLog,
        // "root_path" gives ManagedPath.
        PathCategory cat = lname.find("db") != std::string::npos    ? PathCategory::AppData
                           : lname.find("app") != std::string::npos ? PathCategory::AppData
                           : lname.find("log") != std::string::npos ? PathCategory::AppLog
                                                                    : PathCategory::ManagedPath;
        out[name] = describe_path(key, m.get_ref<const std::string&>(), cat);
      } else if (m.is_string() &&
                 (lname.find("query") != std::string::npos || lname.find("search") != std::string::npos)) {
        out[name] = text_marker(key, to_valid_utf8(m.get_ref<const std::string&>()));
      } else {
        out[name] = redact_json_at(key, m, depth + 1);
      }
    }
    return out;
  }
  // Numbers, booleans and null pass unchanged.
  return v;
}

}  // namespace

nlohmann::json redact_json_value(const RedactionKey& key, const nlohmann::json& v) { return redact_json_at(key, v, 0); }

// Counts open brackets outside strings without parsing. With a limit of 1, "[[1]]" exceeds it at
// the second bracket, while the brackets in {"a":"[["} do not count. Malformed text is left for
// the parser to refuse.
bool json_nesting_exceeds(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return false;
}

std::optional<nlohmann::json> parse_json_bounded(std::string_view text) {
  // Checked before parsing, so that no tree is built for a text nested too deep.
  if (json_nesting_exceeds(text, kMaxJsonDepth)) return std::nullopt;
  // With exceptions switched off, malformed text comes back as a discarded value.
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace tessaro_lib::diagnostics
