// The extraction entry: one admitted file in, the content for the full-text index out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "scanner/extraction_runtime.h"
#include "scanner/parsers/bounded_source.h"
#include "scanner/parsers/outcome.h"

namespace tessaro_lib::scanner::parsers {

using extraction_runtime::ExtractionLimits;

enum class ContainerFormat { Zip, Ole2, Pdf, Text };
std::string_view name_of(ContainerFormat f);
ContainerFormat detect_container(std::string_view bytes);

bool is_plain_text_ext(std::string_view ext);  // ASCII case ignored
bool is_rich_document_ext(std::string_view ext);
// The format a lower-cased extension is read in: a WPS Office document (".wps") as Word's binary
// format, a presentation (".dps") as PowerPoint's; any other as itself.
std::string_view read_as(std::string_view ext);
ContainerFormat expected_format_for_ext(std::string_view ext);
std::optional<std::string> rescue_extension(ContainerFormat detected, std::string_view ext);
ExtractResult rich_text_outcome(std::optional<std::string> text);

// Takes ownership of fd; never reads past `size` bytes.
ExtractResult extract_text(const std::filesystem::path& path, int fd, std::uint64_t size, const ExtractionLimits& limits);
ExtractResult extract_rich_document(std::string_view ext, std::string_view bytes, std::uint64_t size,
                                    std::string_view path, const ExtractionLimits& limits);

// The older text-only road used by exact-text search.
std::optional<std::string> extract_text_legacy(const std::filesystem::path& path, std::uint64_t size);
std::optional<std::string> extract_legacy_dispatch(std::string_view ext, std::string_view bytes, std::uint64_t size,
                                                   std::string_view path, const ExtractionLimits& limits);

}  // namespace tessaro_lib::scanner::parsers
