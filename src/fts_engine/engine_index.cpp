/*
 * Keeps one engine index, its reader and a writer made on first need together in one state object.
 * Documents given to add_document() wait in the writer; commit() commits them and then reloads the
 * reader, and from then on search() can find them. A search uses one searcher from ranking to
 * loading the stored documents. The first engine failure ends a call and comes back as the
 * engine's display text.
 */
#include "fts_engine/engine_index.h"

#include <system_error>
#include <utility>

#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/core/query_text.h"
#include "lumbra/src/index/index.h"

namespace tessaro_lib::fts_engine {

namespace {

// One indexing thread serves the application's own batches; 15 MB a thread is the engine's floor.
constexpr std::uint64_t kWriterMemoryBudget = 50'000'000;

support::Error engine_error(const lumbra::LumbraError& e) { return support::err(e.display()); }

}  // namespace

// Members are destroyed in reverse order: the writer goes first, then the reader, and the index
// they were made from last.
struct EngineIndex::State {
  lumbra::index::Index index;
  std::shared_ptr<lumbra::index::IndexReader> reader;  // manual reload: after each commit
  std::unique_ptr<lumbra::index::IndexWriter> writer;  // taken on first use

  // A failed attempt leaves `writer` null, so the next add or commit tries again.
  support::Status open_writer() {
    if (writer) return support::ok_status();
    auto w = index.writer_with_num_threads(1, kWriterMemoryBudget);
    if (!w.ok()) return engine_error(w.error());
    writer = std::move(*w);
    return support::ok_status();
  }
};

EngineIndex::EngineIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because State is complete only in this file. A moved-from handle holds a null
// state_ and may only be assigned to or destroyed.
EngineIndex::EngineIndex(EngineIndex&&) noexcept = default;
EngineIndex& EngineIndex::operator=(EngineIndex&&) noexcept = default;
EngineIndex::~EngineIndex() = default;

support::Result<EngineIndex> EngineIndex::open_or_create(const std::filesystem::path& dir, lumbra::Schema schema) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return support::err("cannot create the index directory " + dir.string() + ": " + ec.message());
  auto index = lumbra::index::Index::open_or_create(dir, std::move(schema));
  if (!index.ok()) return engine_error(index.error());
  auto reader = index->reader();
  if (!reader.ok()) return engine_error(reader.error());
  return EngineIndex(std::make_unique<State>(State{std::move(*index), std::move(*reader), nullptr}));
}

const lumbra::Schema& EngineIndex::schema() const { return state_->index.schema(); }

support::Status EngineIndex::add_document(lumbra::StoredDoc doc) {
  VX_TRY(state_->open_writer());
  auto stamp = state_->writer->add_document(std::move(doc));
  if (!stamp.ok()) return engine_error(stamp.error());
  return support::ok_status();
}

support::Result<std::uint64_t> EngineIndex::commit() {
  VX_TRY(state_->open_writer());
  auto stamp = state_->writer->commit();
  if (!stamp.ok()) return engine_error(stamp.error());
  // Without this reload, searches would keep the view from before the commit. An error here
  // follows a commit that already succeeded.
  if (auto r = state_->reader->reload(); !r.ok()) return engine_error(r.error());
  return std::uint64_t{*stamp};
}

support::Result<std::vector<SearchHit>> EngineIndex::search(std::string_view field, const std::vector<std::string>& words,
                                                            std::size_t limit) const {
  const lumbra::Schema& schema = state_->index.schema();
  auto f = schema.get_field(field);
  if (!f.ok()) return engine_error(f.error());
  auto query = lumbra::core::text_query(schema, state_->index.tokenizers(), *f, words);
  if (!query.ok()) return engine_error(query.error());
  auto top = lumbra::collector::TopDocs::with_limit(limit);
  if (!top.ok()) return engine_error(top.error());
  // A hit's address is only meaningful in the searcher that found it, so the same one loads the
  // documents below.
  auto searcher = state_->reader->searcher();
  auto found = searcher->search(**query, *top);
  if (!found.ok()) return engine_error(found.error());
  std::vector<SearchHit> hits;
  hits.reserve(found->size());
  for (const auto& [score, addr] : *found) {
    auto doc = searcher->doc(addr);
    // One unreadable document fails the whole search instead of shortening the list.
    if (!doc.ok()) return engine_error(doc.error());
    hits.push_back(SearchHit{score, std::move(*doc)});
  }
  return hits;
}

}  // namespace tessaro_lib::fts_engine
