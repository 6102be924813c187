// The rich copy: the "HTML Format" payload codec, the normalization that writes the inline
// pictures of a rich copy to files in a lease directory and puts the rewritten HTML back on the
// clipboard, and the sweep of leases the clipboard no longer names.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clipboard.h"
#include "support/result.h"

namespace tessaro_lib::clipboard_cmds {

inline constexpr std::size_t kMaxHtmlBytes = 33554432;
inline constexpr std::size_t kMaxImages = 32;
inline constexpr std::size_t kMaxImageBytes = 8388608;
inline constexpr std::size_t kMaxTotalImageBytes = 33554432;
inline constexpr int64_t kLeaseMaxAgeSeconds = 600;

// ---- the HTML Format payload ----
// The document of a payload: trailing NULs dropped, then everything before the first "<html"
// (ASCII case ignored); the whole text when there is none.
std::string document_from_html_format(std::string_view text);
// Header with 10-digit byte offsets, the body (the document, wrapped in fragment markers unless
// it has both), one NUL.
support::Result<std::string> build_html_clipboard_payload(std::string_view document, std::string_view source_url);

// ---- the pictures ----
support::Result<std::size_t> count_data_images(std::string_view html);
// Writes each data: picture to lease_dir/image-NNN.ext and puts the file name in its place.
support::Result<std::pair<std::string, std::size_t>> materialize_data_images(std::string_view html,
                                                                             const std::filesystem::path& lease_dir);
std::string inject_base_href(std::string_view html, std::string_view base);
// "file:///" and the path, "\" as "/", bytes outside [A-Za-z0-9-._~:/] percent-encoded.
std::string file_url_from_path(const std::filesystem::path& path);
// The first "rich-clipboard/copy-…" lease named in the text.
support::Result<std::optional<std::string>> lease_from_html(std::string_view html);
// Strict RFC 4648 Base64 with "=" padding in canonical form.
std::optional<std::string> decode_base64(std::string_view text);

// ---- leases ----
// Removes entries of `root` at least 600 s old, except the one named `protected_name`.
void sweep_rich_clipboard_root(const std::filesystem::path& root, const std::optional<std::string>& protected_name);
support::Status rich_clipboard_cleanup_once(platform::Clipboard& clipboard, const std::filesystem::path& root);
// The clean-up loop on a detached thread: one sweep, then one every 60 s.
void start_cleanup_thread(std::shared_ptr<platform::Clipboard> clipboard, std::filesystem::path root);

// data_dir/temp/rich-clipboard.
std::filesystem::path rich_clipboard_root(const std::filesystem::path& data_dir);

// The body of normalize_rich_clipboard_images: the number of pictures written to files.
support::Result<uint64_t> normalize_rich_clipboard(platform::Clipboard& clipboard, const std::filesystem::path& data_dir,
                                                   const std::string& marker, uint64_t expected_count,
                                                   const std::string& window);

// Logs of the rich clipboard go to this target.
inline constexpr const char* kLogTarget = "tessaro_lib::commands::clipboard_cmds";

}  // namespace tessaro_lib::clipboard_cmds
