/*
 * Answers small questions about the content field straight from the engine's current searcher,
 * with no query parser in between. One path turns words into a term or phrase query and maps the
 * hits back to file ids through a column of each segment; the other sums token and document counts
 * segment by segment. Both keep one searcher for the whole call, so that segment ordinals,
 * documents and counts belong to the same snapshot.
 */
#include "fts_engine/related.h"

#include "fts_engine/engine.h"
#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/query/phrase_query/phrase_query.h"
#include "lumbra/src/query/segment_reader_view.h"
#include "lumbra/src/query/term_query.h"

namespace tessaro_lib::fts_engine {

namespace lq = lumbra::query;

support::Result<std::vector<std::uint32_t>> search_content_words(const FtsEngineHandle& engine,
                                                                 const std::vector<std::string>& words,
                                                                 std::size_t limit) {
  std::vector<std::uint32_t> out;
  auto searcher = engine.ready() ? engine.searcher() : nullptr;
  if (!searcher || words.empty() || limit == 0) return out;
  const lumbra::Field field = engine.fields()->content;
  std::unique_ptr<lq::Query> query;
  if (words.size() == 1) {
    query = std::make_unique<lq::TermQuery>(lumbra::Term::from_field_text(field, words[0]),
                                            lumbra::RecordOption::WithFreqs);
  } else {
    std::vector<lumbra::Term> terms;
    for (const auto& w : words) terms.push_back(lumbra::Term::from_field_text(field, w));
    query = std::make_unique<lq::PhraseQuery>(lq::PhraseQuery::of_terms(std::move(terms)));
  }
  auto top = lumbra::collector::TopDocs::with_limit(limit);
  if (!top.ok()) return support::err("SEARCH_QUERY_FAILED|" + top.error().display());
  auto hits = searcher->search(*query, *top);
  if (!hits.ok()) return support::err("SEARCH_QUERY_FAILED|" + hits.error().display());
  // Indexed by segment ordinal, so each segment must add its entry in reader order. That is why a
  // missing column ends the search: skipping it would pair later segments' hits with the wrong
  // files.
  std::vector<lq::SegmentView::U64Values> ids;
  for (const auto& seg : searcher->segment_readers()) {
    lq::SegmentReaderView view(seg);
    auto col = view.fast_u64_first_values("file_id");
    if (!col.ok()) return support::err("SEARCH_QUERY_FAILED|" + col.error().display());
    if (!*col) return support::err("SEARCH_QUERY_FAILED|fast field file_id is missing");
    ids.push_back(std::move(**col));
  }
  for (const auto& [score, addr] : *hits)
    if (addr.segment_ord < ids.size())
      if (auto id = ids[addr.segment_ord](addr.doc_id)) out.push_back(static_cast<std::uint32_t>(*id));
  return out;
}

ContentTermStats content_term_stats(const FtsEngineHandle& engine, const std::vector<std::string>& words) {
  ContentTermStats out;
  // Sized before the early return, so that callers can index it by word even without a searcher.
  out.doc_freq.assign(words.size(), 0);
  auto searcher = engine.ready() ? engine.searcher() : nullptr;
  if (!searcher) return out;
  const lumbra::Field field = engine.fields()->content;
  out.num_docs = searcher->num_docs();
  for (const auto& seg : searcher->segment_readers()) {
    lq::SegmentReaderView view(seg);
    if (auto n = view.total_num_tokens(field); n.ok()) out.total_tokens += *n;
    for (std::size_t i = 0; i < words.size(); ++i)
      if (auto df = view.doc_freq(lumbra::Term::from_field_text(field, words[i])); df.ok() && *df) out.doc_freq[i] += **df;
  }
  return out;
}

}  // namespace tessaro_lib::fts_engine
