// Text analysis throughput on a corpus's zh/ files: the segmenter's precise and full cuts and
// the "kroft_analyzer" stream with the shipped dictionary, against the engine's "ngram" (1-4)
// analyzer on the same text in the same run; plus the trie's size and load time.
//   bench_text_analysis CORPUS_DIR [DICTS_DIR] [--runs N]
// DICTS_DIR defaults to bin/data/dicts of this build tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lumbra/src/tokenizer/tokenizer.h"
#include "config/runtime_paths.h"
#include "scanner/tokenizer/analyzer.h"
#include "scanner/tokenizer/tokenizer.h"
#include "scanner/trie_cache.h"

namespace fs = std::filesystem;
namespace tok = tessaro_lib::scanner::tokenizer;
namespace trie = tessaro_lib::scanner::trie_cache;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The shared segmenter reads data/dicts beside the executable, as the program does.
bool place_dicts_beside(const fs::path& dicts) {
  auto root = tessaro_lib::config::try_runtime_root();
  if (!root.ok()) return false;
  const fs::path here = *root / "data" / "dicts";
  std::error_code ec;
  // Returning here also protects the files: if both paths are one directory, the loop below would
  // delete each dictionary and then link its name to itself.
  if (fs::equivalent(here, dicts, ec)) return true;
  fs::create_directories(here, ec);
  for (const char* f : {tok::kCoreDictFile, tok::kSegmenterDictFile}) {
    // create_symlink fails on a name that already exists, so an earlier link goes first; removing
    // an absent name is no error. The next call overwrites ec, so a failed removal shows up as a
    // failed link.
    fs::remove(here / f, ec);
    // The target is made absolute because a relative one would be resolved from the link's own
    // directory, not from the working directory.
    fs::create_symlink(fs::absolute(dicts / f), here / f, ec);
    if (ec) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_text_analysis CORPUS_DIR [DICTS_DIR] [--runs N]\n");
    return 2;
  }
  fs::path corpus = argv[1];
  // Two steps up from the program, then down: build/x/bench_text_analysis gives
  // build/bin/data/dicts.
  fs::path dicts = fs::path(argv[0]).parent_path().parent_path() / "bin" / "data" / "dicts";
  int runs = 3;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // atoi gives 0 for text that is not a number and max lifts it to 1, so at least one run is
    // timed.
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else dicts = a;
  }
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  // The whole corpus is in memory before any clock starts, so disk reads are not part of the
  // analysis times.
  for (const auto& e : fs::recursive_directory_iterator(corpus / "zh")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes += ss.str().size();
    texts.push_back(ss.str());
  }
  if (texts.empty()) {
    std::fprintf(stderr, "no files in %s/zh\n", corpus.c_str());
    return 1;
  }

  const fs::path core = dicts / tok::kCoreDictFile;
  auto t0 = Clock::now();
  auto load = trie::load_trie(core);
  const double load_s = secs(Clock::now() - t0);
  if (!load.valid) {
    std::fprintf(stderr, "%s does not load\n", core.c_str());
    return 1;
  }
  // The size has to be taken now, because the lock step below moves the bytes out of load.
  const std::size_t trie_size = load.bytes->size();
  t0 = Clock::now();
  tok::lock_resident_trie(std::move(*load.bytes));
  const double lock_s = secs(Clock::now() - t0);
  // The links must be in place before builtin_segmenter_dict() looks for its file.
  if (!place_dicts_beside(dicts)) {
    std::fprintf(stderr, "cannot place the dictionaries beside the executable\n");
    return 1;
  }
  t0 = Clock::now();
  const auto base = tok::builtin_segmenter_dict();
  const double seg_load_s = secs(Clock::now() - t0);
  // A dictionary without words is taken as one that was not found; the rows below would otherwise
  // time a segmenter with nothing to match.
  if (base->word_count() == 0) {
    std::fprintf(stderr, "segmenter dictionary missing\n");
    return 1;
  }
  const tok::Segmenter seg(base);

  auto manager = lumbra::tokenizer::TokenizerManager::with_defaults();
  tok::register_main_analyzers(manager);
  auto kroft = *manager.get("kroft_analyzer");
  auto ngram = *manager.get("ngram");

  // One line of the result table. best starts at a huge value so that the first run always
  // replaces it; tokens holds the count of the last run over all texts.
  struct Row {
    const char* name;
    std::function<std::size_t(const std::string&)> run;
    double best = 1e300;
    std::size_t tokens = 0;
  };
  // The lambdas refer to seg, kroft and ngram, which must outlive rows. The ngram row has to stay
  // last, because rows.back() is the baseline of the last column.
  std::vector<Row> rows = {
      {"precise cut", [&](const std::string& s) { return seg.cut(s).size(); }},
      {"full cut", [&](const std::string& s) { return seg.cut_all(s).size(); }},
      // The analyzer's cut (chunks, trimmed spans, positions) without building the tokens.
      {"kroft_analyzer spans", [&](const std::string& s) { return tok::application_spans(s).size(); }},
      {"kroft_analyzer", [&](const std::string& s) {
         std::size_t n = 0;
         kroft.token_stream(s).process([&](const lumbra::Token&) { ++n; });
         return n;
       }},
      {"ngram 1-4 (engine)", [&](const std::string& s) {
         std::size_t n = 0;
         ngram.token_stream(s).process([&](const lumbra::Token&) { ++n; });
         return n;
       }},
  };
  // Each run goes through all the analyses before the next run starts, so a slow spell of the
  // machine is spread over the rows, and the fastest run of each is kept.
  for (int r = 0; r < runs; ++r)
    for (auto& row : rows) {
      std::size_t n = 0;
      t0 = Clock::now();
      for (const auto& s : texts) n += row.run(s);
      row.best = std::min(row.best, secs(Clock::now() - t0));
      row.tokens = n;
    }

  const double mb = double(bytes) / (1024.0 * 1024.0);
  std::printf("corpus: %zu files, %.1f MB (zh/), best of %d runs\n", texts.size(), mb, runs);
  std::printf("trie: %s, %zu bytes (%.1f MB); read+validate %.0f ms, resident lock (second validation) %.0f ms\n",
              tok::kCoreDictFile, trie_size, double(trie_size) / 1048576.0, load_s * 1e3, lock_s * 1e3);
  std::printf("segmenter dictionary: %u words, load %.0f ms\n\n", base->word_count(), seg_load_s * 1e3);
  std::printf("| analysis | MB/s | tokens | vs ngram |\n|---|---:|---:|---:|\n");
  // For example, 10 MB in 0.5 s is 20 MB/s; against an ngram rate of 40 MB/s the last column shows
  // 0.50. The ngram row itself shows 1.00.
  const double ngram_mbs = mb / rows.back().best;
  for (const auto& row : rows)
    std::printf("| %s | %.1f | %zu | %.2f |\n", row.name, mb / row.best, row.tokens, (mb / row.best) / ngram_mbs);
  return 0;
}
