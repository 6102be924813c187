// File preview answers and their enumerations (written as bare strings).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace tessaro_lib::records {

namespace json = support::json;

// A descriptor starts at Unsupported, so a file that nothing has classified reads as having no
// preview.
enum class PreviewKind { Document, Text, Image, Audio, Video, Archive, System, Unsupported };
enum class PreviewRenderer {
  Pdf, OfficeWord, Spreadsheet, Presentation, Text, Image, Audio, WebVideo, ArchiveList, SystemOpen, Unsupported
};
enum class PreviewConfidence { Extension, Magic, Container, Heuristic, Unsupported };
enum class PreviewSource { Managed, LocalPath };

// The overloads differ only in the pointer type, so the argument serves to pick the spec for an
// enumeration.
const json::EnumSpec<PreviewKind>& json_enum(const PreviewKind*);
const json::EnumSpec<PreviewRenderer>& json_enum(const PreviewRenderer*);
const json::EnumSpec<PreviewConfidence>& json_enum(const PreviewConfidence*);
const json::EnumSpec<PreviewSource>& json_enum(const PreviewSource*);

// Both sizes are unsigned 64-bit, so an entry of more than 4 GiB still fits.
struct ArchiveEntry {
  std::string name;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  bool is_dir = false;
  bool encrypted = false;
};
using ArchiveEntryView = ArchiveEntry;
const json::RecordSpec<ArchiveEntry>& json_record(const ArchiveEntry*);

// A default descriptor claims nothing: kind, renderer and confidence all start at Unsupported. The
// source starts at Managed even though file_id is empty, so code describing a local path has to
// set the source itself.
struct PreviewDescriptor {
  std::optional<std::int64_t> file_id;
  PreviewSource source = PreviewSource::Managed;
  std::string declared_ext;
  PreviewKind kind = PreviewKind::Unsupported;
  PreviewRenderer renderer = PreviewRenderer::Unsupported;
  std::optional<std::string> mime;
  std::optional<std::string> detected_ext;
  PreviewConfidence confidence = PreviewConfidence::Unsupported;
  std::string reason_code;
  std::uint64_t size = 0;
  bool is_streamable = false;
  bool is_text_like = false;
};
const json::RecordSpec<PreviewDescriptor>& json_record(const PreviewDescriptor*);

struct TextPreview {
  std::string content;
  bool truncated = false;
  std::string encoding;
  std::string reason_code;
};
const json::RecordSpec<TextPreview>& json_record(const TextPreview*);

// The listed entries, the inspected count and the total are separate fields that nothing here
// keeps in step. Whoever fills the record must set each of them, along with the truncated flag.
struct ArchivePreview {
  std::vector<ArchiveEntry> entries;
  bool truncated = false;
  std::uint64_t inspected_entries = 0;
  std::uint64_t total_entries = 0;
  std::string reason_code;
};
const json::RecordSpec<ArchivePreview>& json_record(const ArchivePreview*);

}  // namespace tessaro_lib::records
