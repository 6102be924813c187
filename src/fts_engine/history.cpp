/*
 * Keeps a small Lumbra index of past queries and ranks them into suggestions. Opening yields one
 * shared state with reader, writer and the resolved field ids, after wiping and recreating a
 * directory whose files cannot be read. Writes go through the single writer under its mutex and
 * end in a commit; suggestions sees them once it has reloaded the reader at its start. It then
 * fetches a bounded window of hits, gives them a rank, sorts them, drops repeated texts and cuts
 * out the page asked for.
 */
#include "fts_engine/history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "database/database.h"
#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/collector/top_docs_by_field.h"
#include "lumbra/src/directory/mmap_directory.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/query/boolean_query/boolean_query.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/term_query.h"
#include "platform/process_cpus.h"
#include "support/log.h"
#include "support/sqlite.h"
#include "support/text.h"

namespace tessaro_lib::fts_engine::history {

namespace fs = std::filesystem;
namespace sql = support::sqlite;

namespace {

constexpr const char* kTarget = "tessaro_lib::fts_engine::history";
constexpr std::uint64_t kWriterBudget = 30'000'000;
constexpr std::size_t kWindow = 200;
constexpr double kFrequencyWeight = 0.15;
// At 20 days the recency factor is 1 / (1 + 0.05 * 20) = 0.5, at 60 days 0.25, so old queries sink
// but do not drop out.
constexpr double kRecencyWeightPerDay = 0.05;

template <class E>
support::Error coded(std::string_view code, const E& e) {
  return support::err(std::string(code) + "|" + e.display());
}

// The text of a query goes into two fields. query is split into n-grams and serves matching;
// query_raw is addressed with the whole query as one term, which is how a row is found again for
// replacement or deletion. The numbers are stored because suggestions reads them back from the
// fetched document to compute ranks.
lumbra::Schema history_schema() {
  auto b = lumbra::Schema::builder();
  lumbra::TextOptions query;
  query.indexing = lumbra::TextFieldIndexing{lumbra::RecordOption::WithFreqsAndPositions, true, "ngram"};
  query.stored = true;
  b.add_text_field("query", query);
  lumbra::TextOptions raw;
  raw.indexing = lumbra::TextFieldIndexing{lumbra::RecordOption::Basic, true, "raw"};
  raw.stored = true;
  b.add_text_field("query_raw", raw);
  lumbra::NumericOptions num;
  num.indexed = num.fieldnorms = num.fast = num.stored = true;
  b.add_u64_field("use_count", num);
  b.add_u64_field("last_searched_at", num);
  return std::move(b).build();
}

std::uint64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

struct HistoryIndex::State {
  explicit State(lumbra::index::Index i) : index(std::move(i)), schema(index.schema()) {}
  std::shared_ptr<lumbra::index::IndexReader> reader;
  // Held from the first queued operation to the commit, so that a commit does not take in half of
  // another thread's batch. The reader is used without it.
  std::mutex writer_mu;
  std::unique_ptr<lumbra::index::IndexWriter> writer;
  // Has to stay declared before schema, whose initialiser reads it.
  lumbra::index::Index index;
  lumbra::Schema schema;
  lumbra::Field query = 0, query_raw = 0, use_count = 0, last_searched_at = 0;
};

HistoryIndex::HistoryIndex(std::unique_ptr<State> s) : state_(std::move(s)) {}
HistoryIndex::~HistoryIndex() = default;

namespace {

// One opening of the directory's index. `damaged` tells a failure of the files themselves, which a
// rebuild mends, from a writer another process holds, which it must not touch.
support::Result<std::unique_ptr<HistoryIndex::State>> open_state(const fs::path& dir, const lumbra::Schema& schema,
                                                                  const RegisterAnalyzers& register_analyzers,
                                                                  bool& damaged) {
  // Set first, so that the early returns below count as damage unless the writer's lock failure
  // clears it.
  damaged = true;
  auto index = lumbra::index::Index::open_or_create(dir, schema);
  if (!index.ok()) return coded("ERROR_INDEX_CREATE_FAIL", index.error());
  // The query field names its analyzer by the string ngram, so the registry must know that name
  // before text is indexed or split for a search.
  if (register_analyzers) register_analyzers(index->tokenizers());
  auto reader = index->reader();
  if (!reader.ok()) return coded("ERROR_READER_BUILD_FAIL", reader.error());
  auto writer = index->writer_with_num_threads(std::min<std::size_t>(platform::usable_cpus(), 2), kWriterBudget);
  if (!writer.ok()) {
    damaged = writer.error().kind() != lumbra::LumbraError::Kind::LockFailure;
    return coded("ERROR_WRITER_BUILD_FAIL", writer.error());
  }
  damaged = false;
  auto st = std::make_unique<HistoryIndex::State>(std::move(*index));
  st->reader = std::move(*reader);
  st->writer = std::move(*writer);
  st->query = *st->schema.get_field("query");
  st->query_raw = *st->schema.get_field("query_raw");
  st->use_count = *st->schema.get_field("use_count");
  st->last_searched_at = *st->schema.get_field("last_searched_at");
  return st;
}

}  // namespace

support::Result<std::shared_ptr<HistoryIndex>> open_history_index(const fs::path& dir,
                                                                  const RegisterAnalyzers& register_analyzers) {
  const lumbra::Schema schema = history_schema();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return support::err("ERROR_CREATE_DIR_FAIL|" + ec.message());
  }
  // Run apart from open_state so that a directory that cannot be opened at all returns its own
  // code, before the rebuild below could empty it.
  auto check_dir = [&]() -> support::Status {
    auto d = lumbra::MmapDirectory::open(dir);
    if (!d.ok()) return coded("ERROR_OPEN_DIR_FAIL", d.error());
    return support::ok_status();
  };
  VX_TRY(check_dir());
  bool damaged = false;
  auto st = open_state(dir, schema, register_analyzers, damaged);
  // The index only mirrors the search_history table (refilled after the opening): one whose
  // metadata or segments cannot be read is started anew rather than leaving suggestions off for good.
  if (!st.ok() && damaged) {
    VX_INFO(kTarget, "[HISTORY_INDEX] Schema mismatch or index error. Rebuilding history index directory...");
    VX_DEBUG(kTarget, "[HISTORY_INDEX] The opening failed: {}", st.error());
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    VX_TRY(check_dir());
    st = open_state(dir, schema, register_analyzers, damaged);
  }
  if (!st.ok()) return support::err(st.error());
  return std::make_shared<HistoryIndex>(std::move(*st));
}

support::Result<std::shared_ptr<HistoryIndex>> open_and_sync(const fs::path& dir,
                                                             const RegisterAnalyzers& register_analyzers) {
  VX_TRY_ASSIGN(auto h, open_history_index(dir, register_analyzers));
  // The thread owns a copy of the shared pointer, so the index outlives a caller that lets go of
  // its handle during the refill. The caller gets the handle at once, and suggestions may lack
  // rows until the refill has committed.
  std::thread([h] { sync_from_database(*h); }).detach();
  return h;
}

namespace {

support::Status commit_locked(HistoryIndex::State& s) {
  auto prepared = s.writer->prepare_commit();
  if (!prepared.ok()) return coded("ERROR_INDEX_COMMIT_FAIL", prepared.error());
  auto done = std::move(*prepared).commit();
  if (!done.ok()) return coded("ERROR_INDEX_COMMIT_FAIL", done.error());
  return support::ok_status();
}

}  // namespace

// One lock and one commit cover the whole batch, so its rows become visible together. A query
// listed twice keeps its later entry, because the second delete also covers the copy added before
// it. An empty batch still commits.
support::Status record_batch_and_commit(HistoryIndex& h, const std::vector<HistoryEntry>& entries) {
  auto& s = h.state();
  std::lock_guard lock(s.writer_mu);
  for (const auto& e : entries) {
    // The delete is queued before the add, so the commit keeps only the new copy.
    s.writer->delete_term(lumbra::Term::from_field_text(s.query_raw, e.query));
    lumbra::StoredDoc doc{{s.query, lumbra::OwnedValue(e.query)},
                          {s.query_raw, lumbra::OwnedValue(e.query)},
                          {s.use_count, lumbra::OwnedValue(static_cast<std::uint64_t>(e.use_count))},
                          {s.last_searched_at, lumbra::OwnedValue(static_cast<std::uint64_t>(e.last_searched_at))}};
    auto added = s.writer->add_document(std::move(doc));
    if (!added.ok()) return coded("ERROR_INDEX_WRITE_FAIL", added.error());
  }
  return commit_locked(s);
}

support::Status record_and_commit(HistoryIndex& h, std::string_view query, std::int64_t use_count,
                                  std::int64_t last_searched_at) {
  return record_batch_and_commit(h, {HistoryEntry{std::string(query), use_count, last_searched_at}});
}

// Matches the whole text through query_raw, so deleting one query leaves longer ones that contain
// it.
support::Status delete_and_commit(HistoryIndex& h, std::string_view query) {
  auto& s = h.state();
  std::lock_guard lock(s.writer_mu);
  s.writer->delete_term(lumbra::Term::from_field_text(s.query_raw, query));
  return commit_locked(s);
}

// Replaces or adds the rows of the table; a query dropped from the table leaves the index through
// delete_and_commit, not here. Without a connection or a statement it returns quietly and the
// index keeps what it has.
void sync_from_database(HistoryIndex& h) {
  VX_DEBUG(kTarget, "[HISTORY_INDEX] Syncing SQLite history items to Lumbra...");
  auto conn = database::get_connection();
  if (!conn.ok()) return;
  auto st = conn->get().prepare("SELECT query, use_count, last_searched_at FROM search_history");
  if (!st.ok()) return;
  std::vector<HistoryEntry> rows;
  for (;;) {
    auto more = st->step();
    if (!more.ok() || !*more) break;  // a failing step keeps the rows read so far
    auto row = sql::read_row<HistoryEntry, std::string, std::int64_t, std::int64_t>(*st);
    if (row.ok()) rows.push_back(std::move(*row));
  }
  if (record_batch_and_commit(h, rows).ok())
    VX_INFO(kTarget, "[HISTORY_INDEX] Successfully synced {} search history items to Lumbra.", rows.size());
}

namespace {

// rank has no fixed scale: it is a Unix time for blank input and a weighted score for typed text,
// so it compares only within one call.
struct Candidate {
  std::string text;
  double rank = 0;
};

// The pointer aims into doc and dies with it. Null stands for a missing field as well as for one
// that does not hold text.
const std::string* stored_text(const lumbra::StoredDoc& doc, lumbra::Field f) {
  for (const auto& [field, value] : doc)
    if (field == f) return std::get_if<std::string>(&value.v);
  return nullptr;
}
std::optional<std::uint64_t> stored_u64(const lumbra::StoredDoc& doc, lumbra::Field f) {
  for (const auto& [field, value] : doc)
    if (field == f) {
      if (auto* v = std::get_if<std::uint64_t>(&value.v)) return *v;
      return std::nullopt;
    }
  return std::nullopt;
}

// Repeated texts are dropped before the offset counts, so duplicates take up no place on a page.
// With a, a, b, c, offset 1 and wanted 1, the first a is skipped, the second ignored, and b is
// returned.
std::vector<std::string> select_page(const std::vector<Candidate>& sorted, std::uint64_t offset, std::size_t wanted) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::uint64_t skipped = 0;
  for (const auto& c : sorted) {
    if (!seen.insert(c.text).second) continue;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    out.push_back(c.text);
    if (out.size() >= wanted) break;
  }
  return out;
}

}  // namespace

