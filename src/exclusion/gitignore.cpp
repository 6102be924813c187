/*
 * Decides whether a path is ignored by the .gitignore files between its repository root and its
 * own directory. Lines are compiled into rules, rule files are read once per state and gathered
 * into one list per directory, and evaluate_path tests the path level by level from the top down.
 * Results, errors included, stay cached in the state until it is replaced, so a changed rule file
 * is noticed only through a fresh StateBox. g_slot_mu guards the global pointer and each box's own
 * mutex guards its caches; where both are needed, the slot lock is taken first.
 */
#include "exclusion/gitignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "exclusion/exclusion_cache.h"
#include "platform/long_path.h"
#include "support/log.h"
#include "support/text.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scanner::gitignore {
namespace {

constexpr const char* kTarget = "tessaro_lib::scanner::gitignore";

// ---- glob engine ---------------------------------------------------------------------------

bool posix_class(std::string_view name, unsigned char c) {
  // The byte is passed as unsigned char because the ctype functions are undefined for negative
  // values. An unknown class name matches nothing.
  if (name == "alpha") return std::isalpha(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "alnum") return std::isalnum(c);
  if (name == "upper") return std::isupper(c);
  if (name == "lower") return std::islower(c);
  if (name == "space") return std::isspace(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "punct") return std::ispunct(c);
  if (name == "xdigit") return std::isxdigit(c);
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "print") return std::isprint(c);
  return false;
}

// Parses the class that starts at p[i] == '['. Returns the index after ']' and whether c is
// in the class; npos when the class is not closed (the "[" is then an ordinary character).
size_t match_class(std::string_view p, size_t i, unsigned char c, bool& hit) {
  size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  bool found = false;
  bool first = true;
  while (j < p.size()) {
    char pc = p[j];
    // A "]" directly after the opening or the negation is a member, so "[]a]" holds "]" and "a". A
    // slash never fits, not even in a negated class, so "[!a]" cannot step over a directory
    // boundary.
    if (pc == ']' && !first) {
      hit = (found != negate) && c != '/';
      return j + 1;
    }
    first = false;
    if (pc == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      size_t end = p.find(":]", j + 2);
      if (end != std::string_view::npos) {
        if (posix_class(p.substr(j + 2, end - j - 2), c)) found = true;
        j = end + 2;
        continue;
      }
    }
    unsigned char lo;
    if (pc == '\\' && j + 1 < p.size()) {
      lo = static_cast<unsigned char>(p[j + 1]);
      j += 2;
    } else {
      lo = static_cast<unsigned char>(pc);
      j += 1;
    }
    // In "[a-c]" lo is "a", the "-" is followed by "c", and the range a to c is tested. In "[a-]"
    // the "-" stands before the closing bracket, so it is read as a member on the next round.
    if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
      unsigned char hi;
      if (p[j + 1] == '\\' && j + 2 < p.size()) {
        hi = static_cast<unsigned char>(p[j + 2]);
        j += 3;
      } else {
        hi = static_cast<unsigned char>(p[j + 1]);
        j += 2;
      }
      if (c >= lo && c <= hi) found = true;
    } else if (c == lo) {
      found = true;
    }
  }
  return std::string_view::npos;
}

// Backtracking matcher: at(pi, ti) tells whether the pattern from pi on matches the text from ti
// up to its very end. Ordinary characters advance in the loop and only stars recurse, so the
// recursion is no deeper than the number of star groups.
struct Glob {
  std::string_view p, t;
  std::vector<uint8_t> memo;  // 0 unknown, 1 no, 2 yes; only for the star branches

