/*
 * Copies the comments of a source file to one string and drops the code and the quoted strings
 * around them. The extension picks a comment family, and the family decides which bytes can leave
 * the Code state. From there the lexer moves to String, Line or Block and back to Code, going
 * forward through the bytes. Block relies on block_close and String on quote, so each is set at
 * the moment its state is entered. What was gathered is returned only if there is enough of it, in
 * count and in share of the text.
 */
#include "scanner/parsers/comment_extractor.h"

#include <array>

#include "scanner/parsers/text_util.h"
#include "support/charset.h"
#include "support/text.h"

namespace tessaro_lib::scanner::comment_extractor {

CommentStyle comment_style_for_extension(std::string_view e) {
  static const char* slash[] = {"c", "h", "js", "ts", "rs", "go", "kt", "cs", "jsx", "tsx",
                                "vue", "cpp", "hpp", "css", "php", "java", "scss", "sass", "less", "swift"};
  static const char* hash[] = {"r", "py", "sh", "zsh", "ps1", "yml", "ini", "bash", "yaml", "conf"};
  for (auto* x : slash)
    if (e == x) return CommentStyle::CLike;
  for (auto* x : hash)
    if (e == x) return CommentStyle::Hash;
  if (e == "rb") return CommentStyle::Ruby;
  if (e == "htm" || e == "xml" || e == "svg" || e == "html") return CommentStyle::Markup;
  if (e == "sql") return CommentStyle::Sql;
  return CommentStyle::None;
}

namespace {

// Line and Block copy bytes to the output; String only skips them, so that an opener inside quotes
// does not start a comment.
enum class State { Code, String, Line, Block };

}  // namespace

std::optional<std::string> extract_comments(std::string_view text, std::string_view ext) {
  const CommentStyle fam = comment_style_for_extension(ext);
  if (fam == CommentStyle::None || text.empty()) return std::nullopt;
  // The lexer reads bytes: its delimiters are ASCII and no byte of a longer UTF-8 character is,
  // so a character is copied byte by byte. Bytes the decoder would replace are replaced first.
  std::string repaired;
  if (!support::text::is_valid_utf8(text)) {
    repaired.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) support::charset::append_utf8(repaired, parsers::text::next_char(text, i));
  }
  // Valid input is used in place without a copy; repaired is filled only for invalid input.
  const std::string_view c = repaired.empty() ? text : std::string_view(repaired);
  const std::size_t n = c.size();
  const std::size_t chars = parsers::text::char_count(c);
  const bool rs = ext == "rs", py = ext == "py";
  std::string out;
  out.reserve(n / 10);
  auto at = [&](std::size_t k, std::string_view s) { return k + s.size() <= n && c.substr(k, s.size()) == s; };
  auto char_end = [&](std::size_t k) {
    parsers::text::next_char(c, k);
    return k;
  };
  std::string_view block_close;
  State st = State::Code;
  char quote = 0;
  // Open brackets, counted for Python only, to tell a documentation block from a string inside a
  // call or list.
  int depth = 0;
  std::size_t i = 0;
  // The bytes at which something can begin in code: quotes and the family's comment openers.
  std::array<bool, 256> starts{};
  auto mark = [&](std::string_view bytes) {
    for (char b : bytes) starts[static_cast<unsigned char>(b)] = true;
  };
  // A byte that the Code state tests as the start of something has to be marked here, or the fast
  // skip passes over it. Ruby needs = for =begin, and Python needs the brackets for depth.
  switch (fam) {
    case CommentStyle::CLike: mark("/\"'`"); break;
    case CommentStyle::Hash: mark(py ? "#\"'`()[]{}" : "#\"'`"); break;
    case CommentStyle::Ruby: mark("#=\"'`"); break;
    case CommentStyle::Markup: mark("<\"'"); break;
    case CommentStyle::Sql: mark("-\"'"); break;
    case CommentStyle::None: break;
  }
  if (rs) mark("rb");
  while (i < n) {
    switch (st) {
      case State::Line: {
        // The line with its end goes to the output as it stands.
        const std::size_t end = c.find('\n', i);
        const std::size_t stop = end == std::string_view::npos ? n : end + 1;
        out.append(c, i, stop - i);
        if (end != std::string_view::npos) st = State::Code;
        i = stop;
        break;
      }
      case State::Block: {
        // Everything up to the next byte that could begin the closer is copied at once. With no
        // such byte, the rest of the text is kept as comment.
        const std::size_t next = c.find(block_close.front(), i);
        const std::size_t stop = next == std::string_view::npos ? n : next;
        out.append(c, i, stop - i);
        i = stop;
        if (i == n) break;
        if (at(i, block_close) && (block_close != "=end" || i + 4 < n)) {
          // The line end separates this comment from the next, since the closer itself is not
          // copied.
          out.push_back('\n');
          i += block_close.size();
          st = State::Code;
        } else {
          out.push_back(c[i]);
          ++i;
        }
        break;
      }
      case State::String:
        while (i < n && c[i] != quote && c[i] != '\\') ++i;
        // An unclosed string runs to the end of the text, and the outer loop stops there.
        if (i == n) break;
        if (c[i] == '\\') {
          // The escaped character is skipped whole.
          i = i + 1 < n ? char_end(i + 1) : n;
        } else {
          st = State::Code;
          ++i;
        }
        break;
      case State::Code: {
        // Bytes that cannot start anything of this family are passed over at once.
        while (i < n && !starts[static_cast<unsigned char>(c[i])]) ++i;
        if (i == n) break;
        const char ch = c[i];
        if (fam == CommentStyle::CLike || fam == CommentStyle::Ruby || fam == CommentStyle::Hash) {
          if (rs && (ch == 'r' || (ch == 'b' && i + 1 < n && c[i + 1] == 'r'))) {
            // In the Rust raw string r##"a"#b"## there are two hashes, so the quote followed by a
            // single # does not close it. A backslash is no escape in such a string, so the String
            // state cannot handle it.
            std::size_t k = i + (ch == 'b' ? 2 : 1);
            std::size_t hashes = 0;
            while (k < n && c[k] == '#') ++hashes, ++k;
            if (k < n && c[k] == '"') {
              // raw string: ends at '"' followed by the same number of '#'
              std::size_t m = k + 1;
              bool closed = false;
              while (m < n) {
                if (c[m] == '"') {
                  std::size_t h = 0;
                  while (h < hashes && m + 1 + h < n && c[m + 1 + h] == '#') ++h;
                  if (h == hashes) {
                    i = m + 1 + hashes;
                    closed = true;
                    break;
                  }
                }
                ++m;
              }
              if (!closed) i = n;
              break;
            }
          }
        }
        if (fam == CommentStyle::CLike) {
          if (at(i, "//")) { st = State::Line; i += 2; break; }
          if (at(i, "/*")) { st = State::Block; block_close = "*/"; i += 2; break; }
          if (ch == '"' || ch == '\'' || ch == '`') { st = State::String; quote = ch; ++i; break; }
          ++i;
          break;
        }
        if (fam == CommentStyle::Hash) {
          if (py) {
            if (ch == '(' || ch == '[' || ch == '{') { ++depth; ++i; break; }
            // A stray closer leaves depth at zero, so it cannot upset the count for the lines
            // after it.
            if (ch == ')' || ch == ']' || ch == '}') { if (depth > 0) --depth; ++i; break; }
          }
          if (ch == '#') { st = State::Line; ++i; break; }
          if (py && (ch == '"' || ch == '\'') && i + 2 < n && c[i + 1] == ch && c[i + 2] == ch) {
            // A triple quote opens a documentation block only when white space alone precedes it
            // on its line and no bracket is open. In x = """text""" it is skipped as a string,
            // while the same quotes at the start of a line are kept.
            bool line_start = true;
            for (std::size_t k = i; k > 0;) {
              std::size_t b = k - 1;  // back to the first byte of the character before k
              while (b > 0 && (static_cast<unsigned char>(c[b]) & 0xC0) == 0x80) --b;
              std::size_t e = b;
              const char32_t p = parsers::text::next_char(c, e);
              if (p == '\n' || p == '\r') break;
              if (!parsers::text::is_white_space(p)) { line_start = false; break; }
              k = b;
            }
            if (depth == 0 && line_start) {
              st = State::Block;
              block_close = ch == '"' ? std::string_view("\"\"\"") : std::string_view("\'\'\'");
              i += 3;
              break;
            }
            // triple-quoted string: skipped; fewer than six characters left cannot close it
            if (n - i < 24 && parsers::text::char_count(c.substr(i)) < 6) { i = n; break; }
            std::size_t k = i + 1;
            bool found = false;
            while (k + 2 < n) {
              if (c[k] == ch && c[k + 1] == ch && c[k + 2] == ch) { found = true; break; }
              ++k;
            }
            i = found ? k + 3 : n;
            break;
          }
          if (ch == '"' || ch == '\'' || ch == '`') { st = State::String; quote = ch; ++i; break; }
          ++i;
          break;
        }
        if (fam == CommentStyle::Ruby) {
          if (ch == '#') { st = State::Line; ++i; break; }
          // The opener counts only at the start of a line and with at least one byte after it.
          if (at(i, "=begin") && (i == 0 || c[i - 1] == '\n' || c[i - 1] == '\r') && i + 6 < n) {
            st = State::Block;
            block_close = "=end";
            i += 6;  // the following character is the first of the comment
            break;
          }
          if (ch == '"' || ch == '\'' || ch == '`') { st = State::String; quote = ch; ++i; break; }
          ++i;
          break;
        }
        if (fam == CommentStyle::Markup) {
          if (at(i, "<!--")) { st = State::Block; block_close = "-->"; i += 4; break; }
          if (ch == '"' || ch == '\'') { st = State::String; quote = ch; ++i; break; }
          ++i;
          break;
        }
        if (fam == CommentStyle::Sql) {
          if (at(i, "--")) { st = State::Line; i += 2; break; }
          if (ch == '"' || ch == '\'') { st = State::String; quote = ch; ++i; break; }
          ++i;
          break;
        }
        ++i;
        break;
      }
    }
  }
  auto trimmed = parsers::text::trim(out);
  const std::size_t kept = parsers::text::char_count(trimmed);
  // At least 30 characters and one percent of the text are needed: 40 kept of 3000 give 0.013 and
  // pass, 40 of 5000 give 0.008 and fail. The divisor is not zero, because empty text returned at
  // the start.
  if (kept < 30 || double(kept) / double(chars) < 0.01) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tessaro_lib::scanner::comment_extractor
