// What cutting one search's text into terms costs, per call, before any index is read: the
// page's terms (tokenize_terms, over the resident dictionary trie) and the stemmed forms of a
// word (a fresh en_stem analyzer, as the search plan takes one for each word).
//
//   bench_query_terms [CALLS]    CALLS calls a query and a round (10000 by default), three rounds
//
// The dictionaries are read from bin/data/dicts beside this build.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/runtime_paths.h"
#include "lumbra/src/tokenizer/tokenizer.h"
#include "scanner/tokenizer/tokenizer.h"
#include "scanner/trie_cache.h"

namespace fs = std::filesystem;
namespace tok = tessaro_lib::scanner::tokenizer;
namespace trie = tessaro_lib::scanner::trie_cache;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double us_per_call(int calls, F&& f) {
  const auto t = Clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const fs::path dicts = fs::path(argv[0]).parent_path().parent_path() / "bin" / "data" / "dicts";
  auto load = trie::load_trie(dicts / tok::kCoreDictFile);
  if (!load.valid) return std::fprintf(stderr, "%s does not load\n", (dicts / tok::kCoreDictFile).c_str()), 1;
  tok::lock_resident_trie(std::move(*load.bytes));
  // The segmenter reads its dictionary from data/dicts of the runtime root, as the program does.
  if (auto root = tessaro_lib::config::try_runtime_root(); root.ok()) {
    const fs::path here = *root / "data" / "dicts";
    std::error_code ec;
    if (!fs::equivalent(here, dicts, ec)) {
      fs::create_directories(here, ec);
      fs::remove(here / tok::kSegmenterDictFile, ec);
      fs::create_symlink(fs::absolute(dicts / tok::kSegmenterDictFile), here / tok::kSegmenterDictFile, ec);
    }
  }
  const auto analyzers = lumbra::tokenizer::TokenizerManager::with_defaults();
  const char* queries[] = {"amber-123456.txt", "juniper-45012.md", "quartz report 2024", "合同视频录像"};
  std::size_t sink = 0;
  for (int round = 0; round < 3; ++round)
    for (const char* q : queries) {
      const double terms = us_per_call(calls, [&] { sink += tok::tokenize_terms(q).size(); });
      const double stem = us_per_call(calls, [&] {
        auto a = analyzers.get("en_stem");
        auto& s = a->token_stream("amber");
        while (s.advance()) sink += s.token().text.size();
      });
      std::printf("round %d  %-20s tokenize_terms %7.2f us   en_stem analyzer + one word %6.2f us\n", round, q, terms, stem);
    }
  return sink == 0;
}
