/*
 * Turns a file into text for indexing, by two routes. extract_text takes an open descriptor and
 * limits and reports an outcome or an error, while extract_text_legacy opens the path itself and
 * returns text or nothing. Both lower the extension, map it with read_as, compare the container
 * found in the bytes with the expected one, and on a mismatch may retry under an extension from
 * rescue_of. They share extract_rich_document as the parser switch. Before its whole-file read,
 * extract_text also tries ZIP documents and workbooks straight from the reader.
 */
#include "scanner/parsers/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "ext_registry.h"
#include "scanner/parsers/comment_extractor.h"
#include "scanner/parsers/legacy_office.h"
#include "scanner/parsers/ooxml.h"
#include "scanner/parsers/pdf.h"
#include "scanner/parsers/rtf.h"
#include "scanner/parsers/spreadsheet.h"
#include "scanner/parsers/text_guards.h"
#include "scanner/parsers/text_util.h"
#include "scanner/text_classifier.h"
#include "support/text.h"
#include "support/charset.h"
#include "support/regular_file.h"
#include "support/log.h"

namespace tessaro_lib::scanner::parsers {

namespace {

constexpr std::string_view kTarget = "tessaro_lib::scanner::parsers";
constexpr const char* kNoText = "rich document parser returned no text";

// rtf is listed as plain text, so extract_text sends it to the text classifier, and
// extract_legacy_dispatch has to test for it before its plain branch.
const char* const kPlain[] = {"txt",  "text", "md",   "rst",  "adoc", "rtf",  "log",  "csv", "tsv",  "json",
                              "jsonl", "ndjson", "yaml", "yml", "toml", "ini", "conf", "xml", "js",  "ts",
                              "jsx",  "tsx",  "vue",  "html", "htm",  "css",  "scss", "sass", "less", "rs",
                              "py",   "java", "c",    "cpp",  "h",    "hpp",  "go",   "php", "rb",   "swift",
                              "kt",   "cs",   "sh",   "bash", "zsh",  "ps1",  "sql"};

bool has_zip_sig(std::string_view b) { return b.size() >= 4 && b.substr(0, 4) == std::string_view("PK\x03\x04", 4); }
bool has_ole_sig(std::string_view b) {
  return b.size() >= 8 && b.substr(0, 8) == std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
}
bool has_pdf_sig(std::string_view b) { return b.size() >= 4 && b.substr(0, 4) == "%PDF"; }

// The file name's extension: text after the last dot, none for "name" or ".name".
std::optional<std::string> raw_extension(const std::filesystem::path& path) {
  // For archive.tar.gz this gives gz. A name ending in a dot gives an empty extension, which
  // differs from none but matches no list later.
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point s) {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s).count());
}

// Takes its own copy of the reader, so the caller's position stays put. The result shrinks to the
// bytes read, and a short one fails the signature tests by its size.
support::Result<std::string> read_header(BoundedSourceReader r) {
  std::string h(8, '\0');
  VX_TRY_ASSIGN(std::size_t got, r.read(h.data(), 8));
  h.resize(got);
  return h;
}

// Errors and outcomes without indexed text pass through unchanged. The text is cut first, so the
// garbled check judges what will be kept; a failed check replaces the whole outcome with a
// binary-like skip.
ExtractResult final_steps(ExtractResult r, const ExtractionLimits& limits, std::string_view path) {
  if (!r.ok() || !r.outcome().is_indexed()) return r;
  auto& o = r.outcome();
  text::truncate_to_boundary(o.text, std::size_t(limits.max_text_bytes));
  if (!block_garbled_text(o.text, path)) return ContentOutcome::skipped(ContentKind::BinaryLike, SkipReason::BinaryLike);
  return r;
}

bool is_spreadsheet_ext(std::string_view e) {
  return e == "xlsx" || e == "xlsm" || e == "xlsb" || e == "ods" || e == "xls" || e == "et";
}
bool is_zip_based(std::string_view e) {
  return e == "docx" || e == "pptx" || e == "odt" || e == "odp" || e == "epub" || e == "xlsx" || e == "xlsm" ||
         e == "xlsb" || e == "ods";
}

}  // namespace

std::string_view name_of(ContainerFormat f) {
  switch (f) {
    case ContainerFormat::Zip: return "Zip";
    case ContainerFormat::Ole2: return "Ole2";
    case ContainerFormat::Pdf: return "Pdf";
    case ContainerFormat::Text: return "Text";
  }
  return "Text";
}

