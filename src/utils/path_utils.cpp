/*
 * Normalizes, splits and compares path text in both Windows and Posix shape, then answers
 * questions about the real entries behind it: volume kind, access, times, MD5 and decoded text.
 * The text half works from bytes alone; pattern_components picks a splitter by the shape of the
 * text, and the containment tests compare the resulting component lists. The other half asks the
 * file system, and it keeps "cannot be reached" apart from "is gone" when probing a folder.
 */
#include "utils/path_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/directory_enum.h"
#include "platform/long_path.h"
#include "platform/volumes.h"
#include "support/charset.h"
#include "support/file_time.h"
#include "support/hash.h"
#include "support/text.h"
#include "support/regular_file.h"

namespace tessaro_lib::utils::path_utils {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Drops "\\?\" or turns "\\?\UNC\" into "\\".
std::string strip_verbatim(std::string_view t) {
  // The UNC form is tested first because the shorter prefix matches it too. "\\?\UNC\srv\share"
  // loses 8 characters and becomes "\\srv\share".
  if (starts_with(t, "\\\\?\\UNC\\")) return "\\\\" + std::string(t.substr(8));
  if (starts_with(t, "\\\\?\\")) return std::string(t.substr(4));
  return std::string(t);
}

// Empty names and "." are dropped, so "a//./b" gives "a" and "b". A ".." is kept as a name and not
// resolved.
void split_into(std::string_view rest, char sep, Components& out) {
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find(sep, i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view name = rest.substr(i, j - i);
    if (!name.empty() && name != ".") out.emplace_back(name);
    i = j + 1;
  }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool eq_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string join(const Components& c, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < c.size(); ++i) {
    if (i > from) out += sep;
    out += c[i];
  }
  return out;
}

}  // namespace

bool is_windows_shaped(std::string_view text) {
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '\\') return true;  // UNC, verbatim, or a drive-relative root
  return t.size() >= 2 && t[1] == ':' && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'));
}

// Backslashes change only in Windows-shaped text: "C:\a\b" becomes "C:/a/b", while "/a\b" keeps
// its backslash as part of the name.
std::string slash_separators(std::string_view text) {
  std::string s(text);
  if (is_windows_shaped(text))
    for (char& c : s)
      if (c == '\\') c = '/';
  return s;
}

std::string display_path_text(std::string_view text) { return strip_verbatim(text); }

Components split_components(std::string_view text) {
  Components out;
  // The root becomes a component of its own, so "/a" and "a" split differently and do not compare
  // equal.
  if (starts_with(text, "/")) out.emplace_back("/");
  split_into(text, '/', out);
  return out;
}

// "\\?\c:\Data\x" gives "C:", "Data", "x", and "\\srv\share" gives "unc", "srv", "share". The
// first component thus tells the later comparisons that the path is a Windows one.
Components strip_verbatim_prefix(std::string_view text) {
  std::string t = strip_verbatim(text);
  // Slashes are turned before the prefix tests, so "//srv/share" is split as a UNC path too.
  for (char& c : t)
    if (c == '/') c = '\\';
  Components out;
  std::string_view rest = t;
  if (starts_with(rest, "\\\\")) {
    out.emplace_back("unc");
    rest.remove_prefix(2);
  } else if (rest.size() >= 2 && rest[1] == ':') {
    char d = rest[0];
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 'a' + 'A');
    out.push_back(std::string(1, d) + ":");
    rest.remove_prefix(2);
  }
  split_into(rest, '\\', out);
  return out;
}

// Blank text gives nullopt. Text with a UNC start or a colon in second place takes the Windows
// splitter, and the rest is split on "/".
std::optional<Components> pattern_components(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  std::string rest = strip_verbatim(t);
  if (rest.size() >= 2 && (starts_with(rest, "\\\\") || rest[1] == ':')) return strip_verbatim_prefix(t);
  return split_components(t);
}

