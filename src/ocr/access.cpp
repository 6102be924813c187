/*
 * Judges whether a file's own text is enough to count as native text, and stores that judgement
 * for one version of the file. The text is measured line by line, the measure and the file
 * extension give a class, and the class is recorded with a digest of the text. Recording also
 * keeps earlier OCR results consistent: a changed digest or class invalidates them. The version
 * check, invalidation and writes share one transaction, so they take effect together.
 */
#include "ocr/access.h"

#include "ocr/schema.h"
#include "ocr/store.h"
#include "ocr/timing/input.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessaro_lib::ocr::access {

namespace sql = support::sqlite;
namespace text = support::text;

namespace {

// next_char advances the index itself, hence the loop header without a step.
bool any_letter_or_digit(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (text::is_letter_or_digit(text::next_char(s, i))) return true;
  return false;
}

}  // namespace

// Counts cover trimmed lines, inner spaces and punctuation included; effective characters are
// letters and digits only. For "  a-1 " that is 3 characters, 2 effective, and "a1" goes to the
// probe, as punctuation is not buffered.
NativeMeasure measure_native_text(std::string_view body, const TermProbe& probe) {
  NativeMeasure m;
  std::string buffer;
  auto ask = [&] {
    // Assigning is enough, since this runs only while no term has been found. Without a probe, one
    // letter or digit counts as a term.
    m.has_term = probe ? probe(buffer) : any_letter_or_digit(buffer);
    buffer.clear();
  };
  // The bound includes body.size() so that a text ending in a newline, or an empty one, gives a
  // last empty line; start then passes the size and the loop ends.
  for (std::size_t start = 0; start <= body.size();) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = text::trim(body.substr(start, end - start));
    start = end + 1;
    if (line.size() >= kTruncatedLinePrefix.size() && line.starts_with(kTruncatedLinePrefix)) continue;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t from = i;
      const char32_t c = text::next_char(line, i);
      ++m.characters;
      const bool word = text::is_letter_or_digit(c);
      if (word) ++m.effective_characters;
      // Lines meet without a separator: their trimmed ends are not appended.
      if (!m.has_term && (word || text::is_white_space(c))) {
        buffer.append(line.substr(from, i - from));
        // Probing in portions bounds the buffer, and after the first hit nothing more is buffered
        // while counting goes on.
        if (buffer.size() >= kProbeBuffer) ask();
      }
    }
  }
  if (!m.has_term && !buffer.empty()) ask();
  return m;
}

// An image extension gives class 1 even when its text contains a term.
int native_class(const NativeMeasure& m, std::string_view extension) {
  return m.has_term && !is_image_extension(extension) ? 2 : 1;
}

support::Result<int> record_assessment(sql::Connection& conn, std::int64_t file_id, std::int64_t file_version,
                                       std::string_view native_text, std::string_view extension,
                                       const TermProbe& probe) {
  // Empty when the caller already has a transaction open; committing is then left to that caller.
  // Immediate takes SQLite's write lock at the start, so no other connection can change the file's
  // version between the check and the writes.
  VX_TRY_ASSIGN(auto tx, sql::begin_unless_nested(conn, sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(bool current, sql::query_bool(conn, "SELECT EXISTS (SELECT 1 FROM files WHERE id = ?1 AND "
                                                    "state_version = ?2)",
                                              {file_id, file_version}));
  if (!current) return support::err("OCR_FILE_VERSION_CHANGED");
  const auto m = measure_native_text(native_text, probe);
  const int cls = native_class(m, extension);
  const std::string digest = support::hash::sha256_hex(native_text);
  auto previous = sql::connection_query_row<std::pair<std::string, std::int64_t>>(
      conn, "SELECT native_digest, class FROM ocr_assessments WHERE file_id = ?1 AND file_version = ?2",
      {file_id, file_version}, [](const sql::Statement& st) {
        return sql::read_row<std::pair<std::string, std::int64_t>, std::string, std::int64_t>(st);
      });
  // Having no row is the normal first assessment of this version; any other query error ends the
  // call.
  if (!previous && !previous.error_info().is_no_rows()) return std::move(previous).take_error();
  if (previous) {
    // The same text and class leave the existing result untouched, so assessing again is harmless.
    if (previous->first != digest || previous->second != cls) VX_TRY(store::invalidate_result(conn, file_id, file_version));
  } else if (extension == "pdf" && cls == 1) {
    // A PDF found to have no native text is recognised again in full, rather than keeping a
    // result made before its class was known.
    VX_TRY(store::invalidate_result(conn, file_id, file_version));
  } else {
    // Fills in the class only where it is still 0, on finished results, so a class already set is
    // kept.
    VX_TRY(conn.execute("UPDATE ocr_documents SET source_class = ?3 WHERE file_id = ?1 AND file_version = ?2 AND "
                        "source_class = 0 AND status IN ('success', 'partial')",
                        {file_id, file_version, std::int64_t(cls)}));
  }
  // There is one row per file: assessing a new version overwrites the old version's row and clears
  // its error. The lookup above also matches the version, so a new version is treated as having no
  // previous assessment.
  VX_TRY(conn.execute(
      "INSERT INTO ocr_assessments (file_id, file_version, native_digest, rule_version, class, characters, "
      "effective_characters) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE EXISTS (SELECT 1 FROM files WHERE id = ?1 AND "
      "state_version = ?2) ON CONFLICT(file_id) DO UPDATE SET file_version = excluded.file_version, native_digest = "
      "excluded.native_digest, rule_version = excluded.rule_version, class = excluded.class, characters = "
      "excluded.characters, effective_characters = excluded.effective_characters, error = NULL",
      {file_id, file_version, digest, std::int64_t(schema::kAssessmentRuleVersion), std::int64_t(cls), m.characters,
       m.effective_characters}));
  if (tx) VX_TRY(tx->commit());
  return cls;
}

}  // namespace tessaro_lib::ocr::access