// RTF has no signature here and comes out as Text, as does anything under four bytes. rescue_of
// relies on that.
ContainerFormat detect_container(std::string_view b) {
  if (b.size() < 4) return ContainerFormat::Text;
  if (has_pdf_sig(b)) return ContainerFormat::Pdf;
  if (has_zip_sig(b)) return ContainerFormat::Zip;
  if (has_ole_sig(b)) return ContainerFormat::Ole2;
  return ContainerFormat::Text;
}

bool is_plain_text_ext(std::string_view ext) {
  for (auto* p : kPlain)
    if (text::iequals(ext, p)) return true;
  return false;
}

bool is_rich_document_ext(std::string_view ext) {
  std::string e = text::ascii_lower(ext);
  for (auto* p : {"docx", "xlsx", "xlsm", "xlsb", "pptx", "epub", "doc", "xls", "ods", "ppt", "pdf", "et", "odt", "odp",
                  "wps", "dps"})
    if (e == p) return true;
  return false;
}

// Has to run before the expected container is looked up: expected_format_for_ext knows neither wps
// nor dps and would expect text.
std::string_view read_as(std::string_view ext) {
  // WPS Office writes its documents and presentations in Word's and PowerPoint's binary formats.
  if (ext == "wps") return "doc";
  if (ext == "dps") return "ppt";
  return ext;
}

ContainerFormat expected_format_for_ext(std::string_view e) {
  for (auto* p : {"docx", "pptx", "xlsx", "xlsm", "xlsb", "epub", "ods", "odt", "odp"})
    if (e == p) return ContainerFormat::Zip;
  for (auto* p : {"doc", "xls", "ppt", "et"})
    if (e == p) return ContainerFormat::Ole2;
  if (e == "pdf") return ContainerFormat::Pdf;
  return ContainerFormat::Text;
}

// Picks the extension of the same kind of document in the container really found. An xls that is a
// ZIP becomes xlsx, and a docx that is OLE2 becomes doc. Formats with no counterpart, such as epub
// or ods, give nothing, and the callers then refuse the file.
std::optional<std::string> rescue_extension(ContainerFormat d, std::string_view e) {
  if (d == ContainerFormat::Zip) {
    if (e == "doc") return "docx";
    if (e == "ppt") return "pptx";
    if (e == "xls" || e == "et") return "xlsx";
  }
  if (d == ContainerFormat::Ole2) {
    if (e == "docx") return "doc";
    if (e == "pptx") return "ppt";
    if (e == "xlsx" || e == "xlsm" || e == "xlsb") return "xls";
  }
  return std::nullopt;
}

// Word opens an RTF document saved with a .doc name as it opens any RTF, and programs that export
// "Word documents" often write RTF under that name.
std::optional<std::string> rescue_of(ContainerFormat d, std::string_view e, std::string_view bytes) {
  if (d == ContainerFormat::Text && e == "doc" && looks_like_rtf(bytes)) return "rtf";
  return rescue_extension(d, e);
}

// A missing text is a parse error, but an empty one still counts as indexed.
ExtractResult rich_text_outcome(std::optional<std::string> t) {
  if (!t) return ExtractError::parse(kNoText);
  return ContentOutcome::indexed(ContentKind::RichDocument, std::move(*t));
}

