// OCR records: recognised blocks, projection maps (with the recovery of the base text), content
// blocks, source locations, the model manifest and the engine instance counters.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tessaro_lib::records {

namespace json = support::json;

// One recognised text box; bbox holds the four corners (x, y) in the engine's order.
struct OcrBlock {
  std::string text;
  float confidence = 0;
  std::array<std::array<float, 2>, 4> bbox{};
};
const json::RecordSpec<OcrBlock>& json_record(const OcrBlock*);

// blocks_json of an ocr_units row: one JSON array of blocks.
support::Result<std::vector<OcrBlock>> read_ocr_blocks(std::string_view blocks_json);
std::string write_ocr_blocks(const std::vector<OcrBlock>& blocks);

struct ProjectionRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string source_id;
  bool operator==(const ProjectionRange&) const = default;
};
const json::RecordSpec<ProjectionRange>& json_record(const ProjectionRange*);

struct ProjectionMap {
  std::string base_sha256;
  std::string projected_sha256;
  std::vector<ProjectionRange> ranges;
  bool operator==(const ProjectionMap&) const = default;
};
const json::RecordSpec<ProjectionMap>& json_record(const ProjectionMap*);

support::Result<ProjectionMap> read_projection_map(std::string_view map_json);
std::string write_projection_map(const ProjectionMap& map);
// The map of a text without inserted blocks.
ProjectionMap identity_projection_map(std::string_view text);
// Takes the inserted ranges out of `projected` after checking the map belongs to it. Errors:
// "stored text changed", "invalid persisted range", "base digest mismatch".
support::Result<std::string> recover_base_text(std::string_view projected, const ProjectionMap& map);

// An element of the "blocks" answer of get_ocr_content_blocks.
struct OcrContentBlock {
  std::string text;
  bool ocr = false;
};
const json::RecordSpec<OcrContentBlock>& json_record(const OcrContentBlock*);

// Where an OCR image comes from and how it is oriented.
struct OcrSourceLocation {
  std::string source_id;
  std::string location;
  std::string member;
  std::uint64_t anchor = 0;
  std::array<std::uint32_t, 4> crop{};
  std::uint32_t rotation = 0;
  bool flip_h = false;
  bool flip_v = false;
  std::optional<std::string> source_error;
};
const json::RecordSpec<OcrSourceLocation>& json_record(const OcrSourceLocation*);
// Counts the JSON form against a byte budget: fails with "source manifest cache budget" when it
// is longer than what remains, else takes its length from `remaining`.
support::Status charge_source_location(const OcrSourceLocation& loc, std::uint64_t& remaining);

struct ModelFile {
  std::string name;
  std::string sha256;
  // False unless `sha256` is 64 lower-case hexadecimal digits. The built-in manifest marks the
  // digests it could not record with kUnrecordedDigest, which no file's digest ever equals.
  bool digest_recorded() const;
};
inline constexpr std::string_view kUnrecordedDigest = "unrecorded";
const json::RecordSpec<ModelFile>& json_record(const ModelFile*);

struct ModelManifest {
  std::string package_version;
  std::vector<ModelFile> files;
  // The entry with exactly this name, if any.
  const ModelFile* find(std::string_view name) const;
};
const json::RecordSpec<ModelManifest>& json_record(const ModelManifest*);
support::Result<ModelManifest> read_model_manifest(std::string_view text);
// The manifest document compiled into the program (two-space indentation, final line feed).
std::string_view builtin_model_manifest_json();
support::Result<ModelManifest> read_builtin_model_manifest();

// How many OCR engine instances of each kind exist, were created and were released.
struct OcrInstanceCounts {
  std::array<std::uint64_t, 3> live{};
  std::array<std::uint64_t, 3> created{};
  std::array<std::uint64_t, 3> released{};
};

class OcrInstanceCounters {
 public:
  // Kind bytes other than 0 and 1 count as kind 2 (the shared detector).
  static int kind_index(std::uint8_t kind) { return kind == 0 ? 0 : kind == 1 ? 1 : 2; }
  void count_created(std::uint8_t kind);
  // Never takes a live count below zero.
  void release(std::uint8_t kind);
  OcrInstanceCounts snapshot() const;
  // The process-wide record.
  static OcrInstanceCounters& global();

 private:
  mutable std::mutex mu_;
  OcrInstanceCounts c_;
};

}  // namespace tessaro_lib::records