// Rebuilds the text from its components, which removes doubled and trailing separators:
// "c:/Data//x/" becomes "C:\Data\x". Blank text, or text such as "." that leaves no component,
// gives an empty string.
std::string normalize_path_pattern(std::string_view text) {
  auto comps = pattern_components(text);
  if (!comps || comps->empty()) return {};
  const Components& c = *comps;
  const std::string& first = c[0];
  if (first == "unc" && c.size() >= 3) {
    std::string out = "\\\\" + c[1] + "\\" + c[2];
    if (c.size() > 3) out += "\\" + join(c, 3, "\\");
    return out;
  }
  if (!first.empty() && first.back() == ':') {
    // A bare drive gets its backslash back, so that "c:" is written as the root "C:\".
    if (c.size() == 1) return first + "\\";
    return first + "\\" + join(c, 1, "\\");
  }
  if (first == "/") {
    if (c.size() == 1) return "/";
    return "/" + join(c, 1, "/");
  }
  return join(c, 0, "/");
}

std::string rule_display_text(std::string_view pattern, std::string_view match_pattern) {
  std::string_view t = trim(pattern);
  return t.empty() ? std::string(match_pattern) : std::string(t);
}

std::string rule_display_path(std::string_view pattern, std::string_view match_pattern) {
  return normalize_path_pattern(rule_display_text(pattern, match_pattern));
}

