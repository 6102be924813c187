// Timed end-to-end run of the term dictionary, transducer and sorted string table over the words
// of a text corpus (make-corpus.sh): build, open, exact lookups, absent lookups, ordered walks.
// Usage: bench_termdict CORPUS_DIR
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lumbra/base/binary.h"
#include "lumbra/sorted/sstable.h"
#include "lumbra/src/termdict/term_dictionary.h"

using namespace lumbra;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in kilobytes, hence a single division.
  return u.ru_maxrss / 1024;
}

// "Foo-bar 3x" yields foo, bar and 3x. Bytes from 0x80 up count as word bytes, so UTF-8 letters do
// not split a word. A word over 64 bytes is dropped whole, not shortened.
void tokenize(const std::string& text, std::vector<std::string>& out) {
  std::string cur;
  // The unsigned type is required: isalnum and tolower are undefined for negative values other
  // than EOF.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80) {
      cur.push_back(static_cast<char>(std::tolower(c)));
    } else if (!cur.empty()) {
      if (cur.size() <= 64) out.push_back(cur);
      cur.clear();
    }
  }
  // The last word has no separator after it, so the loop has not stored it yet.
  if (!cur.empty() && cur.size() <= 64) out.push_back(cur);
}

double cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Reports CPU time per operation (the wall clock of a shared machine says little) and wall time.
template <class F>
void timed(const char* what, size_t n, F f) {
  auto t = Clock::now();
  // The CPU clock is read last before f and first after it, so the timing calls add little to it.
  double c = cpu_secs();
  f();
  double cpu = cpu_secs() - c, wall = secs(t);
  // The max keeps the division defined when the corpus gave no words.
  std::printf("%-30s %9zu ops  cpu %8.3f s %9.1f ns/op  (wall %.3f s)\n", what, n, cpu,
              cpu * 1e9 / std::max<size_t>(n, 1), wall);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  auto t0 = Clock::now();
  std::vector<std::string> words;
  size_t bytes_read = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (!e.is_regular_file() || e.path().string().find("/.debs") != std::string::npos) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes_read += text.size();
    tokenize(text, words);
  }
  // The count is taken before duplicates are removed, so it covers every stored token.
  size_t tokens = words.size();
  // Both builders below rely on this order, and after the next step the index of a word is also
  // its ordinal.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::printf("corpus: %.1f MB, %zu tokens, %zu distinct terms (%.2f s)\n", bytes_read / 1e6, tokens, words.size(),
              secs(t0));
  // The span borrows the string's memory, so the string must outlive it and stay unchanged; words
  // is not modified from here on.
  auto span_of = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };

  // Term dictionary section with contiguous term infos.
  VecWriter out;
  timed("termdict build", words.size(), [&] {
    auto b = termdict::TermDictionaryBuilder::create(out);
    uint64_t pos = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      // abort() also works in builds with NDEBUG, where an assert would vanish along with the call
      // inside it.
      if (!b->insert_key(span_of(words[i])).ok()) std::abort();
      // Lengths cycle from 3 to 202, and each first range begins where the previous one ended: 0
      // to 3, 3 to 7, 7 to 12.
      uint64_t len = 3 + i % 200;
      b->write_term_info(TermInfo{static_cast<uint32_t>(1 + i % 1000), {pos, pos + len}, {pos * 2, pos * 2 + len}});
      pos += len;
    }
    if (!b->finish().ok()) std::abort();
    // The type tag is appended after finish() so that it closes the section that open() reads
    // below.
    put_u32_le(out.bytes(), termdict::DICTIONARY_TYPE_FST);
  });
  std::printf("termdict size: %zu bytes (%.2f bytes/term)\n", out.bytes().size(),
              double(out.bytes().size()) / words.size());
  auto dict = termdict::TermDictionary::open(FileSlice(OwnedBytes(out.bytes())));
  if (!dict.ok()) std::abort();
  // Shuffled indices keep the lookups from running in key order, and the fixed seed repeats the
  // same sequence on each run. Each entry still identifies the word's ordinal.
  std::vector<size_t> order(words.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
  // The sum is printed at the end, so the looked-up values are really used.
  uint64_t check = 0;
  timed("termdict lookup + term info", words.size(), [&] {
    for (size_t i : order) {
      auto info = dict->get(span_of(words[i]));
      if (!info.ok() || !*info) std::abort();
      check += (*info)->doc_freq;
    }
  });
  std::vector<std::string> absent;
  // The tokenizer never lets byte 0x01 into a word, so these keys cannot exist. Each one shares a
  // full stored word, so the mismatch comes only at its last byte.
  for (size_t i = 0; i < std::min<size_t>(words.size(), 500000); ++i) absent.push_back(words[order[i]] + "\x01");
  timed("termdict absent lookup", absent.size(), [&] {
    for (auto& w : absent)
      if (dict->term_ord(span_of(w))) std::abort();
  });
  timed("termdict ascending walk", words.size(), [&] {
    auto s = dict->range(automata::KeyBound::unbounded(), automata::KeyBound::unbounded());
    size_t n = 0;
    while (s.next()) ++n;
    // A walk that loses or repeats terms would make the timing meaningless, so the count must
    // match.
    if (n != words.size()) std::abort();
  });
  timed("termdict descending walk", words.size(), [&] {
    auto s = dict->range(automata::KeyBound::unbounded(), automata::KeyBound::unbounded(), automata::AlwaysMatch{},
                         true);
    size_t n = 0;
    while (s.next()) ++n;
    if (n != words.size()) std::abort();
  });

  // Sorted string table of the same keys (the column store's dictionaries).
  VecWriter sst;
  timed("sstable build", words.size(), [&] {
    sorted::SSTableWriter w(sst, sorted::ValueKind::None);
    for (auto& k : words)
      if (!w.insert(span_of(k)).ok()) std::abort();
    if (!w.finish().ok()) std::abort();
  });
  std::printf("sstable size: %zu bytes (%.2f bytes/term)\n", sst.bytes().size(), double(sst.bytes().size()) / words.size());
  auto table = sorted::Dictionary::open_from_bytes(OwnedBytes(sst.bytes()), sorted::ValueKind::None);
  if (!table.ok()) std::abort();
  size_t probes = std::min<size_t>(words.size(), 300000);
  timed("sstable find_term_ordinal", probes, [&] {
    for (size_t j = 0; j < probes; ++j) {
      auto h = table->find_term_ordinal(span_of(words[order[j]]));
      // The ordinal found must equal the word's index in the sorted list, which is what order
      // holds.
      if (!h.ok() || h->ordinal != order[j]) std::abort();
    }
  });
  timed("sstable stream", words.size(), [&] {
    auto s = table->stream();
    size_t n = 0;
    while (*s->advance()) ++n;
    if (n != words.size()) std::abort();
  });
  // The peak covers the whole process, including the word list and both finished tables, not one
  // structure alone.
  std::printf("peak RSS: %ld MB (check %llu)\n", peak_rss_mb(), static_cast<unsigned long long>(check));
  return 0;
}