  bool at(size_t pi, size_t ti) {
    while (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        size_t stars = pi;
        while (stars < p.size() && p[stars] == '*') ++stars;
        // Two or more stars span directories only when they fill a whole path segment. In "a**b"
        // they act like a single "*" and stop at a slash.
        bool doubled = stars - pi >= 2 && (pi == 0 || p[pi - 1] == '/') &&
                       (stars == p.size() || p[stars] == '/');
        // Each pair of star position and text position has its own cell, so a pair is worked out
        // once. Without this, patterns with several stars could retry the same tails exponentially
        // often. The table is allocated at the first star, so patterns without one pay nothing.
        size_t key = pi * (t.size() + 1) + ti;
        if (memo.empty()) memo.assign((p.size() + 1) * (t.size() + 1), 0);
        if (memo[key]) return memo[key] == 2;
        bool r = false;
        if (doubled && stars == p.size()) {
          r = true;  // trailing "**": everything below
        } else if (doubled) {
          // "**/": zero or more whole directories
          size_t rest = stars + 1;
          for (size_t k = ti; !r; ) {
            r = at(rest, k);
            size_t slash = t.find('/', k);
            if (slash == std::string_view::npos) break;
            k = slash + 1;
          }
        } else {
          // The tail is tried before the stop test, so the star may match nothing and may also end
          // right before a slash or at the end of the text, but it never swallows a slash.
          for (size_t k = ti; !r; ++k) {
            r = at(stars, k);
            if (k >= t.size() || t[k] == '/') break;
          }
        }
        memo[key] = r ? 2 : 1;
        return r;
      }
      if (ti >= t.size()) return false;
      if (c == '?') {
        if (t[ti] == '/') return false;
        ++pi;
        ++ti;
        continue;
      }
      if (c == '[') {
        bool hit = false;
        size_t next = match_class(p, pi, static_cast<unsigned char>(t[ti]), hit);
        if (next != std::string_view::npos) {
          if (!hit) return false;
          pi = next;
          ++ti;
          continue;
        }
        // unclosed: a literal "["
      }
      // An escaped character loses its special meaning, so "\*" matches only a star. This comes
      // after the tests for wildcards, which therefore see the backslash and not the character
      // behind it.
      if (c == '\\' && pi + 1 < p.size()) {
        ++pi;
        c = p[pi];
      }
      if (t[ti] != c) return false;
      ++pi;
      ++ti;
    }
    // Using up the pattern is not enough: "foo" must not match "foobar".
    return ti == t.size();
  }
};

// The carriage return counts as blank so that files with CRLF line ends, which are split at "\n"
// only, give the same rules.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Trailing blanks go unless the last one is escaped with a backslash.
std::string_view trim_trailing(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) {
    // Only an odd run of backslashes escapes the blank. After an even run they escape one another,
    // and the blank is dropped.
    size_t bs = 0;
    for (size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++bs;
    if (bs % 2 == 1) break;
    s.remove_suffix(1);
  }
  return s;
}

std::string join_path(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Climbs one level: "/a/b" gives "/a", "/a" gives "/", and "/" gives an empty string, which ends
// the upward walks.
std::string parent_of(const std::string& dir) {
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return dir.size() > 1 ? "/" : std::string();
  return dir.substr(0, slash);
}

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::vector<std::string> comps(std::string_view p) { return path_components(native_path_style(), p); }

// Rebuilds a native path text from components.
std::string from_comps(const std::vector<std::string>& c, size_t n) {
  // A leading "/" component is written without a further separator, so "/", "a", "b" becomes
  // "/a/b" and not "//a/b". n must not exceed the number of components.
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i == 0 && c[0] == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += c[i];
  }
  return out;
}

// Guards only which box g_slot points to; the state inside a box is guarded by that box's own
// mutex.
std::shared_mutex g_slot_mu;
std::shared_ptr<StateBox> g_slot;

// Callers that already hold the previous box keep it alive and finish their work on it.
void install(std::shared_ptr<StateBox> box) {
  std::unique_lock lk(g_slot_mu);
  g_slot = std::move(box);
}

}  // namespace

// The memo's storage is lent to the matcher and taken back afterwards, so repeated matches on one
// thread reuse the allocation. It must be cleared first, because an empty memo is the matcher's
// signal to size and zero it for this pattern and text.
bool glob_match(std::string_view pattern, std::string_view text) {
  thread_local std::vector<uint8_t> memo;
  memo.clear();
  Glob g{pattern, text, std::move(memo)};
  bool r = g.at(0, 0);
  memo = std::move(g.memo);
  return r;
}

