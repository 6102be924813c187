#include "image_format/image_format.h"

#include "support/text.h"

namespace tessaro_lib::image_format {

namespace {

bool at(std::string_view b, std::size_t off, std::string_view magic) {
  return b.size() >= off + magic.size() && b.substr(off, magic.size()) == magic;
}

std::string_view skip_white(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!support::text::is_white_space(support::text::next_char(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

}  // namespace

bool sniff_svg(std::string_view bytes) {
  if (!support::text::is_valid_utf8(bytes)) return false;
  std::string_view s = bytes;
  while (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  s = skip_white(s);
  if (s.size() < 4) return false;
  if (s.starts_with("<svg")) return true;
  if (!s.starts_with("<?xml")) return false;
  const std::size_t end = s.find("?>", 5);
  if (end == std::string_view::npos) return false;
  s = skip_white(s.substr(end + 2));
  return s.size() >= 4 && s.starts_with("<svg");
}

std::optional<ImageFormat> sniff(std::string_view b) {
  if (at(b, 0, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (at(b, 0, "\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
  if (b.size() >= 6 && at(b, 0, "GIF8") && (at(b, 4, "7a") || at(b, 4, "9a"))) return ImageFormat::Gif;
  if (at(b, 0, "RIFF") && at(b, 8, "WEBP")) return ImageFormat::Webp;
  if (at(b, 0, "BM")) return ImageFormat::Bmp;
  if (at(b, 0, std::string_view("\0\0\1\0", 4)) || at(b, 0, std::string_view("\0\0\2\0", 4))) return ImageFormat::Ico;
  if (at(b, 4, "ftyp") && (at(b, 8, "avif") || at(b, 8, "avis"))) return ImageFormat::Avif;
  if (sniff_svg(b)) return ImageFormat::Svg;
  return std::nullopt;
}

}  // namespace tessaro_lib::image_format
