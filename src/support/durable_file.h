// Files that must survive a power loss whole: bytes flushed before a rename, the directory
// flushed after it, so a reader sees the old file or the new one, never a mixture.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::support::durable {

// Writes every byte of `bytes` to `fd`, again after a short write or a signal: 0, or the errno.
int write_all(int fd, std::string_view bytes);

// Creates or truncates `path`, writes every byte and flushes them to disk.
Status write_file(const std::filesystem::path& path, std::string_view bytes);
// Renames `from` over `to` and flushes `to`'s directory.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
Status sync_directory(const std::filesystem::path& directory);
// write_file to "<path>.part", then replace_file onto `path`.
Status write_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tessaro_lib::support::durable