// Extension and size are checked before anything is read. Each read takes reader.fresh(), so an
// earlier header read does not shift where the next one starts. A rich document whose signature no
// branch recognises falls through to the whole read below, where mismatches are handled.
ExtractResult extract_text(const std::filesystem::path& path, int fd, std::uint64_t size, const ExtractionLimits& limits) {
  // The reader owns the handle from here on; it closes with the last copy.
  BoundedSourceReader reader(fd, size);
  auto raw = raw_extension(path);
  // The reader already exists, so this return and those after it close the descriptor too.
  if (!raw) return ContentOutcome::skipped(ContentKind::Unsupported, SkipReason::UnsupportedExtension);
  std::string ext = text::ascii_lower(raw->empty() ? std::string() : *raw);
  if (!support::text::is_valid_utf8(ext)) ext = text::ascii_lower(support::charset::latin1_to_utf8(*raw));
  // read_as may return a view of ext itself, so a new string is made before the assignment.
  ext = std::string(read_as(ext));
  const bool plain = is_plain_text_ext(ext), rich = is_rich_document_ext(ext);
  if (!plain && !rich) return ContentOutcome::skipped(ContentKind::Unsupported, SkipReason::UnsupportedExtension);
  // Plain text is exempt because its branch reads no more than a limited prefix.
  if (!plain && size > limits.max_rich_document_bytes)
    return ContentOutcome::skipped(ContentKind::Unsupported, SkipReason::FileTooLarge);
  const auto start = std::chrono::steady_clock::now();
  const std::string spath = path.string();

  if (rich && (ext == "docx" || ext == "pptx" || ext == "epub" || ext == "odt" || ext == "odp")) {
    auto h = read_header(reader.fresh());
    if (!h.ok()) return ExtractError::io(h.error());
    // Without the signature nothing is decided here; a docx that is really OLE2 reaches the rescue
    // below.
    if (has_zip_sig(*h)) {
      auto a = zip::Archive::open(zip::file_source(reader.fresh()));
      if (!a.ok()) return ExtractError::parse(a.error());
      // The budget pass comes before the parsers, so an archive that unpacks to too much is
      // skipped before its text is extracted.
      auto b = read_zip_within_budget(**a, limits.max_archive_uncompressed_bytes, nullptr);
      if (!b.ok()) return ExtractError::parse(b.error());
      if (*b == ZipBudgetOutcome::OverBudget) return ContentOutcome::skipped(ContentKind::RichDocument, SkipReason::FileTooLarge);
      ExtractResult r = ext == "docx"   ? rich_text_outcome(extract_docx_text(**a, limits.max_text_bytes))
                        : ext == "pptx" ? rich_text_outcome(extract_pptx_text(**a, limits.max_text_bytes))
                        : ext == "epub" ? rich_text_outcome(extract_epub_text(**a, limits.max_text_bytes))
                                        : rich_text_outcome(extract_odf_text(**a, limits.max_text_bytes));
      return final_steps(std::move(r), limits, spath);
    }
  }
  if (rich && is_spreadsheet_ext(ext)) {
    if (size > limits.max_spreadsheet_bytes) return ContentOutcome::skipped(ContentKind::RichDocument, SkipReason::FileTooLarge);
    auto h = read_header(reader.fresh());
    if (!h.ok()) return ExtractError::io(h.error());
    std::optional<WorkbookFormat> fmt;
    // A header starting with % is left without a format, so a PDF named xlsx goes on to the
    // mismatch check.
    if (h->size() >= 4 && (*h)[0] != '%') {
      if (has_zip_sig(*h)) {
        auto a = zip::Archive::open(zip::file_source(reader.fresh()));
        if (!a.ok()) return ExtractError::parse(a.error());
        ZipWorkbookProbe probe;
        auto b = read_zip_within_budget(**a, limits.max_archive_uncompressed_bytes, &probe);
        if (!b.ok()) return ExtractError::parse(b.error());
        if (*b == ZipBudgetOutcome::OverBudget)
          return ContentOutcome::skipped(ContentKind::RichDocument, SkipReason::FileTooLarge);
        // The content decides, not the extension: a file named xlsx with ODS parts is read as Ods.
        // The binary part is tested first and is enough alone, while the other two formats need
        // both their main part and their type.
        if (probe.has_workbook_bin) fmt = WorkbookFormat::Xlsb;
        else if (probe.has_workbook_xml && probe.saw_ooxml_sheet_type) fmt = WorkbookFormat::Xlsx;
        else if (probe.has_content_xml && probe.saw_ods_type) fmt = WorkbookFormat::Ods;
        else return ExtractError::parse("unrecognized bounded ZIP workbook format");
      } else if (has_ole_sig(*h)) {
        fmt = WorkbookFormat::Xls;
      }
    }
    if (fmt) {
      auto t = extract_spreadsheet_text(reader.fresh(), *fmt, limits.max_text_bytes);
      if (!t) return ExtractError::parse(kNoText);
      return final_steps(ContentOutcome::indexed(ContentKind::RichDocument, std::move(*t)), limits, spath);
    }
  }
  if (plain) {
    auto bytes = read_text_prefix(reader.fresh(), limits.read_limit_bytes);
    if (!bytes.ok()) return ExtractError::io(bytes.error());
    VX_DEBUG("extraction_stage", "stage=read ext={} input_bytes={} output_bytes={} elapsed_ms={}", ext, size,
             bytes->size(), ms_since(start));
    // A document under a plain text extension is skipped, not rescued.
    if (has_pdf_sig(*bytes) || has_zip_sig(*bytes) || has_ole_sig(*bytes))
      return ContentOutcome::skipped(ContentKind::BinaryLike, SkipReason::BinaryLike);
    return final_steps(text_classifier::classify_text(std::move(*bytes), ext), limits, spath);
  }
  // Rich documents that no streaming branch took: read whole.
  auto bytes = read_text_prefix(reader.fresh(), size);
  if (!bytes.ok()) return ExtractError::io(bytes.error());
  VX_DEBUG("extraction_stage", "stage=read ext={} input_bytes={} output_bytes={} elapsed_ms={}", ext, size,
           bytes->size(), ms_since(start));
  // Reached by pdf, doc and ppt, and by files whose header did not match in the branches above.
  ContainerFormat detected = detect_container(*bytes), expected = expected_format_for_ext(ext);
  if (detected == expected)
    return final_steps(extract_rich_document(ext, *bytes, bytes->size(), spath, limits), limits, spath);
  VX_WARN(kTarget, "[Scanner] Format mismatch for {}: expected {}, got {}. Checking disguised formats.", spath,
          name_of(expected), name_of(detected));
  auto rescue = rescue_of(detected, ext, *bytes);
  if (!rescue) {
    VX_WARN(kTarget, "[Scanner] Disguised file format rescue failed or unsupported for {}. Rejecting extraction.", spath);
    return ContentOutcome::skipped(ContentKind::Unsupported, SkipReason::UnsupportedDisguisedFormat);
  }
  VX_INFO(kTarget, "[Scanner] Disguised file detected. Extracting {} using {} parser: {}", spath, *rescue, spath);
  return final_steps(extract_rich_document(*rescue, *bytes, bytes->size(), spath, limits), limits, spath);
}

