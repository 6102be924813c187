// One file's document in the main index through the engine handle: written with its text or its
// metadata alone (through the index actor), read back, or the whole index emptied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fts_engine/engine.h"
#include "support/result.h"

namespace tessaro_lib::scanner::indexer {

// Not ready: "FTS_ENGINE_NOT_INITIALIZED" (nothing is sent, so no commit is asked for a write
// that cannot happen).
support::Status upsert_content(fts_engine::FtsEngineHandle& engine, std::int64_t dir_id, std::uint32_t file_id,
                               const std::string& name, const std::string& path, std::uint64_t modified_time,
                               std::uint64_t size, const std::string& content,
                               std::optional<fts_engine::WriteGuardCheck> guard);
// True when skipped: `keep_existing_content` and the committed document already holds a text.
support::Result<bool> upsert_metadata(fts_engine::FtsEngineHandle& engine, std::int64_t dir_id, std::uint32_t file_id,
                                      const std::string& name, const std::string& path, std::uint64_t modified_time,
                                      std::uint64_t size, bool keep_existing_content,
                                      std::optional<fts_engine::WriteGuardCheck> guard);
// The write upsert_content or (without `keep_existing_content`) upsert_metadata sends, for a
// caller that sends many at once: `content` none makes the metadata document.
support::Result<fts_engine::FtsEngineHandle::Upsert> file_upsert(const fts_engine::FtsEngineHandle& engine,
                                                                 std::int64_t dir_id, std::uint32_t file_id,
                                                                 const std::string& name, const std::string& path,
                                                                 std::uint64_t modified_time, std::uint64_t size,
                                                                 const std::optional<std::string>& content,
                                                                 std::optional<fts_engine::WriteGuardCheck> guard);
// Every document removed and committed.
support::Status clear_fts_index(fts_engine::FtsEngineHandle& engine);
// The committed text of a file: none without a document; a document without text gives an empty
// text when `empty_when_absent`, else none. Not ready: "FTS_INDEX_UNAVAILABLE".
support::Result<std::optional<std::string>> load_stored_document(const fts_engine::FtsEngineHandle& engine,
                                                                 std::uint32_t file_id, bool empty_when_absent);
// The same with errors logged and read as none.
std::optional<std::string> read_stored_content(const fts_engine::FtsEngineHandle& engine, std::uint32_t file_id);

}  // namespace tessaro_lib::scanner::indexer
