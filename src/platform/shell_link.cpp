#include "platform/shell_link.h"

#include <unicode/unistr.h>

#include <filesystem>

namespace tessaro_lib::platform {

namespace {

void u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t filetime(std::int64_t unix_secs) {
  if (unix_secs <= 0) return 0;
  return (static_cast<std::uint64_t>(unix_secs) + 11644473600ull) * 10000000ull;
}

std::u16string utf16(const std::string& s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<std::size_t>(u.length()));
}

// The ANSI copy of a path: characters outside ASCII become '?', as a code page without them does.
std::string ansi(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

void unicode_z(std::string& out, const std::u16string& s) {
  for (char16_t c : s) u16(out, c);
  u16(out, 0);
}

void string_data(std::string& out, const std::u16string& s) {
  const std::size_t n = std::min<std::size_t>(s.size(), 0xffff);
  u16(out, static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) u16(out, s[i]);
}

}  // namespace

std::string shell_link_bytes(const ShellLinkTarget& target, const std::string& link_path) {
  namespace fs = std::filesystem;
  const std::u16string base = utf16(target.path);
  const fs::path t(target.path);
  std::string rel = t.lexically_relative(fs::path(link_path).parent_path()).string();
  if (rel.empty()) rel = target.path;
  else if (rel.rfind("..", 0) != 0) rel = "./" + rel;
  const std::u16string relative = utf16(rel);
  const std::u16string working = utf16(t.parent_path().string());

  std::string out;
  // ShellLinkHeader
  u32(out, 0x4C);
  const unsigned char clsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  out.append(reinterpret_cast<const char*>(clsid), 16);
  u32(out, kLinkHasLinkInfo | kLinkHasRelativePath | kLinkHasWorkingDir | kLinkIsUnicode);
  u32(out, target.is_dir ? 0x10 : 0x20);  // FILE_ATTRIBUTE_DIRECTORY / FILE_ATTRIBUTE_ARCHIVE
  u64(out, filetime(target.created));
  u64(out, filetime(target.accessed));
  u64(out, filetime(target.modified));
  u32(out, static_cast<std::uint32_t>(target.size & 0xffffffffu));
  u32(out, 0);       // icon index
  u32(out, 1);       // SW_SHOWNORMAL
  u16(out, 0);       // hot key
  u16(out, 0);
  u32(out, 0);
  u32(out, 0);

  // LinkInfo with the Unicode offsets (header size 0x24)
  const std::size_t info = out.size();
  u32(out, 0);  // LinkInfoSize, filled below
  u32(out, 0x24);
  u32(out, 0x1);  // VolumeIDAndLocalBasePath
  const std::size_t offsets = out.size();
  for (int i = 0; i < 6; ++i) u32(out, 0);  // volume id, base path, network, suffix, base path U, suffix U
  const auto rel_off = [&] { return static_cast<std::uint32_t>(out.size() - info); };
  put_u32(out, offsets + 0, rel_off());
  u32(out, 0x11);  // VolumeID: size, DRIVE_FIXED, serial, label offset, empty label
  u32(out, 3);
  u32(out, 0);
  u32(out, 0x10);
  out += '\0';
  put_u32(out, offsets + 4, rel_off());
  out += ansi(base);
  out += '\0';
  put_u32(out, offsets + 12, rel_off());
  out += '\0';
  put_u32(out, offsets + 16, rel_off());
  unicode_z(out, base);
  put_u32(out, offsets + 20, rel_off());
  u16(out, 0);
  put_u32(out, info, static_cast<std::uint32_t>(out.size() - info));

  // StringData, then the terminal block of ExtraData
  string_data(out, relative);
  string_data(out, working);
  u32(out, 0);
  return out;
}

}  // namespace tessaro_lib::platform
