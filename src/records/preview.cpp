/*
 * Defines the JSON names of the preview enums and records, and nothing else: no file is opened or
 * classified here. The descriptor's table draws on all four enum tables by way of its field types,
 * and the archive preview's table draws on the one for entries. Each table is a function-local
 * static, built at first use and then shared by reference. The quoted names are the contract with
 * whoever reads the JSON, so they have to change together with that reader.
 */
#include "records/preview.h"

namespace tessaro_lib::records {

// An enum value added to PreviewKind needs a row here as well, or it has no JSON name. The
// compiler does not point out a missing row, because this is data and not a switch.
const json::EnumSpec<PreviewKind>& json_enum(const PreviewKind*) {
  using E = PreviewKind;
  static const json::EnumSpec<E> spec{"PreviewKind",
                                      {{E::Document, "document"},
                                       {E::Text, "text"},
                                       {E::Image, "image"},
                                       {E::Audio, "audio"},
                                       {E::Video, "video"},
                                       {E::Archive, "archive"},
                                       {E::System, "system"},
                                       {E::Unsupported, "unsupported"}}};
  return spec;
}

// Kind and renderer are separate vocabularies although they share words such as "text", "image"
// and "audio". A video has the kind "video" but the renderer "web_video", and an archive pairs
// "archive" with "archive_list", so one name cannot stand in for the other.
const json::EnumSpec<PreviewRenderer>& json_enum(const PreviewRenderer*) {
  using E = PreviewRenderer;
  static const json::EnumSpec<E> spec{"PreviewRenderer",
                                      {{E::Pdf, "pdf"},
                                       {E::OfficeWord, "office_word"},
                                       {E::Spreadsheet, "spreadsheet"},
                                       {E::Presentation, "presentation"},
                                       {E::Text, "text"},
                                       {E::Image, "image"},
                                       {E::Audio, "audio"},
                                       {E::WebVideo, "web_video"},
                                       {E::ArchiveList, "archive_list"},
                                       {E::SystemOpen, "system_open"},
                                       {E::Unsupported, "unsupported"}}};
  return spec;
}

// "unsupported" is also a name in the kind and renderer tables; the field that carries it tells
// which one is meant.
const json::EnumSpec<PreviewConfidence>& json_enum(const PreviewConfidence*) {
  using E = PreviewConfidence;
  static const json::EnumSpec<E> spec{"PreviewConfidence",
                                      {{E::Extension, "extension"},
                                       {E::Magic, "magic"},
                                       {E::Container, "container"},
                                       {E::Heuristic, "heuristic"},
                                       {E::Unsupported, "unsupported"}}};
  return spec;
}

// The JSON names are in snake case, so LocalPath is written "local_path", not as the enumerator is
// spelled.
const json::EnumSpec<PreviewSource>& json_enum(const PreviewSource*) {
  static const json::EnumSpec<PreviewSource> spec{
      "PreviewSource", {{PreviewSource::Managed, "managed"}, {PreviewSource::LocalPath, "local_path"}}};
  return spec;
}

// This table is also used for each element of an archive preview's "entries", so a key changed
// here changes that answer too.
const json::RecordSpec<ArchiveEntry>& json_record(const ArchiveEntry*) {
  using R = ArchiveEntry;
  static const auto spec = json::record<R>("ArchiveEntry")
                               .req("name", &R::name)
                               .req("compressed_size", &R::compressed_size)
                               .req("uncompressed_size", &R::uncompressed_size)
                               .req("is_dir", &R::is_dir)
                               .req("encrypted", &R::encrypted)
                               .build();
  return spec;
}

// The declared and the detected extension are separate keys, so a reader can see when the two
// disagree. Source, kind, renderer and confidence are written as the names in the enum tables
// above, not as numbers.
const json::RecordSpec<PreviewDescriptor>& json_record(const PreviewDescriptor*) {
  using R = PreviewDescriptor;
  static const auto spec = json::record<R>("PreviewDescriptor")
                               .req("file_id", &R::file_id)
                               .req("source", &R::source)
                               .req("declared_ext", &R::declared_ext)
                               .req("kind", &R::kind)
                               .req("renderer", &R::renderer)
                               .req("mime", &R::mime)
                               .req("detected_ext", &R::detected_ext)
                               .req("confidence", &R::confidence)
                               .req("reason_code", &R::reason_code)
                               .req("size", &R::size)
                               .req("is_streamable", &R::is_streamable)
                               .req("is_text_like", &R::is_text_like)
                               .build();
  return spec;
}

// "truncated" travels beside the content, so a reader need not guess from its length whether the
// text was cut.
const json::RecordSpec<TextPreview>& json_record(const TextPreview*) {
  using R = TextPreview;
  static const auto spec = json::record<R>("TextPreview")
                               .req("content", &R::content)
                               .req("truncated", &R::truncated)
                               .req("encoding", &R::encoding)
                               .req("reason_code", &R::reason_code)
                               .build();
  return spec;
}

// The counts of inspected and total entries are sent as their own keys, so they need not equal the
// length of "entries". "reason_code" uses the same key as in the descriptor and the text preview,
// which lets a reader look it up alike in all three.
const json::RecordSpec<ArchivePreview>& json_record(const ArchivePreview*) {
  using R = ArchivePreview;
  static const auto spec = json::record<R>("ArchivePreview")
                               .req("entries", &R::entries)
                               .req("truncated", &R::truncated)
                               .req("inspected_entries", &R::inspected_entries)
                               .req("total_entries", &R::total_entries)
                               .req("reason_code", &R::reason_code)
                               .build();
  return spec;
}

}  // namespace tessaro_lib::records
