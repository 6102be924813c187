// What a file is: from its extension where that is unambiguous, otherwise from its first bytes
// (magic numbers, the entry names of a ZIP container, media sniffers, a text heuristic).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "image_format/image_format.h"
#include "preview/preview.h"
#include "preview/target_file.h"
#include "scanner/parsers/zip.h"
#include "support/charset.h"
#include "support/sqlite.h"
#include "support/text.h"

namespace tessaro_lib::preview {

namespace zip = scanner::parsers::zip;
namespace sql = support::sqlite;
using records::PreviewConfidence;
using records::PreviewDescriptor;
using records::PreviewKind;
using records::PreviewRenderer;

namespace {

// Builds the descriptor that tells how a file can be previewed. A database id or a path is first
// resolved to a target with path, size and normalized extension. A known extension settles the
// answer without a content probe, apart from a bomb check on Office files; an extension on the
// probe list, or a forced probe, has the head of the file matched against signatures. Those tests
// run from specific to vague, ZIP containers being told apart by entry names and text coming last,
// so moving one changes the answers.
constexpr std::size_t kProbeBytes = 65536;

constexpr const char* kDocxMime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kXlsxMime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr const char* kPptxMime = "application/vnd.openxmlformats-officedocument.presentationml.presentation";

struct PreviewFormat {
  std::optional<std::string> mime;
  PreviewRenderer renderer = PreviewRenderer::Unsupported;
  PreviewKind kind = PreviewKind::Unsupported;
  bool is_streamable = false;
  bool is_text_like = false;
};

// The comparison is exact, so callers rely on normalize_extension having lowered the case and
// removed leading dots.
bool one_of(std::string_view ext, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// Serves declared extensions and the names sniff_audio returns. A new name returned there needs a
// row here, otherwise the descriptor goes out as audio without a MIME type.
std::optional<std::string> audio_mime(std::string_view ext) {
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "wav") return "audio/wav";
  if (ext == "aac") return "audio/aac";
  if (ext == "ogg" || ext == "oga") return "audio/ogg";
  if (ext == "m4a") return "audio/mp4";
  if (ext == "flac") return "audio/flac";
  if (ext == "opus") return "audio/opus";
  if (ext == "weba") return "audio/webm";
  return std::nullopt;
}

// As with audio_mime, the names sniff_video returns must have rows here: "mp4", "m4v" and "ts"
// arrive only from there, since format_by_extension leaves them to the probe.
std::optional<std::string> video_mime(std::string_view ext) {
  if (ext == "mp4" || ext == "m4v") return "video/mp4";
  if (ext == "mov") return "video/quicktime";
  if (ext == "flv") return "video/x-flv";
  if (ext == "mkv") return "video/x-matroska";
  if (ext == "ogv") return "video/ogg";
  if (ext == "avi") return "video/x-msvideo";
  if (ext == "ts" || ext == "m2ts") return "video/mp2t";
  if (ext == "webm") return "video/webm";
  return std::nullopt;
}

// Images use this as well as audio and video, so they too are marked streamable and not text-like,
// SVG included.
PreviewFormat media(std::optional<std::string> mime, PreviewRenderer r, PreviewKind k) {
  return PreviewFormat{std::move(mime), r, k, true, false};
}

// An empty result means the extension alone does not decide. "ts" is left out on purpose of the
// lists below because it names both TypeScript sources and MPEG transport streams; adding it here
// would end the probe for it.
std::optional<PreviewFormat> format_by_extension(std::string_view e) {
  if (e == "pdf") return PreviewFormat{"application/pdf", PreviewRenderer::Pdf, PreviewKind::Document, false, false};
  if (e == "docx") return PreviewFormat{kDocxMime, PreviewRenderer::OfficeWord, PreviewKind::Document, false, false};
  if (e == "xlsx") return PreviewFormat{kXlsxMime, PreviewRenderer::Spreadsheet, PreviewKind::Document, false, false};
  if (e == "pptx") return PreviewFormat{kPptxMime, PreviewRenderer::Presentation, PreviewKind::Document, false, false};
  if (e == "csv") return PreviewFormat{"text/csv", PreviewRenderer::Spreadsheet, PreviewKind::Document, false, true};
  if (e == "tsv")
    return PreviewFormat{"text/tab-separated-values", PreviewRenderer::Spreadsheet, PreviewKind::Document, false, true};
  static const std::array<std::pair<std::string_view, std::string_view>, 9> kImages = {{{"jpg", "image/jpeg"},
                                                                                        {"jpeg", "image/jpeg"},
                                                                                        {"png", "image/png"},
                                                                                        {"gif", "image/gif"},
                                                                                        {"bmp", "image/bmp"},
                                                                                        {"ico", "image/x-icon"},
                                                                                        {"svg", "image/svg+xml"},
                                                                                        {"webp", "image/webp"},
                                                                                        {"avif", "image/avif"}}};
  for (const auto& [ext, mime] : kImages)
    if (e == ext) return media(std::string(mime), PreviewRenderer::Image, PreviewKind::Image);
  if (one_of(e, {"mp3", "wav", "aac", "ogg", "oga", "flac", "opus", "weba"}))
    return media(audio_mime(e), PreviewRenderer::Audio, PreviewKind::Audio);
  if (one_of(e, {"mov", "flv", "mkv", "ogv", "webm", "m2ts"}))
    return media(video_mime(e), PreviewRenderer::WebVideo, PreviewKind::Video);
  if (one_of(e, {"c",    "h",    "md",   "js",    "py",       "rs",        "go",  "cs",   "rb",   "kt",   "sh",
                 "txt",  "xml",  "css",  "jsx",   "tsx",      "vue",       "cpp", "hpp",  "yml",  "sql",  "php",
                 "kts",  "mjs",  "cjs",  "cts",   "mts",      "cmd",       "log", "ini",  "env",  "bat",  "ps1",
                 "json", "html", "java", "yaml",  "toml",     "dart",      "conf", "swift", "scala", "markdown",
                 "properties"}))
    return PreviewFormat{"text/plain", PreviewRenderer::Text, PreviewKind::Text, false, true};
  return std::nullopt;
}

// Consulted only after format_by_extension found nothing. An extension missing from both, the
// empty one included, is unsupported unless the caller forces a probe.
bool on_probe_list(std::string_view e) {
  return one_of(e, {"ts", "ai", "mp4", "m4a", "m4v", "zip", "ods", "odt", "odp", "doc", "xls", "ppt", "wps", "psd",
                    "wma", "avi", "wmv", "tif", "epub", "heic", "rmvb", "tiff", "sketch"});
}

// Each entry is also on the probe list. One added only here would take effect under a forced probe
// and otherwise be refused before this list is asked.
bool on_system_open_list(std::string_view e) {
  return one_of(e, {"ai", "psd", "wma", "avi", "wmv", "tif", "heic", "rmvb", "tiff", "sketch"});
}

PreviewDescriptor base(const PreviewTarget& t) {
  PreviewDescriptor d;
  d.file_id = t.file_id;
  d.source = t.source;
  d.declared_ext = t.declared_ext;
  d.size = t.size;
  return d;
}

// `detected` stays empty when the answer rests on the declared extension; content probes pass the
// extension they recognized, which may differ from the declared one.
PreviewDescriptor from_format(const PreviewTarget& t, const PreviewFormat& f, std::optional<std::string> detected,
                              PreviewConfidence c, const char* reason) {
  PreviewDescriptor d = base(t);
  d.mime = f.mime;
  d.renderer = f.renderer;
  d.kind = f.kind;
  d.is_streamable = f.is_streamable;
  d.is_text_like = f.is_text_like;
  d.detected_ext = std::move(detected);
  d.confidence = c;
  d.reason_code = reason;
  return d;
}

// The MIME type is left unset: the file goes to another application, and only the detected
// extension says what it is.
PreviewDescriptor system_open(const PreviewTarget& t, std::string detected, PreviewConfidence c, const char* reason) {
  PreviewDescriptor d = base(t);
  d.renderer = PreviewRenderer::SystemOpen;
  d.kind = PreviewKind::System;
  d.detected_ext = std::move(detected);
  d.confidence = c;
  d.reason_code = reason;
  return d;
}

PreviewDescriptor unsupported(const PreviewTarget& t, const char* reason) {
  PreviewDescriptor d = base(t);
  d.reason_code = reason;
  return d;
}

// The length test must come first, because substr throws when the offset lies past the end.
// Signatures with a zero byte inside have to arrive as a string_view of explicit length.
bool at(std::string_view b, std::size_t off, std::string_view magic) {
  return b.size() >= off + magic.size() && b.substr(off, magic.size()) == magic;
}

// Neither covers two cases: no ISO media header at all, and a HEIF still image, which shares that
// header with video.
enum class IsoMedia { Neither, Audio, Video };

// The major brand, then the compatible brands up to byte 64 (bytes 12 to 15 are the version).
std::vector<std::string_view> iso_brands(std::string_view head) {
  // The brands are views into `head`, which has to outlive them, and each is exactly four bytes
  // long. A head of 32 bytes yields those at offsets 8, 16, 20, 24 and 28.
  const std::size_t n = head.size();
  if (n < 12 || !at(head, 4, "ftyp")) return {};
  std::vector<std::string_view> brands{head.substr(8, 4)};
  for (std::size_t off = 16; off + 4 <= std::min<std::size_t>(n, 64); off += 4) brands.push_back(head.substr(off, 4));
  return brands;
}

// Indexes four bytes unchecked, which the slices from iso_brands satisfy. It accepts "heic",
// "heix" or "hevc", for example, but not "avif", which is left to the image sniffer.
bool is_heif_brand(std::string_view b) {
  return b[0] == 'h' && b[1] == 'e' && (b[2] == 'v' || b[2] == 'i') &&
         (b[3] == 'c' || b[3] == 'm' || b[3] == 's' || b[3] == 'x');
}

IsoMedia classify_iso_media(std::string_view head, std::string_view ext) {
  const auto brands = iso_brands(head);
  if (brands.empty()) return IsoMedia::Neither;
  bool m4a = false;
  for (auto b : brands) {
    // One HEIF brand anywhere in the list ends the search, even after an audio brand was seen.
    if (is_heif_brand(b)) return IsoMedia::Neither;
    if (b == "M4A " || b == "M4B ") m4a = true;
  }
  // The declared extension breaks ties. An "M4A " brand means audio unless the file is named mp4
  // or m4v; without such a brand the file is video unless it is named m4a.
  if (m4a) return ext == "mp4" || ext == "m4v" ? IsoMedia::Video : IsoMedia::Audio;
  return ext == "m4a" ? IsoMedia::Audio : IsoMedia::Video;
}

std::optional<std::string> sniff_audio(std::string_view head, std::string_view ext) {
  const std::size_t n = head.size();
  const auto* u = reinterpret_cast<const unsigned char*>(head.data());
  if (at(head, 0, "ID3")) return "mp3";
  // An MPEG frame header without an ID3 tag: the mask keeps the sync bits and the layer bits, and
  // E2 means Layer III; the second test drops the reserved version. FF FB gives E2 and passes,
  // while FF F1 of an AAC stream gives E0 and a UTF-16 mark FF FE gives E6, so both fail.
  if (n >= 2 && u[0] == 0xFF && (u[1] & 0xE6) == 0xE2 && (u[1] & 0x18) != 0x08) return "mp3";
  if (n >= 4) {
    if (n >= 12 && at(head, 0, "RIFF") && at(head, 8, "WAVE")) return "wav";
    if (at(head, 0, "fLaC")) return "flac";
    if (at(head, 0, "OggS")) {
      // Ogg carries audio or video. This condition mirrors the one in sniff_video, which runs
      // next; if only one of them changes, a file can be claimed by the wrong sniffer or by
      // neither.
      if (ext == "ogv" || head.find("theora") != std::string_view::npos) return std::nullopt;
      if (ext == "opus" || ext == "weba" || ext == "oga") return std::string(ext);
      return "ogg";
    }
  }
  if (classify_iso_media(head, ext) == IsoMedia::Audio) return ext == "m4a" ? "m4a" : "aac";
  return std::nullopt;
}

std::optional<std::string> sniff_video(std::string_view head, std::string_view ext) {
  const std::size_t n = head.size();
  switch (classify_iso_media(head, ext)) {
    case IsoMedia::Video: return ext == "m4v" ? "m4v" : "mp4";
    case IsoMedia::Audio: return std::nullopt;
    case IsoMedia::Neither: break;
  }
  // The size test guards the indexing, as position 376 needs 377 bytes. Asking for three sync
  // bytes at the 188-byte packet distance keeps a TypeScript source that merely starts with "G"
  // from passing as a transport stream.
  if ((n >= 377 && head[0] == 'G' && head[188] == 'G' && head[376] == 'G') ||
      (n >= 381 && head[4] == 'G' && head[192] == 'G' && head[380] == 'G'))
    return "ts";
  if (n < 4) return std::nullopt;
  // Matroska and WebM share this signature and the document type inside is not read, so the
  // extension decides and mkv is the fallback.
  if (at(head, 0, "\x1A\x45\xDF\xA3")) return ext == "webm" ? "webm" : "mkv";
  if (at(head, 0, "OggS")) {
    if (ext == "ogv" || head.find("theora") != std::string_view::npos) return "ogv";
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> image_from_magic(std::string_view head) {
  using image_format::ImageFormat;
  auto f = image_format::sniff(head);
  if (!f) return std::nullopt;
  switch (*f) {
    case ImageFormat::Jpeg: return std::pair<std::string, std::string>{"jpg", "image/jpeg"};
    case ImageFormat::Png: return std::pair<std::string, std::string>{"png", "image/png"};
    case ImageFormat::Gif: return std::pair<std::string, std::string>{"gif", "image/gif"};
    case ImageFormat::Webp: return std::pair<std::string, std::string>{"webp", "image/webp"};
    case ImageFormat::Bmp: return std::pair<std::string, std::string>{"bmp", "image/bmp"};
    case ImageFormat::Ico: return std::pair<std::string, std::string>{"ico", "image/x-icon"};
    case ImageFormat::Avif: return std::pair<std::string, std::string>{"avif", "image/avif"};
    case ImageFormat::Svg: return std::pair<std::string, std::string>{"svg", "image/svg+xml"};
  }
  // Reached only if the sniffer returns a value without a case above; a new image format needs its
  // own case to be recognized here.
  return std::nullopt;
}

// A risky directory is an ordinary answer, an unsupported descriptor with a reason, whereas an
// archive that cannot be opened or walked is returned as an error.
support::Result<PreviewDescriptor> sniff_container(const PreviewTarget& t) {
  VX_TRY_ASSIGN(auto src, open_zip_source(t.path));
  VX_TRY_ASSIGN(bool risky, zip_directory_precheck(*src));
  if (risky) return unsupported(t, kBombRisk);
  // The walk only collects flags and the choice follows afterwards, so the order of entries inside
  // the archive does not matter.
  bool word = false, workbook = false, presentation = false, epub = false, manifest = false, content = false;
  VX_TRY(inspect_zip_entries(src, [&](std::size_t, const zip::Entry&, const std::string& name) {
    if (name == "word/document.xml") word = true;
    if (name == "xl/workbook.xml") workbook = true;
    if (name == "ppt/presentation.xml" || name.starts_with("ppt/slides/")) presentation = true;
    if (name == "META-INF/container.xml") epub = true;
    if (name == "META-INF/manifest.xml") manifest = true;
    if (name == "content.xml") content = true;
  }));
  auto answer = [&](const char* ext, const char* mime, PreviewRenderer r, PreviewKind k) {
    return from_format(t, PreviewFormat{mime, r, k, false, false}, std::string(ext), PreviewConfidence::Container,
                       kByContainer);
  };
  // The first match wins, and for these formats the declared extension is ignored: a Word document
  // renamed to .zip is still reported as docx.
  if (word) return answer("docx", kDocxMime, PreviewRenderer::OfficeWord, PreviewKind::Document);
  if (workbook) return answer("xlsx", kXlsxMime, PreviewRenderer::Spreadsheet, PreviewKind::Document);
  if (presentation) return answer("pptx", kPptxMime, PreviewRenderer::Presentation, PreviewKind::Document);
  if (epub) return answer("epub", "application/epub+zip", PreviewRenderer::SystemOpen, PreviewKind::System);
  if (manifest && content) {
    // The OpenDocument flavours share these two entry names, so the declared extension separates
    // them. Anything other than ods or odp, even an empty extension, becomes odt.
    const std::string& e = t.declared_ext;
    if (e == "ods")
      return answer("ods", "application/vnd.oasis.opendocument.spreadsheet", PreviewRenderer::SystemOpen,
                    PreviewKind::System);
    if (e == "odp")
      return answer("odp", "application/vnd.oasis.opendocument.presentation", PreviewRenderer::SystemOpen,
                    PreviewKind::System);
    return answer("odt", "application/vnd.oasis.opendocument.text", PreviewRenderer::SystemOpen, PreviewKind::System);
  }
  // Whatever has no known marker entry is a plain archive, including an empty one or one with a
  // manifest but no content.xml.
  return answer("zip", "application/zip", PreviewRenderer::ArchiveList, PreviewKind::Archive);
}

support::Result<PreviewDescriptor> probe_by_content(const PreviewTarget& t) {
  VX_TRY_ASSIGN(std::string head, read_head(t.path, kProbeBytes));
  const std::size_t n = head.size();
  const std::string& ext = t.declared_ext;
  if (n >= 4) {
    // The dereference depends on format_by_extension keeping its pdf row.
    if (at(head, 0, "%PDF"))
      return from_format(t, *format_by_extension("pdf"), std::string("pdf"), PreviewConfidence::Magic, kByMagic);
    // Besides the usual local file header, 05 06 is the end record with which an empty archive
    // starts.
    if (at(head, 0, "PK\x03\x04") || at(head, 0, "PK\x05\x06") || at(head, 0, "PK\x07\x08")) return sniff_container(t);
    // Old Word, Excel and PowerPoint files share this container signature, so the declared
    // extension is passed on as the detected one, with "ole2" standing in when there is none.
    if (at(head, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"))
      return system_open(t, ext.empty() ? std::string("ole2") : ext, PreviewConfidence::Magic, kByMagic);
    if (n >= 12) {
      // RIFF also wraps WAV and WebP; the form type at offset 8 singles out AVI here and leaves
      // the others to the sniffers below.
      if (at(head, 0, "RIFF") && at(head, 8, "AVI ")) return system_open(t, "avi", PreviewConfidence::Magic, kByMagic);
      const auto brands = iso_brands(head);
      if (std::any_of(brands.begin(), brands.end(), is_heif_brand))
        return system_open(t, "heic", PreviewConfidence::Magic, kByMagic);
    }
    // The explicit length 4 matters: built from a plain literal, the views would stop at the zero
    // byte, and "MM" alone would match any text starting with those letters.
    if (at(head, 0, std::string_view("II*\0", 4)) || at(head, 0, std::string_view("MM\0*", 4)))
      return system_open(t, "tiff", PreviewConfidence::Magic, kByMagic);
  }
  // Placed after the signatures above, so an .ai file that begins with %PDF has already been
  // answered as a PDF, and before the sniffers below, so one that looks like text is still opened
  // by the system.
  if (on_system_open_list(ext)) return system_open(t, ext, PreviewConfidence::Extension, kByExtension);
  // Images have to precede video: an AVIF file has an ISO header with no HEIF brand in the sense
  // of is_heif_brand, and sniff_video would report it as mp4.
  if (auto img = image_from_magic(head))
    return from_format(t, media(img->second, PreviewRenderer::Image, PreviewKind::Image), img->first,
                       PreviewConfidence::Magic, kByMagic);
  if (auto a = sniff_audio(head, ext))
    return from_format(t, media(audio_mime(*a), PreviewRenderer::Audio, PreviewKind::Audio), *a,
                       PreviewConfidence::Magic, kByMagic);
  if (auto v = sniff_video(head, ext))
    return from_format(t, media(video_mime(*v), PreviewRenderer::WebVideo, PreviewKind::Video), *v,
                       PreviewConfidence::Magic, kByMagic);
  // The weakest test comes last because it only counts control characters, and a short or binary
  // format with few of them could pass. An empty head passes too.
  if (looks_like_text(head))
    return from_format(t, PreviewFormat{"text/plain", PreviewRenderer::Text, PreviewKind::Text, false, true},
                       ext.empty() ? std::nullopt : std::optional<std::string>(ext), PreviewConfidence::Heuristic,
                       kTextHeuristic);
  return unsupported(t, kUnsupportedFormat);
}

// Control characters that count against text: C0 other than BS, TAB, LF, FF, CR; DEL; C1.
bool is_control_char(char32_t c) {
  if (c < 0x20) return c != 0x08 && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D;
  return c >= 0x7F && c <= 0x9F;
}

}  // namespace

// A row whose status is not 'active' is treated as absent. The selected columns, the type list of
// read_row and the fields of PreviewFileRow must keep the same order; COALESCE turns a NULL
// extension into the empty string that resolve_target checks for.
support::Result<PreviewFileRow> active_file_row(sql::Connection& conn, std::int64_t file_id) {
  VX_TRY_ASSIGN(auto st,
                conn.prepare_cached("SELECT id, path, COALESCE(extension, ''), size FROM files WHERE id = ?1 AND status = 'active'"));
  return sql::statement_query_row<PreviewFileRow>(*st, {file_id}, [](sql::Statement& s) {
    return sql::read_row<PreviewFileRow, std::int64_t, std::string, std::string, std::int64_t>(s);
  });
}

std::string normalize_extension(std::string_view ext) {
  // Trimming comes before the dots are removed, since a leading blank would hide them: " ..JPG "
  // becomes "jpg".
  std::string_view t = support::text::trim(ext);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  return support::text::ascii_lower(t);
}

support::Result<PreviewTarget> resolve_target(sql::Connection* conn, std::optional<std::int64_t> file_id,
                                              std::string_view path) {
  PreviewTarget t;
  std::int64_t stored_size = 0;
  std::string stored_ext;
  // A positive id takes precedence and `path` is then ignored; a missing, zero or negative id
  // selects the path. Only the id branch needs a connection, so `conn` may be null for local
  // paths.
  if (file_id && *file_id > 0) {
    if (!conn) return support::err(kReadFailed);
    auto row = active_file_row(*conn, *file_id);
    if (!row.ok()) return support::err(kReadFailed);
    t.file_id = row->id;
    t.path = row->path;
    t.source = records::PreviewSource::Managed;
    // Negative sizes are raised to 0 because of the unsigned cast below, where -1 would become the
    // largest 64-bit value and win the comparison.
    stored_size = std::max<std::int64_t>(row->size, 0);
    stored_ext = normalize_extension(row->extension);
  } else {
    t.path = std::string(path);
    t.source = records::PreviewSource::LocalPath;
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted, while directories, pipes
  // and devices are refused before anything tries to read them.
  if (::stat(t.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return support::err(kReadFailed);
  t.declared_ext = stored_ext;
  // The file name is consulted only when the database gave no extension, so a stored one outranks
  // the name on disk.
  if (t.declared_ext.empty()) {
    const std::string name = std::filesystem::path(t.path).filename().string();
    const std::size_t dot = name.rfind('.');
    // A dot in first place marks a hidden file, not an extension: ".env" gets none, "a.tar.gz"
    // gets "gz". A name that is not valid UTF-8 leaves the extension empty.
    if (dot != std::string::npos && dot != 0 && support::text::is_valid_utf8(name))
      t.declared_ext = normalize_extension(std::string_view(name).substr(dot + 1));
  }
  // The larger size is reported when record and disk disagree: 1000 stored and 400 on disk gives
  // 1000.
  t.size = std::max<std::uint64_t>(static_cast<std::uint64_t>(stored_size), static_cast<std::uint64_t>(st.st_size));
  return t;
}

namespace {

// Office files are unpacked whole by the viewer: one that would unpack to far more than it is
// (a ZIP bomb, whatever its name) is refused as the archive preview refuses it. Only the central
// directory is read; a damaged one is left to the viewer to report.
bool office_bomb_risk(const PreviewTarget& t, const PreviewFormat& f) {
  // CSV and TSV use the Spreadsheet renderer too but are not ZIP files, hence the extra test for
  // xlsx.
  if (f.renderer != PreviewRenderer::OfficeWord && f.renderer != PreviewRenderer::Presentation &&
      !(f.renderer == PreviewRenderer::Spreadsheet && t.declared_ext == "xlsx"))
    return false;
  auto src = open_zip_source(t.path);
  if (!src.ok()) return false;
  auto risky = zip_directory_precheck(**src);
  if (risky.ok() && *risky) return true;
  // Run without a callback, just for its verdict: only the kBombRisk error counts as a risk, and
  // other failures let the file through to the viewer.
  auto listed = inspect_zip_entries(*src, nullptr);
  return !listed.ok() && listed.error() == kBombRisk;
}

}  // namespace

support::Result<PreviewDescriptor> detect_file_preview(sql::Connection* conn, std::optional<std::int64_t> file_id,
                                                       std::string_view path, bool force_probe) {
  VX_TRY_ASSIGN(PreviewTarget t, resolve_target(conn, file_id, path));
  // A forced probe skips both extension lists, so a PNG named a.txt is judged by its bytes;
  // unforced, it is answered as text from its name.
  if (!force_probe) {
    if (auto f = format_by_extension(t.declared_ext)) {
      if (office_bomb_risk(t, *f)) return unsupported(t, kBombRisk);
      return from_format(t, *f, std::nullopt, PreviewConfidence::Extension, kByExtension);
    }
    if (!on_probe_list(t.declared_ext)) return unsupported(t, kUnsupportedFormat);
  }
  return probe_by_content(t);
}

bool decoded_looks_like_text(std::string_view s) {
  std::size_t chars = 0, control = 0;
  for (std::size_t i = 0; i < s.size();) {
    // next_char moves `i` forward itself, which is why the loop header has no increment.
    const char32_t c = support::text::next_char(s, i);
    if (c == 0) return false;
    ++chars;
    if (is_control_char(c)) ++control;
  }
  // At most 2 percent control characters, in whole numbers: of 100 characters, 2 pass (200 <= 200)
  // and 3 fail (300 > 200). Empty text passes as 0 <= 0.
  return 100 * control <= 2 * chars;
}

bool looks_like_text(std::string_view bytes) {
  if (bytes.empty()) return true;
  std::size_t mark = 0;
  // The byte order mark has to be checked before the byte loop, which rejects any zero byte and
  // would refuse UTF-16 text, where plain ASCII letters carry one each.
  switch (support::charset::detect_bom(bytes, &mark)) {
    case support::charset::Bom::Utf8: return decoded_looks_like_text(support::text::utf8_lossy(bytes.substr(mark)));
    case support::charset::Bom::Utf16Le:
    case support::charset::Bom::Utf16Be: {
      auto d = support::charset::decode(bytes, "UTF-16");
      // Text that cannot be decoded as UTF-16 despite its mark is not text.
      return d && decoded_looks_like_text(d->text);
    }
    case support::charset::Bom::None: break;
  }
  std::size_t control = 0;
  for (unsigned char b : bytes) {
    if (b == 0) return false;
    // Bytes from 0x80 up are not counted, so UTF-8 without a mark and older 8-bit encodings pass,
    // even when the probe cut a character in half at its end.
    if (b <= 0x07 || b == 0x0B || (b >= 0x0E && b <= 0x1F)) ++control;
  }
  // The same 2 percent limit, measured in bytes: a full 65536-byte probe may hold 1310 control
  // bytes, and 1311 is too many.
  return 100 * control <= 2 * bytes.size();
}

}  // namespace tessaro_lib::preview