std::optional<std::string> normalize_root_prefix(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  std::string s = slash_separators(t);
  // Text made of slashes alone returns before the loop below, which would strip it to nothing.
  // "/srv/data//" goes on and becomes "/srv/data".
  if (s.find_first_not_of('/') == std::string::npos) return s;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool is_plain_absolute(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  // The bound includes the end of the text so that a trailing slash yields one last empty
  // component. "/a/" is therefore rejected, as are "/a//b" and "/a/../b".
  for (size_t i = 1; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    i = j + 1;
  }
  return true;
}

bool is_same_or_under(std::string_view path, std::string_view root) {
  auto r = normalize_root_prefix(root);
  if (!r) return false;
  const std::string p = slash_separators(path);
  if (p == *r) return true;
  // The root "/" needs its own case, since the test below would look for a second slash at index
  // 1.
  if (*r == "/") return starts_with(p, "/");
  // The character after the prefix must be a separator. For the root "/srv/data", the path
  // "/srv/database" has "b" at index 9 and is not under it.
  return p.size() > r->size() && starts_with(p, *r) && p[r->size()] == '/';
}

std::string stable_text_hash(std::string_view text) {
  std::string bytes(text);
  // The byte 0xFF does not occur in valid UTF-8, so it can mark the end of the text. Leaving it
  // out would change every hash.
  bytes.push_back(static_cast<char>(0xFF));
  return support::hash::hex_u64(support::hash::sip13(bytes));
}

// Case is folded for Posix text as well, so "/Srv/Data/" and "/srv/data" share a key. The root "/"
// becomes the empty key.
std::string normalize_path_key_trimmed(std::string_view text) {
  std::string s = slash_separators(text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return support::text::to_lower(s);
}

bool is_windows_root(std::string_view first) {
  return first == "unc" || (!first.empty() && first.back() == ':');
}

// Tests whether b is a prefix of a. An empty b matches anything, so callers have to reject an
// empty root themselves.
bool components_start_with(const Components& a, const Components& b, bool ignore_case) {
  if (a.size() < b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    if (ignore_case ? !eq_fold(a[i], b[i]) : a[i] != b[i]) return false;
  }
  return true;
}

bool is_within_root(std::string_view path, std::string_view root) {
  auto p = pattern_components(path);
  auto r = pattern_components(root);
  if (!p || !r || r->empty()) return false;
  // Case is ignored only when both sides start with a Windows root: "c:\data\x" lies within
  // "C:\Data", but "/data/x" does not lie within "/Data".
  bool fold = !p->empty() && is_windows_root(p->front()) && is_windows_root(r->front());
  return components_start_with(*p, *r, fold);
}

bool same_path_components(std::string_view a, std::string_view b) {
  auto p = pattern_components(a);
  auto r = pattern_components(b);
  if (!p || !r || r->empty() || p->size() != r->size()) return false;
  // Both lists have a first element here: r is not empty and p has the same size.
  bool fold = is_windows_root(p->front()) && is_windows_root(r->front());
  return components_start_with(*p, *r, fold);
}

// The set must hold keys made by normalize_path_key_trimmed; raw paths in it would not match.
bool not_in_key_set(const std::set<std::string>& keys, std::string_view text) {
  return keys.count(normalize_path_key_trimmed(text)) == 0;
}

// "c:\x\y" gives "C:\" and "\\srv\share\dir" gives "\\srv\share\". A UNC path without both server
// and share gives nullopt, as does Posix text.
std::optional<std::string> windows_volume_root(std::string_view text) {
  std::string t = strip_verbatim(text);
  for (char& c : t)
    if (c == '/') c = '\\';
  if (starts_with(t, "\\\\")) {
    std::string_view rest = t;
    while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    Components parts;
    size_t i = 0;
    for (int k = 0; k < 2; ++k) {
      size_t j = rest.find('\\', i);
      if (j == std::string_view::npos) j = rest.size();
      // After the last part, i lies one past the end, and substr would throw there. For "srv", i
      // is 4 with a size of 3; the clamp turns the second part into an empty one, which is refused
      // below.
      parts.emplace_back(trim(rest.substr(std::min(i, rest.size()), j - std::min(i, rest.size()))));
      i = j + 1;
    }
    if (parts[0].empty() || parts[1].empty()) return std::nullopt;
    return "\\\\" + parts[0] + "\\" + parts[1] + "\\";
  }
  if (t.size() >= 2 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z')) && t[1] == ':') {
    char d = t[0];
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 'a' + 'A');
    return std::string(1, d) + ":\\";
  }
  return std::nullopt;
}

// nullopt means the kind is not known, as for a drive letter, a relative path or a volume that
// gives no answer. The callers below take it as neither network nor removable.
std::optional<uint32_t> volume_drive_type(std::string_view path, platform::Volumes& volumes) {
  // Windows-shaped text names a volume we cannot reach here; a UNC share is remote.
  if (auto root = windows_volume_root(path)) {
    if (starts_with(*root, "\\\\")) return kDriveRemote;
    return std::nullopt;
  }
  if (path.empty() || path[0] != '/') return std::nullopt;
  auto kind = volumes.kind_of(path);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case platform::VolumeKind::Removable: return kDriveRemovable;
    case platform::VolumeKind::Network: return kDriveRemote;
    case platform::VolumeKind::Fixed: return kDriveFixed;
  }
  return std::nullopt;
}

// Looks at the text alone and asks no volume, and it accepts the "//" spelling too.
bool has_unc_prefix(std::string_view path) {
  return starts_with(path, "\\\\") || starts_with(path, "//") || starts_with(path, "\\\\?\\UNC\\");
}

bool is_network_path(std::string_view path, platform::Volumes& volumes) {
  if (starts_with(path, "\\\\") || starts_with(path, "\\\\?\\UNC\\")) {
    // A verbatim local path (\\?\C:\...) is not a share.
    if (!(starts_with(path, "\\\\?\\") && !starts_with(path, "\\\\?\\UNC\\"))) return true;
  }
  auto t = volume_drive_type(path, volumes);
  return t && *t == kDriveRemote;
}

bool is_removable_volume(std::string_view path, platform::Volumes& volumes) {
  auto t = volume_drive_type(path, volumes);
  return t && *t == kDriveRemovable;
}

bool is_dot_name(std::string_view name) { return starts_with(name, ".") && name != "." && name != ".."; }

