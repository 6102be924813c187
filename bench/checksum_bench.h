// What the checksum benchmarks share: the corpus as texts and the three kinds of query they time.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumbra/src/index/index.h"
#include "lumbra/src/query/boolean_query/boolean_query.h"
#include "lumbra/src/query/phrase_query/phrase_query.h"
#include "lumbra/src/query/term_query.h"

namespace checksum_bench {

// The corpus's files in walk order, up to `max_files` (the packages beside it left out).
inline std::vector<std::string> load_corpus(const std::filesystem::path& root, std::size_t max_files) {
  std::vector<std::string> texts;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().string().find("/.debs/") != std::string::npos) continue;
    std::ifstream in(e.path(), std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (texts.size() >= max_files) break;
  }
  return texts;
}

// A new index in `dir` (emptied first) of one stored text field with positions, "body".
inline std::pair<lumbra::index::Index, lumbra::Field> new_body_index(const std::filesystem::path& dir) {
  using namespace lumbra;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto b = Schema::builder();
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  Field f = b.add_text_field("body", body);
  return {index::Index::create_in_dir(dir, std::move(b).build()).value(), f};
}

// A term, an AND of two terms and a phrase over the corpus's English text in field `f`.
inline std::vector<std::pair<const char*, lumbra::query::QueryPtr>> query_kinds(lumbra::Field f) {
  using namespace lumbra;
  auto term = [&](const char* w) {
    return std::make_unique<query::TermQuery>(Term::from_field_text(f, w), RecordOption::WithFreqs);
  };
  std::vector<query::BooleanQuery::Clause> both;
  both.emplace_back(query::Occur::Must, term("memory"));
  both.emplace_back(query::Occur::Must, term("device"));
  std::vector<std::pair<const char*, query::QueryPtr>> cases;
  cases.emplace_back("term", term("memory"));
  cases.emplace_back("and", std::make_unique<query::BooleanQuery>(std::move(both)));
  cases.emplace_back("phrase", std::make_unique<query::PhraseQuery>(query::PhraseQuery::of_terms(
                                   {Term::from_field_text(f, "the"), Term::from_field_text(f, "kernel")})));
  return cases;
}

}  // namespace checksum_bench
