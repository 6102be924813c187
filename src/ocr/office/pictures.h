// Pictures inside Word, PowerPoint and Excel packages as OCR units: where each sits in the
// document's extracted text, which entry holds it, and how the document crops, mirrors and
// turns it. A picture that cannot be resolved keeps a unit with its error; only damage to the
// package or to the parts leading to the pictures fails the whole document.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ocr/image/image.h"
#include "ocr/office/archive.h"
#include "ocr/office/xml_tree.h"
#include "support/result.h"

namespace tessaro_lib::ocr::office {

inline constexpr std::uint64_t kExpansionLimit = 67108864;

struct Crop {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Crop&) const = default;
};

struct OfficeImageUnit {
  std::string source_id;
  std::string anchor;
  std::string target;
  std::optional<std::string> error;
  std::uint64_t position = 0;
  Crop crop;
  std::uint32_t quarter_turns = 0;
  bool flip_h = false;
  bool flip_v = false;
};

struct OfficePackage {
  std::shared_ptr<const PackageArchive> archive;
  std::vector<OfficeImageUnit> units;
};

using Relationships = std::map<std::string, std::string, std::less<>>;

// Every failure fails the document; the text is the OcrError display form.
support::Result<OfficePackage> extract_images(std::shared_ptr<const PackageArchive> archive, std::string_view extension,
                                              std::string_view text);
OfficePackage open_package(std::shared_ptr<const PackageArchive> archive);
// The unit's picture decoded to RGB, cropped, mirrored, turned and fitted to the input limits.
support::Result<image::RgbImage> decode_office_unit(const OfficePackage& package, const OfficeImageUnit& unit);

support::Result<std::string> read_part_bytes(const PackageArchive& package, std::string_view name);
support::Result<std::string> read_part_text(const PackageArchive& package, std::string_view name);
support::Result<XmlTree> read_part_xml(const PackageArchive& package, std::string_view name);
support::Result<Relationships> load_relationships(const PackageArchive& package, std::string_view part);
support::Status collect_part_images(std::vector<OfficeImageUnit>& units, const PackageArchive& package,
                                    std::string_view part, std::string_view anchor, std::string_view text,
                                    std::uint64_t& cursor);
// Appends exactly one unit for the picture element `element` of `tree`.
void push_image(std::vector<OfficeImageUnit>& units, std::string_view part, std::string_view anchor,
                const XmlTree& tree, std::size_t element, const Relationships& rels, std::uint64_t position);
void filter_small_images(const PackageArchive& package, std::vector<OfficeImageUnit>& units);

// Workbooks: drawings, legacy drawings, native cell pictures and DISPIMG cells.
support::Status extract_workbook_images(std::vector<OfficeImageUnit>& units, const PackageArchive& package,
                                        std::string_view text);
// value-metadata index → picture entry
support::Result<std::map<std::uint64_t, std::string>> native_cell_picture_targets(const PackageArchive& package);
// Unsigned decimal with an optional "+"; nullopt otherwise.
std::optional<std::uint64_t> parse_chain_index(const std::string* text);

// Moves `cursor` past the next occurrence of `needle` at or after it, if any.
void advance_cursor(std::string_view text, std::string_view needle, std::uint64_t& cursor);

}  // namespace tessaro_lib::ocr::office
