// Opening a file the program reads as a document: only a regular file, and never a wait on one
// that is not (opening a FIFO for reading blocks until a writer comes).
#pragma once

#include <filesystem>

namespace tessaro_lib::support {

// A descriptor for reading `path`, or -1 with errno set (EINVAL when it is a FIFO, a device, a
// socket or a folder). Without `follow_links` a link as the last component is refused (ELOOP).
int open_regular_file(const std::filesystem::path& path, bool follow_links = true);

}  // namespace tessaro_lib::support