// Parses bytes already in memory, under an extension that may come from a rescue. The garbled
// check is not made here; extract_text adds it through final_steps.
ExtractResult extract_rich_document(std::string_view ext, std::string_view bytes, std::uint64_t size,
                                    std::string_view path, const ExtractionLimits& limits) {
  std::shared_ptr<zip::Archive> archive;
  // archive stays null for other extensions, so a branch below that dereferences it must have its
  // extension listed in is_zip_based.
  if (is_zip_based(ext)) {
    auto a = zip::Archive::open(zip::memory_source(bytes));
    if (!a.ok()) return ExtractError::parse(a.error());
    auto b = read_zip_within_budget(**a, limits.max_archive_uncompressed_bytes, nullptr);
    if (!b.ok()) return ExtractError::parse(b.error());
    if (*b == ZipBudgetOutcome::OverBudget) return ContentOutcome::skipped(ContentKind::RichDocument, SkipReason::FileTooLarge);
    archive = *a;
  }
  const std::size_t max_text = std::size_t(limits.max_text_bytes);
  if (ext == "docx") return rich_text_outcome(extract_docx_text(*archive, max_text));
  if (ext == "pptx") return rich_text_outcome(extract_pptx_text(*archive, max_text));
  if (ext == "epub") return rich_text_outcome(extract_epub_text(*archive, max_text));
  if (ext == "odt" || ext == "odp") return rich_text_outcome(extract_odf_text(*archive, max_text));
  if (ext == "doc") return rich_text_outcome(extract_doc_text(bytes));
  if (ext == "ppt") return rich_text_outcome(extract_ppt_text(bytes, max_text));
  if (ext == "pdf") {
    auto t = extract_pdf_text(bytes, max_text);
    if (!t) VX_INFO(kTarget, "[PDF] Failed to extract from file: {}", path);
    return rich_text_outcome(std::move(t));
  }
  if (is_spreadsheet_ext(ext)) {
    // Tested here as well because the legacy route arrives without having checked this limit.
    if (size > limits.max_spreadsheet_bytes) return ContentOutcome::skipped(ContentKind::RichDocument, SkipReason::FileTooLarge);
    auto src = zip::memory_source(bytes);
    // The extension does not choose the format: the first one that opens wins. If that workbook
    // then gives no text, the result is an error and the remaining formats are not tried.
    for (auto f : {WorkbookFormat::Xls, WorkbookFormat::Xlsx, WorkbookFormat::Xlsb, WorkbookFormat::Ods}) {
      auto wb = open_workbook(f, src);
      if (!wb.ok()) continue;
      auto t = workbook_to_text(**wb, max_text);
      if (!t) return ExtractError::parse(kNoText);
      return ContentOutcome::indexed(ContentKind::RichDocument, std::move(*t));
    }
    return ExtractError::parse(kNoText);
  }
  // An RTF file rescued from a doc name ends up here, as no branch above takes rtf.
  return text_classifier::classify_text(std::string(bytes), ext);
}

