// The ZIP reader behind the OCR engine's Office picture walk.
#pragma once

#include <filesystem>
#include <memory>

#include "ocr/office/archive.h"
#include "support/result.h"

namespace tessaro_lib::scanner::parsers {

// Opens the file as a ZIP package; failure: the ZIP reader's message.
support::Result<std::shared_ptr<ocr::office::PackageArchive>> open_office_package(const std::filesystem::path& path);
// The same over an open descriptor, which it takes over.
support::Result<std::shared_ptr<ocr::office::PackageArchive>> open_office_package_fd(int fd);
// The same over bytes in memory, which must outlive the package.
support::Result<std::shared_ptr<ocr::office::PackageArchive>> open_office_package_bytes(std::string_view bytes);

}  // namespace tessaro_lib::scanner::parsers