bool has_hidden_attribute(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (!is_dot_name(slash == std::string_view::npos ? path : path.substr(slash + 1))) return false;
  struct ::stat st;
  const platform::AtPath at{std::string(path)};
  // A dot name is not enough, the entry must also exist. The flag 0 follows links, so a dot-named
  // link whose target is gone is not reported as hidden.
  return at.ok() && ::fstatat(at.dirfd(), at.rest(), &st, 0) == 0;
}

bool has_system_attribute(std::string_view) { return false; }

// The root is probed before the path, because a missing path proves something only while its root
// can be read. An error code means the folder could not be judged; Missing means it is really
// gone.
std::variant<DirectoryAccess, std::error_code> probe_directory_access(platform::FileSystem& fs,
                                                                      const std::string& path,
                                                                      const std::string& root,
                                                                      std::optional<uint64_t> device,
                                                                      const SeenOnVolume& seen) {
  auto listing = fs.open_directory(root);
  if (auto* e = std::get_if<platform::OsError>(&listing)) return std::error_code(e->code, std::generic_category());
  auto first = std::get<std::unique_ptr<platform::DirectoryListing>>(listing)->next();
  // An empty root may be a mount point whose volume is gone: on another volume than the folder's
  // files were seen on it proves nothing about its contents. On theirs it is a folder the user
  // emptied, and treating it as away kept every retry below it waiting for good.
  if (!first) {
    auto at = fs.stat_no_follow(root);
    const auto* s = std::get_if<platform::EntryStat>(&at);
    // Device 0 counts as unknown. The empty root is accepted when its device equals the given one
    // or when seen confirms it; with neither, it is reported as ENOENT.
    const bool emptied = s && s->kind == platform::EntryKind::Directory && s->device != 0 &&
                         ((device && *device == s->device) || (seen && seen(s->device)));
    if (!emptied) return std::error_code(ENOENT, std::generic_category());
  } else if (auto* e = std::get_if<platform::OsError>(&*first)) {
    return std::error_code(e->code, std::generic_category());
  }
  // The link itself is examined, so a symbolic link counts as Present even when its target is
  // gone.
  auto st = fs.stat_no_follow(path);
  if (std::holds_alternative<platform::EntryStat>(st)) return DirectoryAccess::Present;
  const int code = std::get<platform::OsError>(st).code;
  if (code == ENOENT || code == ENOTDIR) {
    // The path may be absent because a volume mounted between root and path is away. That is
    // returned as an error, so that the caller does not take the folder for deleted.
    if (device && platform::on_away_volume(fs, path, root, *device)) return std::error_code(ENOENT, std::generic_category());
    return DirectoryAccess::Missing;
  }
  return std::error_code(code, std::generic_category());
}

std::variant<DirectoryAccess, std::error_code> probe_directory_access(const std::string& path,
                                                                      const std::string& root,
                                                                      std::optional<uint64_t> device) {
  return probe_directory_access(*platform::linux_file_system(), path, root, device);
}

// A link to a directory is accepted, since stat follows it. The first known folder with the same
// trimmed, lower-cased key gives the kind, while the result keeps the caller's spelling of the
// path. A folder with no match becomes "custom" and carries its path in the last field as well.
std::optional<KnownDirectory> resolve_known_directory(const std::vector<KnownFolder>& known,
                                                      const std::string& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::string key = normalize_path_key_trimmed(path);
  for (const auto& k : known)
    if (normalize_path_key_trimmed(k.path) == key) return KnownDirectory{path, k.source_kind, std::nullopt};
  return KnownDirectory{path, "custom", path};
}