// No value means the file could not be used; an empty string means it was read but gave no text to
// index.
std::optional<std::string> extract_legacy_dispatch(std::string_view ext, std::string_view bytes, std::uint64_t size,
                                                   std::string_view path, const ExtractionLimits& limits) {
  // A failed conversion gives empty text, not a missing value. An rtf name without RTF content
  // goes on to the plain branch.
  if (ext == "rtf" && looks_like_rtf(bytes)) return rtf_to_text(bytes).value_or(std::string());
  if (is_plain_text_ext(ext)) {
    auto d = text_classifier::decode_text(bytes);
    auto* s = std::get_if<std::string>(&d);
    if (!s) return std::nullopt;
    if (!block_garbled_text(*s, path)) return std::nullopt;
    if (ext == "htm" || ext == "html") {
      auto o = text_classifier::strip_markup(*s);
      if (o.is_indexed()) return std::move(o.text);
      if (o.is_empty()) return std::string();
      return std::nullopt;
    }
    if (text_classifier::is_source_code_ext(ext)) {
      // Source code is represented by its comments alone, and a file with too few of them gives
      // empty text.
      auto c = comment_extractor::extract_comments(*s, ext);
      if (!c) return std::string();
      text::truncate_to_boundary(*c, text_classifier::kTextBound);
      if (text::trim(*c).empty()) return std::string();
      return c;
    }
    return std::move(*s);
  }
  // Skips and errors both become a missing value, so the reason does not reach the caller.
  auto r = extract_rich_document(ext, bytes, size, path, limits);
  if (!r.ok()) return std::nullopt;
  if (r.outcome().is_indexed()) return std::move(r.outcome().text);
  if (r.outcome().is_empty()) return std::string();
  return std::nullopt;
}

std::optional<std::string> extract_text_legacy(const std::filesystem::path& path, std::uint64_t size) {
  // This is 200 MiB, tested on the size the caller gives and before the file is opened.
  if (size > 209715200) return std::nullopt;
  auto raw = raw_extension(path);
  if (!raw) return std::nullopt;
  std::string ext = ext_registry::unicode_lower(support::text::is_valid_utf8(*raw) ? *raw
                                                : support::charset::latin1_to_utf8(*raw));
  ext = std::string(read_as(ext));
  const bool plain = is_plain_text_ext(ext), rich = is_rich_document_ext(ext);
  if (!plain && !rich) return std::nullopt;
  int fd = support::open_regular_file(path);
  if (fd < 0) return std::nullopt;
  // The bound is the largest possible value, so the end of the file stops the read; size serves
  // just for limit checks.
  BoundedSourceReader reader(fd, UINT64_MAX);
  // Plain text is read up to 8 KiB past the final cut of 10 MiB (10485760 + 8192), while rich
  // documents are read whole.
  auto bytes = read_text_prefix(reader, plain ? 10493952 : UINT64_MAX);
  if (!bytes.ok()) return std::nullopt;
  ExtractionLimits limits;
  const std::string spath = path.string();
  ContainerFormat detected = detect_container(*bytes), expected = expected_format_for_ext(ext);
  // Stays without a value when the container mismatches and no rescue applies.
  std::optional<std::string> out;
  if (detected == expected) {
    out = extract_legacy_dispatch(ext, *bytes, size, spath, limits);
  } else if (expected == ContainerFormat::Text) {
    VX_WARN(kTarget, "[Scanner] Legacy text extraction skipped binary-like disguised file: {} (real={})", spath,
            name_of(detected));
    return std::nullopt;
  } else if (auto rescue = rescue_of(detected, ext, *bytes)) {
    out = extract_legacy_dispatch(*rescue, *bytes, size, spath, limits);
  }
  // The final cut applies to rich documents as well as plain text.
  if (out) text::truncate_to_boundary(*out, 10485760);
  return out;
}

}  // namespace tessaro_lib::scanner::parsers
