// vornix-textlab: the text analysis of the program from the command line, and the dictionary
// compiler the build runs. Output is tab-separated, one item a line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lumbra/src/tokenizer/tokenizer.h"
#include "scanner/query/highlight.h"
#include "scanner/tokenizer/analyzer.h"
#include "scanner/tokenizer/tokenizer.h"
#include "scanner/trie_cache.h"
#include "config/runtime_paths.h"
#include "support/log.h"

namespace fs = std::filesystem;
namespace tok = tessaro_lib::scanner::tokenizer;
namespace trie = tessaro_lib::scanner::trie_cache;
namespace query = tessaro_lib::scanner::query;

namespace {

int usage() {
  std::fputs(
      "usage: vornix-textlab compile DICT.txt OUT_DIR\n"
      "       vornix-textlab walk TRIE TEXT\n"
      "       vornix-textlab cut [--all] TEXT\n"
      "       vornix-textlab tokens TEXT\n"
      "       vornix-textlab terms TEXT\n"
      "       vornix-textlab query-terms TEXT\n"
      "       vornix-textlab highlight TEXT TERM...\n",
      stderr);
  return 2;
}

bool write_file(const fs::path& p, const trie::TrieBytes& b) {
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()))) return false;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  return !ec;
}

int compile(const fs::path& dict, const fs::path& out_dir) {
  std::ifstream in(dict, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vornix-textlab: cannot read %s\n", dict.c_str());
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = trie::parse_dict_text(ss.str());
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "vornix-textlab: %s: %s\n", dict.c_str(), parsed.error.c_str());
    return 1;
  }
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  const auto core = trie::compile_trie(parsed.entries, {true, "jieba"});
  const auto seg = trie::compile_trie(parsed.entries, {false, "jieba"});
  // Never ship what the program would refuse.
  if (!trie::validate_archived_root(core.span()) || !trie::validate_archived_root(seg.span())) {
    std::fputs("vornix-textlab: compiled trie does not validate\n", stderr);
    return 1;
  }
  if (!write_file(out_dir / tok::kCoreDictFile, core) || !write_file(out_dir / tok::kSegmenterDictFile, seg)) {
    std::fprintf(stderr, "vornix-textlab: cannot write into %s\n", out_dir.c_str());
    return 1;
  }
  std::printf("%zu words\t%s\t%zu bytes\t%s\t%zu bytes\n", parsed.entries.size(), tok::kCoreDictFile, core.size(),
              tok::kSegmenterDictFile, seg.size());
  return 0;
}

// The tokenizer of this tool reads the dictionaries beside it, as the program does.
void load_beside() {
  if (auto root = tessaro_lib::config::try_runtime_root(); root.ok()) {
    auto load = trie::load_trie(*root / "data" / "dicts" / tok::kCoreDictFile);
    if (load.valid && load.bytes) tok::lock_resident_trie(std::move(*load.bytes));
  }
}

void print_words(std::string_view text, const std::vector<std::string_view>& words) {
  for (auto w : words) std::cout << w << '\t' << (w.data() - text.data()) << '\t' << (w.data() - text.data() + w.size()) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "compile" && args.size() == 2) return compile(args[0], args[1]);
  if (cmd == "walk" && args.size() == 2) {
    auto load = trie::load_trie(args[0]);
    if (!load.valid || !load.bytes) {
      std::fprintf(stderr, "vornix-textlab: %s is not a valid trie\n", args[0].c_str());
      return 1;
    }
    const auto span = load.bytes->span();
    for (const auto& m : trie::longest_matches(args[1], span, span.size() - trie::kRootSize))
      std::cout << m.word << '\t' << m.start << '\t' << m.end << '\t' << m.freq << '\n';
    return 0;
  }
  if (cmd == "cut" && (args.size() == 1 || (args.size() == 2 && args[0] == "--all"))) {
    const std::string& text = args.back();
    print_words(text, args.size() == 2 ? tok::cut_all(text) : tok::cut_precise(text));
    return 0;
  }
  if (cmd == "tokens" && args.size() == 1) {
    auto manager = lumbra::tokenizer::TokenizerManager::with_defaults();
    tok::register_main_analyzers(manager);
    auto an = manager.get("kroft_analyzer");
    an->token_stream(args[0]).process([](const lumbra::Token& t) {
      std::cout << t.text << '\t' << t.offset_from << '\t' << t.offset_to << '\t' << t.position << '\n';
    });
    return 0;
  }
  if (cmd == "terms" && args.size() == 1) {
    load_beside();
    for (const auto& t : tok::tokenize_terms(args[0])) std::cout << t.term << '\t' << t.kind << '\n';
    return 0;
  }
  if (cmd == "query-terms" && args.size() == 1) {
    load_beside();
    for (const auto& t : query::query_terms(args[0])) std::cout << t << '\n';
    return 0;
  }
  if (cmd == "highlight" && !args.empty()) {
    std::cout << query::highlight_terms(args[0], std::vector<std::string>(args.begin() + 1, args.end())) << '\n';
    return 0;
  }
  return usage();
}
