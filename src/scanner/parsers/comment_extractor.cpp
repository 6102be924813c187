#include "scanner/parsers/comment_extractor.h"

#include <vector>

#include "scanner/parsers/text_util.h"
#include "support/charset.h"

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

enum class State { Code, String, Line, Block };

}  // namespace

std::optional<std::string> extract_comments(std::string_view text, std::string_view ext) {
  const CommentStyle fam = comment_style_for_extension(ext);
  if (fam == CommentStyle::None) return std::nullopt;
  std::vector<char32_t> c;
  c.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) c.push_back(parsers::text::next_char(text, i));
  if (c.empty()) return std::nullopt;
  const std::size_t n = c.size();
  const bool rs = ext == "rs", py = ext == "py";
  std::string out;
  out.reserve(n / 10);
  auto put = [&](char32_t ch) { support::charset::append_utf8(out, ch); };
  auto at = [&](std::size_t k, std::u32string_view s) {
    if (k + s.size() > n) return false;
    for (std::size_t j = 0; j < s.size(); ++j)
      if (c[k + j] != s[j]) return false;
    return true;
  };
  std::u32string_view block_close;
  State st = State::Code;
  char32_t quote = 0;
  int depth = 0;
  std::size_t i = 0;
  while (i < n) {
    char32_t ch = c[i];
    switch (st) {
      case State::Line:
        put(ch);
        if (ch == '\n') st = State::Code;
        ++i;
        break;
      case State::Block:
        if (at(i, block_close) && (block_close != U"=end" || i + 4 < n)) {
          put('\n');
          i += block_close.size();
          st = State::Code;
        } else {
          put(ch);
          ++i;
        }
        break;
      case State::String:
        if (ch == '\\') {
          i += 2;
        } else {
          if (ch == quote) st = State::Code;
          ++i;
        }
        break;
      case State::Code: {
        if (fam == CommentStyle::CLike || fam == CommentStyle::Ruby || fam == CommentStyle::Hash) {
          if (rs && (ch == 'r' || (ch == 'b' && i + 1 < n && c[i + 1] == 'r'))) {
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
          if (at(i, U"//")) { st = State::Line; i += 2; break; }
          if (at(i, U"/*")) { st = State::Block; block_close = U"*/"; i += 2; break; }
          if (ch == '"' || ch == '\'' || ch == '`') { st = State::String; quote = ch; ++i; break; }
          ++i;
          break;
        }
        if (fam == CommentStyle::Hash) {
          if (py) {
            if (ch == '(' || ch == '[' || ch == '{') { ++depth; ++i; break; }
            if (ch == ')' || ch == ']' || ch == '}') { if (depth > 0) --depth; ++i; break; }
          }
          if (ch == '#') { st = State::Line; ++i; break; }
          if (py && (ch == '"' || ch == '\'') && i + 2 < n && c[i + 1] == ch && c[i + 2] == ch) {
            bool line_start = true;
            for (std::size_t k = i; k > 0; --k) {
              char32_t p = c[k - 1];
              if (p == '\n' || p == '\r') break;
              if (!parsers::text::is_white_space(p)) { line_start = false; break; }
            }
            if (depth == 0 && line_start) {
              st = State::Block;
              block_close = ch == '"' ? std::u32string_view(U"\"\"\"") : std::u32string_view(U"'''");
              i += 3;
              break;
            }
            // triple-quoted string: skipped
            if (n - i < 6) { i = n; break; }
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
          if (at(i, U"=begin") && (i == 0 || c[i - 1] == '\n' || c[i - 1] == '\r') && i + 6 < n) {
            st = State::Block;
            block_close = U"=end";
            i += 6;  // the following character is the first of the comment
            break;
          }
          if (ch == '"' || ch == '\'' || ch == '`') { st = State::String; quote = ch; ++i; break; }
          ++i;
          break;
        }
        if (fam == CommentStyle::Markup) {
          if (at(i, U"<!--")) { st = State::Block; block_close = U"-->"; i += 4; break; }
          if (ch == '"' || ch == '\'') { st = State::String; quote = ch; ++i; break; }
          ++i;
          break;
        }
        if (fam == CommentStyle::Sql) {
          if (at(i, U"--")) { st = State::Line; i += 2; break; }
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
  std::size_t chars = parsers::text::char_count(trimmed);
  if (chars < 30 || double(chars) / double(n) < 0.01) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tessaro_lib::scanner::comment_extractor