// Returns nothing for a blank line, a comment or a pattern with nothing left after its slashes, a
// rule for a usable line, and a message for a malformed one.
std::variant<std::monostate, IgnoreRule, std::string> compile_rule_line(std::string_view line,
                                                                       std::string_view source) {
  std::string_view s = trim_trailing(line);
  if (s.empty() || s[0] == '#') return std::monostate{};
  IgnoreRule r;
  r.text = std::string(s);
  r.source = std::string(source);
  if (s[0] == '!') {
    r.whitelist = true;
    s.remove_prefix(1);
  }
  // An odd number of backslashes at the end leaves one with nothing to escape; an even number is
  // made of escaped pairs.
  size_t bs = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '\\'; --i) ++bs;
  if (bs % 2 == 1) return std::string("dangling escape at the end of the pattern");
  // The trailing slash has to go before the search for a separator: "build/" then still matches at
  // any depth, but only directories.
  if (!s.empty() && s.back() == '/') {
    r.dir_only = true;
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  }
  // Decided before leading slashes are removed, because "/build" must stay tied to the rule file's
  // directory although its glob becomes "build", the same as that of an unanchored rule.
  r.basename_only = s.find('/') == std::string_view::npos;
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  if (s.empty()) return std::monostate{};
  r.glob = std::string(s);
  // Patterns without real globbing get a shape that plain comparison can answer: "foo" is Literal,
  // "*.o" is Suffix with ".o" and "tmp*" is Prefix with "tmp". The last two are limited to rules
  // on the name alone, since comparing the ends of a longer path would let the star cover slashes.
  auto plain = [](std::string_view t) { return t.find_first_of("*?[\\") == std::string_view::npos; };
  if (plain(r.glob)) {
    r.shape = IgnoreRule::Shape::Literal;
    r.fixed = r.glob;
  } else if (r.basename_only && r.glob.size() > 1 && r.glob[0] == '*' && plain(std::string_view(r.glob).substr(1))) {
    r.shape = IgnoreRule::Shape::Suffix;
    r.fixed = r.glob.substr(1);
  } else if (r.basename_only && r.glob.size() > 1 && r.glob.back() == '*' &&
             plain(std::string_view(r.glob).substr(0, r.glob.size() - 1))) {
    r.shape = IgnoreRule::Shape::Prefix;
    r.fixed = r.glob.substr(0, r.glob.size() - 1);
  }
  return r;
}

// rel is the path relative to the directory of the rule file. A rule without a separator looks at
// its last component only, which is how it applies at any depth.
bool rule_matches(const IgnoreRule& rule, std::string_view rel) {
  if (rule.basename_only) {
    size_t slash = rel.rfind('/');
    if (slash != std::string_view::npos) rel.remove_prefix(slash + 1);
  }
  const std::string& f = rule.fixed;
  switch (rule.shape) {
    case IgnoreRule::Shape::Literal: return rel == f;
    case IgnoreRule::Shape::Suffix:
      // The length test keeps the subtraction from wrapping; equal lengths match, as a star may
      // stand for nothing.
      return rel.size() >= f.size() && rel.compare(rel.size() - f.size(), f.size(), f) == 0;
    case IgnoreRule::Shape::Prefix: return rel.size() >= f.size() && rel.compare(0, f.size(), f) == 0;
    case IgnoreRule::Shape::General: break;
  }
  return glob_match(rule.glob, rel);
}

std::string RuleSourceError::display() const { return "GITIGNORE_UNAVAILABLE|" + path + ": " + message; }

RuleSourceError rule_source_error(std::string path, std::string message) {
  return RuleSourceError{std::move(path), std::move(message)};
}
RuleSourceError rule_source_io_error(std::string path, const std::error_code& ec) {
  return RuleSourceError{std::move(path), ec.message()};
}

GitignoreRuleState new_rule_state(std::vector<std::string> roots) {
  GitignoreRuleState s;
  s.roots = std::move(roots);
  return s;
}

