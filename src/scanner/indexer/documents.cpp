/*
 * Builds the engine documents of single files and hands them to the index actor, and reads a
 * file's stored text back out of the index. Both upsert functions go through one builder, which
 * picks a content or a metadata document by whether text was given, and then send what it built
 * together with its guard. The reads go through a searcher and so see committed documents only: a
 * write sent but not yet committed does not show up in them. Only the clearing of the index
 * commits here; the upserts leave that to their caller.
 */
#include "scanner/indexer/documents.h"

#include <variant>

#include "support/log.h"

namespace tessaro_lib::scanner::indexer {

namespace {
constexpr const char* kTarget = "tessaro_lib::scanner::indexer";

// The text values of `field` in the committed documents of a file (empty: no document).
support::Result<std::vector<std::optional<std::string>>> stored_texts(const fts_engine::FtsEngineHandle& engine,
                                                                      std::uint32_t file_id, lumbra::Field field) {
  // Both are checked, since either can be null while the index is not open.
  auto searcher = engine.searcher();
  const auto* f = engine.fields();
  if (!searcher || !f) return support::err("FTS_INDEX_UNAVAILABLE");
  auto hits = searcher->term_docs(lumbra::Term::from_field_u64(f->file_id, file_id));
  if (!hits.ok()) return support::err(hits.error().display());
  std::vector<std::optional<std::string>> out;
  for (const auto& addr : *hits) {
    auto doc = searcher->doc(addr);
    if (!doc.ok()) return support::err(doc.error().display());
    // Stays empty when the document has no text value in the field; of several values the first
    // one counts.
    std::optional<std::string> text;
    for (const auto& [fld, value] : *doc)
      if (fld == field)
        if (const auto* s = std::get_if<std::string>(&value.v)) {
          text = *s;
          break;
        }
    // Pushed even without text, so that callers can tell a document without text (one empty entry)
    // from no document at all (an empty vector).
    out.push_back(std::move(text));
  }
  return out;
}
}  // namespace

// Sends nothing. An empty string still counts as content and gives a content document with a text
// length of 0; only nullopt gives a metadata document.
support::Result<fts_engine::FtsEngineHandle::Upsert> file_upsert(const fts_engine::FtsEngineHandle& engine,
                                                                 std::int64_t dir_id, std::uint32_t file_id,
                                                                 const std::string& name, const std::string& path,
                                                                 std::uint64_t modified_time, std::uint64_t size,
                                                                 const std::optional<std::string>& content,
                                                                 std::optional<fts_engine::WriteGuardCheck> guard) {
  const auto* f = engine.fields();
  if (!f) return support::err("FTS_ENGINE_NOT_INITIALIZED");
  auto doc = content ? fts_engine::build_content_document(*f, dir_id, file_id, name, path, modified_time, size, *content)
                     : fts_engine::build_metadata_document(*f, dir_id, file_id, name, path, modified_time, size);
  auto detail = fts_engine::write_event_file_detail(file_id, dir_id, path, size,
                                                    content ? std::optional<std::uint64_t>(content->size()) : std::nullopt);
  return fts_engine::FtsEngineHandle::Upsert{file_id, std::move(doc), std::move(detail), std::move(guard)};
}

support::Status upsert_content(fts_engine::FtsEngineHandle& engine, std::int64_t dir_id, std::uint32_t file_id,
                               const std::string& name, const std::string& path, std::uint64_t modified_time,
                               std::uint64_t size, const std::string& content,
                               std::optional<fts_engine::WriteGuardCheck> guard) {
  VX_TRY_ASSIGN(auto w, file_upsert(engine, dir_id, file_id, name, path, modified_time, size, content, std::move(guard)));
  VX_TRY(engine.send_upsert(file_id, std::move(w.doc), std::move(w.detail), std::move(w.guard)));
  VX_DEBUG(kTarget, "[INDEXER] Dispatched upsert content for file_id={} to Lumbra Actor", file_id);
  return support::ok_status();
}

// True means that stored text was found and nothing was sent: the index keeps its document as it
// is, and the guard goes unused. False means that a metadata document went to the actor.
support::Result<bool> upsert_metadata(fts_engine::FtsEngineHandle& engine, std::int64_t dir_id, std::uint32_t file_id,
                                      const std::string& name, const std::string& path, std::uint64_t modified_time,
                                      std::uint64_t size, bool keep_existing_content,
                                      std::optional<fts_engine::WriteGuardCheck> guard) {
  const auto* f = engine.fields();
  if (!f) return support::err("FTS_ENGINE_NOT_INITIALIZED");
  if (keep_existing_content) {
    VX_TRY_ASSIGN(auto texts, stored_texts(engine, file_id, f->content));
    // Tests for presence, not length: a stored empty string also keeps the existing document.
    for (const auto& t : texts)
      if (t) return true;
  }
  VX_TRY_ASSIGN(auto w, file_upsert(engine, dir_id, file_id, name, path, modified_time, size, std::nullopt,
                                    std::move(guard)));
  VX_TRY(engine.send_upsert(file_id, std::move(w.doc), std::move(w.detail), std::move(w.guard)));
  return false;
}

support::Status clear_fts_index(fts_engine::FtsEngineHandle& engine) {
  if (!engine.ready()) return support::err("FTS_ENGINE_NOT_INITIALIZED");
  VX_TRY(engine.request_delete_all());
  // The delete request comes first, so that this commit covers it; if the request fails, no commit
  // is sent.
  auto committed = engine.send_commit(false);
  if (!committed.ok()) return support::err(committed.error().message);
  return support::ok_status();
}

// With no document the answer is nullopt whatever the flag says. For a document without text,
// `empty_when_absent` turns nullopt into an empty string, so a caller can see that the file is
// indexed.
support::Result<std::optional<std::string>> load_stored_document(const fts_engine::FtsEngineHandle& engine,
                                                                 std::uint32_t file_id, bool empty_when_absent) {
  const auto* f = engine.fields();
  if (!f) return support::err("FTS_INDEX_UNAVAILABLE");
  VX_TRY_ASSIGN(auto texts, stored_texts(engine, file_id, f->content));
  if (texts.empty()) return std::optional<std::string>();
  // Should the file have several documents, the first hit alone decides, even if a later one holds
  // text.
  if (texts.front()) return texts.front();
  return empty_when_absent ? std::optional<std::string>(std::string()) : std::optional<std::string>();
}

// A failed read, a missing document and a document without text all come back as nullopt; only the
// failure leaves a warning in the log.
std::optional<std::string> read_stored_content(const fts_engine::FtsEngineHandle& engine, std::uint32_t file_id) {
  auto r = load_stored_document(engine, file_id, false);
  if (!r.ok()) {
    VX_WARN(kTarget, "[FTS] Failed to read stored content for file_id={}: {}", file_id, r.error());
    return std::nullopt;
  }
  return *r;
}

}  // namespace tessaro_lib::scanner::indexer