support::Result<uint64_t> modified_unix_seconds(const struct ::stat& st) {
  if (st.st_mtim.tv_sec < 0) return support::err("system time before the Unix epoch");
  return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

support::Result<FileTimes> read_file_times(const std::string& path) {
  struct ::statx sx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return support::err(std::strerror(errno));
  // A file system may not supply a birth time even when asked, so the returned mask decides
  // whether the field is used. Without that test an unfilled field would pass for a real time.
  return file_times_from(sx.stx_size, sx.stx_mtime.tv_sec,
                         (sx.stx_mask & STATX_BTIME) ? std::optional<int64_t>(sx.stx_btime.tv_sec) : std::nullopt,
                         sx.stx_ctime.tv_sec, sx.stx_atime.tv_sec);
}

FileTimes file_times_from(uint64_t size, int64_t modified, std::optional<int64_t> birth, int64_t changed,
                          int64_t accessed) {
  FileTimes t;
  t.size = size;
  t.modified_at = support::stored_modified_secs(modified);
  // Times before 1970 fall back to the modification time, so modified_at must be set before this
  // is called. A negative birth time takes this path too and does not fall back to the change
  // time.
  auto other = [&](int64_t s) { return s < 0 ? t.modified_at : static_cast<uint64_t>(s); };
  // Without a birth time the change time is the nearest stand-in for creation.
  t.created_at = other(birth.value_or(changed));
  t.accessed_at = other(accessed);
  return t;
}

support::Result<std::string> file_md5_hex(const std::string& path) {
  int fd = support::open_regular_file(path);  // a FIFO put in its place would wait
  if (fd < 0) return support::err(std::string("打开文件失败: ") + std::strerror(errno));
  support::hash::Digest md5(support::hash::Digest::Kind::Md5);
  // Large reads, few calls; one buffer per thread.
  thread_local std::vector<char> buf(std::size_t{1} << 17);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so the same read is tried again.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it before the message is built.
      int e = errno;
      ::close(fd);
      return support::err(std::string("读取文件失败: ") + std::strerror(e));
    }
    if (n == 0) break;
    md5.update(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return md5.finish_hex();
}

// Returns the decoded text without its mark. A mark decides the encoding; without one, valid UTF-8
// is returned unchanged before any guessing, and the detector is asked for the remaining bytes.
std::string detect_text_bom(std::string_view bytes) {
  using support::charset::Bom;
  size_t mark = 0;
  Bom bom = support::charset::detect_bom(bytes, &mark);
  const char* enc = bom == Bom::Utf8 ? "UTF-8" : bom == Bom::Utf16Le ? "UTF-16LE" : bom == Bom::Utf16Be ? "UTF-16BE" : nullptr;
  if (enc) {
    auto d = support::charset::decode(bytes.substr(mark), enc);
    return d ? d->text : support::text::utf8_lossy(bytes.substr(mark));
  }
  if (support::text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string guess = support::charset::detect(bytes);
  // The bytes have already failed as UTF-8, so a guess of UTF-8 or ASCII cannot be right and
  // windows-1252 is used in its place.
  if (guess.empty() || guess == "UTF-8" || guess == "ASCII") guess = "windows-1252";
  auto d = support::charset::decode(bytes, guess);
  if (!d) d = support::charset::decode(bytes, "windows-1252");
  return d ? d->text : support::text::utf8_lossy(bytes);
}

// The query is expected to return the length written when the buffer is large enough, and
// otherwise the size it needs. Zero is a failure.
std::optional<std::u16string> read_windows_directory(const WindowsDirectoryQuery& query) {
  constexpr std::uint32_t kFirst = 260;
  std::u16string buffer(kFirst, u'\0');
  const std::uint32_t first = query(buffer.data(), kFirst);
  if (first == 0) return std::nullopt;
  if (first < kFirst) return buffer.substr(0, first);
  buffer.assign(static_cast<std::size_t>(first) + 1, u'\0');
  const std::uint32_t second = query(buffer.data(), first + 1);
  // With 300 returned at first, the second call gets room for 301 units. An answer above 300 means
  // the directory changed between the calls and may not have fitted, so nothing is returned.
  if (second == 0 || second > first) return std::nullopt;
  return buffer.substr(0, second);
}

std::optional<std::filesystem::path> system_windows_directory() { return std::nullopt; }

}  // namespace tessaro_lib::utils::path_utils