support::Result<std::vector<std::string>> suggestions(HistoryIndex& h, std::string_view input, std::uint64_t offset,
                                                      std::uint64_t limit) {
  auto& s = h.state();
  (void)s.reader->reload();  // a failed reload leaves the last searcher in use
  auto searcher = s.reader->searcher();
  const std::string_view typed = support::text::trim(input);
  // Tested before the subtraction below, which would wrap for an offset beyond the window.
  if (offset >= kWindow) return std::vector<std::string>{};
  // A limit of 0 counts as 1. Offset 190 with limit 50 gives min(50, 200 - 190) = 10.
  const std::size_t wanted = std::min<std::uint64_t>(std::max<std::uint64_t>(limit, 1), kWindow - offset);

  std::vector<Candidate> candidates;
  if (typed.empty()) {
    auto top = lumbra::collector::TopDocsByField::make("last_searched_at", lumbra::collector::Order::Desc, kWindow);
    if (!top.ok()) return coded("ERROR_INDEX_SEARCH_FAIL", top.error());
    auto found = searcher->search(lumbra::query::AllQuery(), *top);
    if (!found.ok()) return coded("ERROR_INDEX_SEARCH_FAIL", found.error());
    for (const auto& [value, addr] : *found) {
      auto doc = searcher->doc(addr);
      if (!doc.ok()) return coded("ERROR_DOC_FETCH_FAIL", doc.error());
      const std::string* text = stored_text(*doc, s.query);
      if (!text) continue;
      candidates.push_back({*text, static_cast<double>(stored_u64(*doc, s.last_searched_at).value_or(0))});
    }
  } else {
    auto analyzer = s.index.tokenizer_for_field(s.query);
    if (!analyzer.ok()) return coded("ERROR_QUERY_ANALYZER_FAIL", analyzer.error());
    std::vector<lumbra::query::QueryPtr> clauses;
    std::unordered_set<std::string> taken;
    auto& stream = analyzer->token_stream(typed);
    while (stream.advance()) {
      std::string gram(support::text::trim(stream.token().text));
      // One clause per distinct gram: with grams of 2 to 4 characters, aaaa yields aa three times
      // and aaa twice, yet three clauses in all.
      if (gram.empty() || !taken.insert(gram).second) continue;
      clauses.push_back(std::make_unique<lumbra::query::TermQuery>(lumbra::Term::from_field_text(s.query, gram),
                                                                   lumbra::RecordOption::WithFreqs));
    }
    // A single character is shorter than the smallest gram; that is an empty answer, not an error.
    if (clauses.empty()) return std::vector<std::string>{};
    lumbra::query::QueryPtr q = clauses.size() == 1
                                    ? std::move(clauses.front())
                                    : std::make_unique<lumbra::query::BooleanQuery>(
                                          lumbra::query::BooleanQuery::union_of(std::move(clauses)));
    // Relevance alone decides which hits enter the window; use count and age reorder them
    // afterwards but cannot bring in a hit beyond it.
    auto top = lumbra::collector::TopDocs::with_limit(kWindow);
    if (!top.ok()) return coded("ERROR_INDEX_SEARCH_FAIL", top.error());
    auto found = searcher->search(*q, *top);
    if (!found.ok()) return coded("ERROR_INDEX_SEARCH_FAIL", found.error());
    const std::uint64_t now = now_secs();
    for (const auto& [score, addr] : *found) {
      auto doc = searcher->doc(addr);
      if (!doc.ok()) return coded("ERROR_DOC_FETCH_FAIL", doc.error());
      const std::string* text = stored_text(*doc, s.query);
      if (!text) continue;
      auto uses = stored_u64(*doc, s.use_count);
      auto last = stored_u64(*doc, s.last_searched_at);
      // A missing count is taken as 1. One use gives 1 + 0.15 * ln 2 = 1.10, nine uses 1 + 0.15 *
      // ln 10 = 1.35, so the boost grows ever more slowly.
      const double boost = 1.0 + kFrequencyWeight * std::log(static_cast<double>(uses.value_or(1)) + 1.0);
      // A time ahead of the clock counts as age 0 instead of wrapping below zero. A missing time
      // is aged from 1970, which brings the recency factor close to nothing.
      const std::uint64_t age = last ? (*last <= now ? now - *last : 0) : now;
      double days = static_cast<double>(age) / 86400.0;
      if (!(days > 0)) days = 0;
      const double recency = 1.0 / (1.0 + kRecencyWeightPerDay * days);
      candidates.push_back({*text, boost * static_cast<double>(score) * recency});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rank > b.rank; });
  return select_page(candidates, offset, wanted);
}

}  // namespace tessaro_lib::fts_engine::history
