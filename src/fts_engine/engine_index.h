// The application's door to the full-text engine: one engine index in a directory, opened through
// the engine's public headers. The index actor grows around this handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumbra/src/schema/schema.h"
#include "lumbra/src/store/stored_doc.h"
#include "support/result.h"

namespace tessaro_lib::fts_engine {

struct SearchHit {
  float score = 0;
  lumbra::StoredDoc doc;  // the stored fields of the document
};

class EngineIndex {
 public:
  // Opens the index the directory holds, refusing one built with another schema, or creates an
  // empty one with this schema (and the directory). Errors carry the engine's display text.
  static support::Result<EngineIndex> open_or_create(const std::filesystem::path& dir, lumbra::Schema schema);

  EngineIndex(EngineIndex&&) noexcept;
  EngineIndex& operator=(EngineIndex&&) noexcept;
  ~EngineIndex();

  const lumbra::Schema& schema() const;

  // Queued for the next commit. The first call takes the index's writer lock for the life of
  // this handle.
  support::Status add_document(lumbra::StoredDoc doc);
  // Makes the queued documents durable and visible to search(); returns the commit's opstamp.
  support::Result<std::uint64_t> commit();

  // The best `limit` committed documents by BM25 that hold every word in the text field.
  support::Result<std::vector<SearchHit>> search(std::string_view field, const std::vector<std::string>& words,
                                                 std::size_t limit) const;

 private:
  struct State;
  explicit EngineIndex(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessaro_lib::fts_engine
