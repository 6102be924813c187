// A picture that a Markdown file refers to, resolved only when it is a relative reference to
// an image file inside the Markdown file's own folder (symbolic links resolved first).
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/file_scope.h"
#include "preview/preview.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessaro_lib::preview {

namespace fs = std::filesystem;

namespace {

// Undoes %XX escapes in one pass, so "%2541" gives "%41" and is not decoded again. An escape
// without two characters after it refuses the whole reference: in "a%4" the sign is at 1, and 1 +
// 2 reaches the size 3.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto byte = support::hash::from_hex(s.substr(i + 1, 2));
    if (!byte) return std::nullopt;
    out += *byte;
    i += 2;
  }
  return out;
}

// Works on decoded characters because bytes 0x80 to 0x9F also occur as UTF-8 continuation bytes:
// "À" is C3 80 and must pass. next_char moves i forward, and the caller has already checked that
// the text is valid UTF-8.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = support::text::next_char(s, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool is_markdown_image(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name such as ".png" has nothing before its dot and is refused; "a.b.PNG" yields "png".
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = support::text::ascii_lower(name.substr(dot + 1));
  for (std::string_view ok : {"png", "jpg", "jpeg", "gif", "webp", "bmp", "ico"})
    if (ext == ok) return true;
  return false;
}

// The relative path a reference names, or nothing when it must be refused.
std::optional<std::string> relative_reference(std::string_view reference) {
  // Decoding comes first so that the checks below see what an escape hides: "img%2F..%2Fa.png"
  // becomes "img/../a.png" and fails on its ".." segment.
  auto decoded = percent_decode(reference);
  if (!decoded || !support::text::is_valid_utf8(*decoded)) return std::nullopt;
  std::string_view s = support::text::trim(*decoded);
  if (s.empty() || s.front() == '/' || s.front() == '\\') return std::nullopt;
  const std::size_t sep = s.find_first_of("/\\");
  const std::size_t colon = s.find(':');
  if (colon != std::string_view::npos && (sep == std::string_view::npos || colon < sep)) return std::nullopt;
  if (s.find_first_of("?#") != std::string_view::npos || has_control(s)) return std::nullopt;
  std::string rel;
  std::string_view rest = s;
  while (true) {
    const std::size_t cut = rest.find_first_of("/\\");
    std::string_view seg = rest.substr(0, cut);
    // Empty and "." segments drop out, so ".\img//a.png" becomes "img/a.png".
    if (!seg.empty() && seg != ".") {
      if (seg == ".." || seg.find(':') != std::string_view::npos) return std::nullopt;
      if (!rel.empty()) rel += '/';
      rel += seg;
    }
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  if (rel.empty() || !is_markdown_image(rel)) return std::nullopt;
  return rel;
}

}  // namespace

support::Result<std::string> resolve_markdown_preview_asset(std::string_view markdown_path, std::string_view asset) {
  auto rel = relative_reference(asset);
  if (!rel) return support::err(kAssetBlocked);
  auto md = platform::real_path(std::string(markdown_path));
  if (!md) return support::err(kReadFailed);
  const fs::path md_path(*md);
  if (!md_path.has_parent_path() || md_path.parent_path() == md_path) return support::err(kReadFailed);
  const std::string dir = md_path.parent_path().string();
  auto image = platform::real_path((md_path.parent_path() / *rel).string());
  // Both paths have their links resolved by now, so a link in the folder that leads outside it is
  // blocked even though the reference had no "..".
  if (!image || *image == dir || !platform::is_same_or_inside(*image, dir)) return support::err(kAssetBlocked);
  struct stat st {};
  if (::stat(image->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return support::err(kAssetBlocked);
  return support::text::utf8_lossy(*image);
}

}  // namespace tessaro_lib::preview
