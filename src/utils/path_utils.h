// Path and file helpers shared by the exclusion rules, the scanner, the watchers and extraction:
// component lists of Windows and slash paths, containment on them, volume and attribute probes,
// file times, a file digest and text decoding.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/volumes.h"
#include "support/result.h"

namespace tessaro_lib::platform {
class FileSystem;
}

namespace tessaro_lib::utils::path_utils {

using Components = std::vector<std::string>;

// ---- normal forms -------------------------------------------------------------------------
// Text in a Windows form: a drive ("C:"), a UNC or verbatim prefix, or a leading "\" (a native
// absolute path starts with "/"). Surrounding white space is ignored.
bool is_windows_shaped(std::string_view text);
// "\" -> "/" in Windows-shaped text only: in a native path a backslash is an ordinary character
// of a file name, so "a\b" and "a/b" stay apart.
std::string slash_separators(std::string_view text);
std::string display_path_text(std::string_view text);
// Slash form: optional leading "/" element, then the names (empty names and "." dropped).
Components split_components(std::string_view text);
// Windows form: "unc" or an upper-cased "X:" first element, then the names.
Components strip_verbatim_prefix(std::string_view text);
// Windows form for text that looks like a Windows path, slash form otherwise; none when blank.
std::optional<Components> pattern_components(std::string_view text);
std::string normalize_path_pattern(std::string_view text);
std::string rule_display_text(std::string_view pattern, std::string_view match_pattern);
std::string rule_display_path(std::string_view pattern, std::string_view match_pattern);

// Trimmed, separators as slash_separators, trailing "/" removed (a text of only slashes kept);
// none when blank.
std::optional<std::string> normalize_root_prefix(std::string_view text);
// The path equals the root or lies below it, compared as slash text (slash_separators), byte-exact.
bool is_same_or_under(std::string_view path, std::string_view root);
// An absolute slash path whose text is its components joined: no empty, "." or ".." piece.
bool is_plain_absolute(std::string_view path);
// SipHash-1-3, zero keys, over the bytes plus 0xFF: 16 lower-case hex digits. Stable, storable.
std::string stable_text_hash(std::string_view text);

// Separators as slash_separators, trailing "/" removed, lower-cased (Unicode).
std::string normalize_path_key_trimmed(std::string_view text);

// ---- comparisons --------------------------------------------------------------------------
bool is_windows_root(std::string_view first);
bool components_start_with(const Components& a, const Components& b, bool ignore_case);
bool is_within_root(std::string_view path, std::string_view root);
bool same_path_components(std::string_view a, std::string_view b);
bool not_in_key_set(const std::set<std::string>& keys, std::string_view text);

// ---- probes (never fail; an unreadable path answers false / none) -------------------------
// Drive types as the Windows call numbers them: 2 removable, 3 fixed, 4 remote.
inline constexpr uint32_t kDriveRemovable = 2;
inline constexpr uint32_t kDriveFixed = 3;
inline constexpr uint32_t kDriveRemote = 4;
// The volume root a Windows path names ("\\srv\share\" or "C:\"), pure text.
std::optional<std::string> windows_volume_root(std::string_view text);
std::optional<uint32_t> volume_drive_type(std::string_view path,
                                          platform::Volumes& volumes = platform::system_volumes());
bool has_unc_prefix(std::string_view path);
bool is_network_path(std::string_view path, platform::Volumes& volumes = platform::system_volumes());
bool is_removable_volume(std::string_view path, platform::Volumes& volumes = platform::system_volumes());
// Linux: a dot name is hidden; there is no system attribute.
bool has_hidden_attribute(std::string_view path);
bool has_system_attribute(std::string_view path);
bool is_dot_name(std::string_view name);

enum class DirectoryAccess { Present, Missing };
// Whether the managed folder's files were seen on the volume of this device number.
using SeenOnVolume = std::function<bool(uint64_t device)>;
// Lists the root and reads its first entry, then reads the path without following a final link:
// not found is Missing, any other failure the error. An empty root is ENOENT (an unmounted mount
// point) unless the root is on the volume the file was seen on (`device`) or, asked only then,
// one the folder's files were (`seen`): then the folder was emptied. With the `device`, a file not
// found on a volume that is away (platform::on_away_volume) is ENOENT too.
std::variant<DirectoryAccess, std::error_code> probe_directory_access(platform::FileSystem& fs,
                                                                      const std::string& path,
                                                                      const std::string& root,
                                                                      std::optional<uint64_t> device = {},
                                                                      const SeenOnVolume& seen = {});
std::variant<DirectoryAccess, std::error_code> probe_directory_access(const std::string& path,
                                                                      const std::string& root,
                                                                      std::optional<uint64_t> device = {});

struct KnownFolder {
  std::string path;
  std::string source_kind;
};
struct KnownDirectory {
  std::string path;
  std::string source_kind;          // the known folder's kind, or "custom"
  std::optional<std::string> custom;  // the path text for a custom kind
};
std::optional<KnownDirectory> resolve_known_directory(const std::vector<KnownFolder>& known,
                                                      const std::string& path);

// ---- metadata and content -----------------------------------------------------------------
struct FileTimes {
  uint64_t size = 0;
  uint64_t created_at = 0;
  uint64_t modified_at = 0;
  uint64_t accessed_at = 0;
};
support::Result<FileTimes> read_file_times(const std::string& path);
// The same record from metadata read elsewhere: times before 1970 read as 0 (modified) or as the
// modified time; without a birth time the change time stands in for creation.
FileTimes file_times_from(uint64_t size, int64_t modified, std::optional<int64_t> birth, int64_t changed,
                          int64_t accessed);
support::Result<uint64_t> modified_unix_seconds(const struct ::stat& st);
support::Result<std::string> file_md5_hex(const std::string& path);
std::string detect_text_bom(std::string_view bytes);

// ---- the Windows directory ----
// The system's query: writes the path into `buffer` (`size` units) and answers its length, or the
// size it needs when it does not fit, or 0 on failure.
using WindowsDirectoryQuery = std::function<std::uint32_t(char16_t* buffer, std::uint32_t size)>;
// Asks with 260 units and, when the path needs more, once more with that size plus one; none when
// the system cannot tell or the path grew between the two calls. The units are kept as they are.
std::optional<std::u16string> read_windows_directory(const WindowsDirectoryQuery& query);
// None here: Linux has no Windows directory to keep out of scanning.
std::optional<std::filesystem::path> system_windows_directory();

}  // namespace tessaro_lib::utils::path_utils