std::string normalize_match_path(std::string_view path) {
  std::string s = support::text::utf8_lossy(path);
  // The UNC form must be tested first, since it also begins with the shorter prefix:
  // "\\?\UNC\srv\x" becomes "\\srv\x", and "\\?\c:\x" becomes "C:\x" once the drive letter is
  // raised below.
  if (s.rfind("\\\\?\\UNC\\", 0) == 0)
    s = "\\\\" + s.substr(8);
  else if (s.rfind("\\\\?\\", 0) == 0)
    s = s.substr(4);
  if (s.size() >= 2 && s[1] == ':' && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Tells whether dir itself holds a ".git" entry; the search upwards is done by the callers. A
// plain file counts as well as a directory, a symbolic link does not.
std::variant<bool, RuleSourceError> find_repo_root(const std::string& dir) {
  std::string marker = join_path(dir, ".git");
  struct ::stat st;
  const platform::AtPath at(marker);
  if (!at.ok()) errno = at.error();
  if (at.ok() && ::fstatat(at.dirfd(), at.rest(), &st, AT_SYMLINK_NOFOLLOW) == 0) return !S_ISLNK(st.st_mode);
  // Only a definite absence means "no repository here". Other failures, such as a denied access,
  // are returned, as a wrong "no" would move the context to another directory.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return rule_source_io_error(marker, std::error_code(errno, std::generic_category()));
}

// Finds the directory where rule collection starts: the nearest one at or above the root that
// holds ".git", or the root itself if there is none. Scanning "/repo/src" thus also honours
// "/repo/.gitignore".
std::variant<std::string, RuleSourceError> require_absolute_context(const std::string& root_in) {
  if (root_in.empty() || root_in[0] != '/') return rule_source_error(root_in, "an absolute scan context is required");
  std::string root = strip_trailing_slashes(root_in);
  for (std::string d = root; !d.empty(); d = parent_of(d)) {
    auto m = find_repo_root(d);
    if (auto* e = std::get_if<RuleSourceError>(&m)) return *e;
    if (std::get<bool>(m)) return d;
    if (d == "/") break;
  }
  return root;
}

// A missing rule file or a symbolic link gives an empty rule set. A directory of that name, an I/O
// error, invalid UTF-8 or one malformed line fails the whole file, so rules are never applied in
// part.
std::variant<std::shared_ptr<const CompiledRuleFile>, RuleSourceError> read_rule_file(const std::string& dir_in) {
  std::string dir = dir_in.rfind("./", 0) == 0 ? dir_in.substr(2) : dir_in;
  auto file = std::make_shared<CompiledRuleFile>();
  file->dir = dir;
  // Counted in components, so evaluate_path can use it as an index to where the relative path
  // begins.
  file->dir_depth = comps(dir).size();
  file->path = join_path(dir_in, ".gitignore");
  struct ::stat st;
  const platform::AtPath at(file->path);
  if (!at.ok()) errno = at.error();
  if (!at.ok() || ::fstatat(at.dirfd(), at.rest(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::shared_ptr<const CompiledRuleFile>(file);
    return rule_source_io_error(file->path, std::error_code(errno, std::generic_category()));
  }
  if (S_ISLNK(st.st_mode)) return std::shared_ptr<const CompiledRuleFile>(file);
  if (S_ISDIR(st.st_mode)) return rule_source_error(file->path, "rule source is not a regular file");
  // O_NOFOLLOW repeats the link test at the moment of opening, because the entry may have been
  // exchanged since it was examined.
  int fd = ::openat(at.dirfd(), at.rest(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return rule_source_io_error(file->path, std::error_code(errno, std::generic_category()));
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return rule_source_io_error(file->path, std::error_code(e, std::generic_category()));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!support::text::is_valid_utf8(content)) return rule_source_error(file->path, "stream did not contain valid UTF-8");
  uint64_t lineno = 0;
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t eol = content.find('\n', pos);
    if (eol == std::string::npos) eol = content.size();
    std::string_view line(content.data() + pos, eol - pos);
    pos = eol + 1;
    ++lineno;
    // A byte order mark would otherwise become part of the first pattern, or hide the "#" of a
    // first-line comment.
    if (lineno == 1)
      while (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    auto compiled = compile_rule_line(line, file->path);
    if (auto* msg = std::get_if<std::string>(&compiled))
      return rule_source_error(file->path, "line " + std::to_string(lineno) + ": " + *msg);
    std::string_view text = line;
    if (!(text.size() >= 2 && text.substr(text.size() - 2) == "\\ ")) {
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    }
    if (auto* r = std::get_if<IgnoreRule>(&compiled)) {
      r->text = std::string(text);
      file->rules.push_back(std::move(*r));
      // For repeated lines the last number wins. That fits the matching, which runs from the last
      // rule backwards and so meets the last copy first.
      file->line_map[std::string(text)] = lineno;
    }
    if (eol == content.size()) break;
  }
  return std::shared_ptr<const CompiledRuleFile>(file);
}

std::variant<RuleList, RuleSourceError> collect_rule_files(GitignoreRuleState& state, const std::string& dir,
                                                           const std::string& boundary) {
  // Lists and errors are both cached, per boundary and directory, so a rule file that failed is
  // not read again in this state.
  auto& by_dir = state.directory_cache[boundary];
  if (auto it = by_dir.find(dir); it != by_dir.end()) return it->second;
  std::variant<RuleList, RuleSourceError> result;
  auto compute = [&]() -> std::variant<RuleList, RuleSourceError> {
    // The list is built from the outermost directory inwards by recursing to the parent until the
    // boundary is reached.
    RuleList start = std::make_shared<const std::vector<std::shared_ptr<const CompiledRuleFile>>>();
    if (dir != boundary) {
      auto marker = find_repo_root(dir);
      if (auto* e = std::get_if<RuleSourceError>(&marker)) return *e;
      // A nested repository starts with an empty list: the outer repository's rules do not reach
      // the entries inside it.
      if (!std::get<bool>(marker)) {
        std::string parent = parent_of(dir);
        // Running out of parents means that the boundary is not an ancestor of dir.
        if (parent.empty()) return rule_source_error(dir, "prefix not found");
        auto up = collect_rule_files(state, parent, boundary);
        if (auto* e = std::get_if<RuleSourceError>(&up)) return *e;
        start = std::get<RuleList>(up);
      }
    }
    auto own = read_rule_file(dir);
    if (auto* e = std::get_if<RuleSourceError>(&own)) return *e;
    // A directory without rules shares its parent's list: a copy per level made a deep tree cost
    // the square of its depth in memory, and every level's files were tried for every path.
    if (std::get<std::shared_ptr<const CompiledRuleFile>>(own)->rules.empty()) return start;
    // The parent's list is shared with other directories and must not change, so a copy is
    // extended. Only pointers are copied, not the compiled files.
    auto list = std::make_shared<std::vector<std::shared_ptr<const CompiledRuleFile>>>(*start);
    list->push_back(std::get<std::shared_ptr<const CompiledRuleFile>>(own));
    return RuleList(list);
  };
  result = compute();
  state.directory_cache[boundary].emplace(dir, result);
  return result;
}

namespace {

// The rules of one level, newest file and last line first; what the level decides.
template <class RelOf>
std::optional<Outcome> match_level(const std::vector<std::shared_ptr<const CompiledRuleFile>>& files, RelOf&& rel_of,
                                   bool x_is_dir) {
  // Lists run from outer to inner, so going backwards lets the deepest file win, and within a file
  // the last line.
  for (auto fit = files.rbegin(); fit != files.rend(); ++fit) {
    const CompiledRuleFile& f = **fit;
    const std::string_view rel = rel_of(f);
    for (auto rit = f.rules.rbegin(); rit != f.rules.rend(); ++rit) {
      if (rit->dir_only && !x_is_dir) continue;
      if (!rule_matches(*rit, rel)) continue;
      // A matching "!" rule ends the search. With "*.log" followed by "!keep.log", "keep.log"
      // meets the second line first and is kept, and "a.log" falls through to the first.
      if (rit->whitelist) return Outcome(NotIgnored{});
      auto line = f.line_map.find(rit->text);
      return Outcome(Ignored{f.path, rit->text, line == f.line_map.end() ? 0 : line->second});
    }
  }
  return std::nullopt;
}

void remember_passed(GitignoreRuleState& state, const std::string& dir, const std::optional<std::string>& given_root,
                     const std::string& context) {
  // Only the second slot is overwritten. The first holds the directory whose entries were last
  // asked for, so passing one subdirectory after another does not push out their parent. The list
  // stays empty until an entry needs it.
  state.passed[1] = GitignoreRuleState::PassedDir{dir, given_root, context, std::nullopt};
}

// The entry's decision when its directory passed already: only its own level is matched, so a
// deep tree costs each entry its name instead of every level of its path. None when the path is
// not such an entry (the full evaluation decides then).
std::optional<Outcome> evaluate_entry(GitignoreRuleState& state, const std::string& path, bool is_dir,
                                      const std::optional<std::string>& given_root) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return std::nullopt;
  const std::string_view parent = slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
  const std::string_view name = std::string_view(path).substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  // given_root must be equal too, since another root may lead to another context and so to other
  // rules.
  int hit = -1;
  for (int i = 0; i < 2 && hit < 0; ++i)
    if (!state.passed[i].dir.empty() && state.passed[i].dir == parent && state.passed[i].given_root == given_root)
      hit = i;
  if (hit < 0) return std::nullopt;
  // A managed root at this very path picks another context: the full evaluation decides.
  for (const auto& r : state.root_texts)
    if (r == path) return std::nullopt;
  // The directory in use moves to the first slot, where remember_passed does not overwrite it.
  if (hit == 1) std::swap(state.passed[0], state.passed[1]);
  auto& p = state.passed[0];
  // Collected at the first entry, so a passed directory that is never entered costs no reading.
  if (!p.list) {
    auto list = collect_rule_files(state, p.dir, p.context);
    if (auto* e = std::get_if<RuleSourceError>(&list)) return Outcome(*e);
    p.list = std::get<RuleList>(list);
  }
  bool outside = false;
  auto level = match_level(**p.list, [&](const CompiledRuleFile& f) -> std::string_view {
    // For a rule file in "/a" the cut is 3, which turns "/a/b.c" into "b.c"; the root has no
    // separator to add, so its cut is 1.
    const size_t cut = f.dir == "/" ? 1 : f.dir.size() + 1;
    if (f.dir != "/" && (path.size() <= f.dir.size() || path.compare(0, f.dir.size(), f.dir) != 0 ||
                         path[f.dir.size()] != '/')) {
      outside = true;
      return {};
    }
    return std::string_view(path).substr(cut);
  }, is_dir);
  // Must come before the decision is used: a rule file whose directory is not above the path was
  // matched with an empty relative path.
  if (outside) return std::nullopt;
  if (level && std::holds_alternative<Ignored>(*level)) return level;
  if (is_dir) remember_passed(state, path, given_root, std::string(p.context));
  return Outcome(NotIgnored{});
}

}  // namespace

// Picks the root, finds its context, then tests each component below the context against the rules
// in force in its parent directory. An ignored directory decides for everything under it. The
// caller must hold the lock of the state's box, because even a lookup changes the caches.
Outcome evaluate_path(GitignoreRuleState& state, std::string_view path_in, bool is_dir,
                      const std::optional<std::string>& given_root) {
  std::string path = normalize_match_path(path_in);
  if (state.load_error) return *state.load_error;
  // The derived forms are rebuilt when the counts differ, so roots must be in place before the
  // first evaluation and stay as they are afterwards.
  if (state.root_components.size() != state.roots.size()) {
    state.root_components.clear();
    state.root_texts.clear();
    for (const auto& r : state.roots) {
      state.root_components.push_back(comps(r));
      state.root_texts.push_back(from_comps(state.root_components.back(), state.root_components.back().size()));
    }
  }
  const bool plain = utils::path_utils::is_plain_absolute(path);
  if (plain)
    if (auto decided = evaluate_entry(state, path, is_dir, given_root)) return *decided;
  auto path_c = comps(path);
  const std::string* root = nullptr;
  size_t best = 0;
  for (size_t i = 0; i < state.roots.size(); ++i) {
    const auto& rc = state.root_components[i];
    // Comparing whole components keeps "/a/b" from being taken for a root of "/a/bc".
    if (rc.empty() || path_c.size() < rc.size() || !std::equal(rc.begin(), rc.end(), path_c.begin())) continue;
    // The deepest managed root wins and takes precedence over given_root; with neither, nothing is
    // ignored.
    if (!root || rc.size() >= best) {
      root = &state.roots[i];
      best = rc.size();
    }
  }
  std::string chosen;
  if (root)
    chosen = *root;
  else if (given_root)
    chosen = normalize_match_path(*given_root);
  else
    return NotIgnored{};

  auto cit = state.context_cache.find(chosen);
  if (cit == state.context_cache.end()) {
    auto ctx = require_absolute_context(chosen);
    std::variant<std::string, RuleSourceError> stored;
    if (auto* e = std::get_if<RuleSourceError>(&ctx))
      stored = *e;
    else
      stored = std::get<std::string>(ctx);
    cit = state.context_cache.emplace(chosen, std::move(stored)).first;
  }
  if (auto* e = std::get_if<RuleSourceError>(&cit->second)) return *e;
  auto ctx_c = comps(std::get<std::string>(cit->second));
  // One spelling for the context, so that the walk's directories compare equal to it.
  const std::string context = from_comps(ctx_c, ctx_c.size());

  // Possible when given_root does not lie above the path.
  if (path_c.size() < ctx_c.size() || !std::equal(ctx_c.begin(), ctx_c.end(), path_c.begin()))
    return rule_source_error(path, "prefix not found");

  // The rule lists of the levels this path shares with the last one are that path's: a walk asks
  // for one directory's entries in a row, and each level looked up again by its whole path made a
  // deep tree cost the cube of its depth.
  auto& memo = state.last_levels;
  if (memo.context != context) {
    memo.context = context;
    memo.comps.clear();
    memo.lists.clear();
  }
  // If the last path was "/repo/a/x" and this one is "/repo/a/y" with context "/repo", shared ends
  // at 3 and known is at most 2: the lists of "/repo" and "/repo/a" are kept.
  size_t shared = ctx_c.size();
  while (shared < path_c.size() && shared < memo.comps.size() && path_c[shared] == memo.comps[shared]) ++shared;
  // Level k's list is of the directory of components [0, k): known for every k up to `shared`.
  const size_t known = std::min(memo.lists.size(), shared + 1 > ctx_c.size() ? shared + 1 - ctx_c.size() : 0);
  memo.lists.resize(known);
  memo.comps.assign(path_c.begin(), path_c.end());
  // Every level's relative path is a piece of one joined text.
  std::string joined;
  // For the components "/", "a", "b" the joined text is "//a/b", with starts 0, 2, 4 and ends 1,
  // 3, 5. The piece from start[1] to end[2] is "a/b", the path relative to the root.
  std::vector<size_t> start(path_c.size()), end(path_c.size());
  for (size_t i = 0; i < path_c.size(); ++i) {
    if (i) joined += '/';
    start[i] = joined.size();
    joined += path_c[i];
    end[i] = joined.size();
  }
  std::string d = from_comps(path_c, ctx_c.size());
  // A path equal to its context skips the loop, so the context itself is never ignored.
  for (size_t k = ctx_c.size(); k < path_c.size(); ++k) {
    if (k > ctx_c.size()) {
      if (d.empty() || d.back() != '/') d += '/';
      d += path_c[k - 1];
    }
    // Components before the last must be directories, so a rule "build/" also covers the file
    // "build/x" by matching at "build".
    bool x_is_dir = k + 1 < path_c.size() ? true : is_dir;
    const size_t level = k - ctx_c.size();
    if (level >= memo.lists.size()) {
      auto list = collect_rule_files(state, d, context);
      if (auto* e = std::get_if<RuleSourceError>(&list)) {
        // The memo is emptied on failure, so the next call looks its levels up from the context
        // again.
        memo.comps.clear();
        memo.lists.clear();
        return *e;
      }
      memo.lists.push_back(std::get<RuleList>(list));
    }
    auto decided = match_level(*memo.lists[level], [&](const CompiledRuleFile& f) {
      const size_t base = f.dir_depth;
      return base <= k ? std::string_view(joined).substr(start[base], end[k] - start[base]) : std::string_view();
    }, x_is_dir);
    // Only Ignored ends the walk. A "!" match merely lets this level pass, and a deeper level may
    // still ignore the path; it cannot bring back anything under an ignored directory.
    if (decided && std::holds_alternative<Ignored>(*decided)) return *decided;
  }
  // Its entries are decided by their own level from now on.
  if (is_dir && plain) remember_passed(state, path, given_root, context);
  return NotIgnored{};
}

utils::path_utils::ScanPathDecision decision_from_outcome(const Outcome& outcome) {
  utils::path_utils::ScanPathDecision d;
  if (std::holds_alternative<NotIgnored>(outcome)) return d;
  d.allowed = false;
  d.source = "gitignore";
  if (auto* ig = std::get_if<Ignored>(&outcome)) {
    d.reason_code = "gitignore_rule";
    d.pattern = ig->rule_text;
    d.rule_file = ig->rule_file;
    d.rule_line = ig->rule_line;
    return d;
  }
  const auto& e = std::get<RuleSourceError>(outcome);
  // Rules that cannot be evaluated refuse the path instead of letting it through; evaluation_error
  // tells this apart from a refusal by a rule.
  d.reason_code = "gitignore_unavailable";
  d.evaluation_error = true;
  d.rule_file = e.path;
  VX_WARN(kTarget, "[SCANNER] {}", e.display());
  return d;
}

std::shared_ptr<StateBox> global_state() {
  {
    std::shared_lock lk(g_slot_mu);
    if (g_slot) return g_slot;
  }
  std::unique_lock lk(g_slot_mu);
  // Checked again because another thread may have filled the slot between the two locks.
  if (!g_slot) g_slot = std::make_shared<StateBox>();
  return g_slot;
}

// The new box is prepared before the slot is locked and starts with empty caches. If the roots
// could not be loaded, its load_error answers each evaluation made on it.
void reload_rule_sources(const support::Result<std::vector<std::string>>& roots) {
  auto box = std::make_shared<StateBox>();
  if (roots.ok())
    box->state = new_rule_state(roots.value());
  else
    box->state.load_error = rule_source_error("", roots.error());
  install(std::move(box));
}

utils::path_utils::ScanPathDecision match_path(const GitignoreContext& ctx, std::string_view path, IsDir is_dir) {
  using utils::path_utils::PathKind;
  PathKind kind = is_dir == IsDir::Yes ? PathKind::Directory : is_dir == IsDir::No ? PathKind::File : PathKind::Undetermined;
  auto decision = utils::path_utils::match_exclusion_rules(path, kind, utils::path_utils::standard_probes());
  // Exclusion rules come first, and their refusal stands; .gitignore rules can only forbid more.
  if (!decision.allowed || !ctx.enabled || !ctx.state) return decision;
  bool dir = is_dir == IsDir::Yes;
  if (is_dir == IsDir::Unknown) {
    struct ::stat st;
    const platform::AtPath at{std::string(path)};
    // Links are followed here, and a path that cannot be examined is treated as a file.
    dir = at.ok() && ::fstatat(at.dirfd(), at.rest(), &st, 0) == 0 && S_ISDIR(st.st_mode);
  }
  // Held for the whole evaluation, so threads sharing a context take turns.
  std::lock_guard lk(ctx.state->mu);
  return decision_from_outcome(evaluate_path(ctx.state->state, path, dir, ctx.root));
}

}  // namespace tessaro_lib::scanner::gitignore

namespace tessaro_lib::scanner::watcher {
// Replaces the global box by one with the same roots and load error but no caches, so rule files
// are read again. Contexts from build_scan_filter have their own boxes and are not affected.
void observe_gitignore_change() {
  using namespace gitignore;
  std::unique_lock lk(g_slot_mu);
  auto fresh = std::make_shared<StateBox>();
  if (g_slot) {
    std::lock_guard sl(g_slot->mu);
    fresh->state.roots = g_slot->state.roots;
    fresh->state.load_error = g_slot->state.load_error;
  }
  g_slot = std::move(fresh);
}
}  // namespace tessaro_lib::scanner::watcher

namespace tessaro_lib::scanner::filter {
// Gives a scan its own box, so that its caches and lock are separate from the global ones and
// later reloads do not change its roots midway. The switch is likewise read once.
gitignore::GitignoreContext build_scan_filter(std::optional<std::string> root) {
  gitignore::GitignoreContext ctx;
  ctx.root = std::move(root);
  ctx.state = std::make_shared<gitignore::StateBox>();
  {
    // Must be called before g_slot_mu is taken, because global_state locks it itself and the mutex
    // is not recursive.
    auto g = gitignore::global_state();
    std::shared_lock lk(gitignore::g_slot_mu);
    std::lock_guard sl(g->mu);
    ctx.state->state.roots = g->state.roots;
    ctx.state->state.load_error = g->state.load_error;
  }
  ctx.enabled = utils::path_utils::exclusion_cache();
  return ctx;
}
}  // namespace tessaro_lib::scanner::filter
