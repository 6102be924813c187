// Doc store throughput on real text: every file of a corpus (LUMBRA_BENCH_CORPUS, en/ and zh/)
// becomes one stored document (path and content); without a corpus, generated text is used.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "lumbra/base/vint.h"
#include "lumbra/src/directory/managed_directory.h"
#include "lumbra/src/directory/mmap_directory.h"
#include "lumbra/src/store/store.h"

using namespace lumbra;
namespace fs = std::filesystem;

namespace {
// Field ids in docs follow the order in which corpus() adds fields to schema. bytes counts content
// only, not paths, so the throughput figures are per byte of text.
struct Corpus {
  std::vector<StoredDoc> docs;
  size_t bytes = 0;
  Schema schema;
};

const Corpus& corpus() {
  // Built on the first call and shared from then on. Each benchmark calls corpus() before its
  // timing loop, which keeps the loading out of the measured time.
  static Corpus c = [] {
    Corpus c;
    SchemaBuilder b;
    TextOptions st;
    st.stored = true;
    b.add_text_field("path", st);
    b.add_text_field("content", st);
    c.schema = std::move(b).build();
    const char* dir = std::getenv("LUMBRA_BENCH_CORPUS");
    if (dir && fs::is_directory(dir)) {
      for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Only the file's own name is tested for a leading dot, so files inside a dot directory
        // are still taken.
        if (!e.is_regular_file() || e.path().filename().string()[0] == '.') continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.size() > (1 << 20)) text.resize(1 << 20);
        c.bytes += text.size();
        c.docs.push_back({{0, OwnedValue(e.path().string())}, {1, OwnedValue(std::move(text))}});
        // Checked after the document is added: the total before the last file is at most 64 MiB
        // and a file adds at most 1 MiB, so at most 65 MiB of text is held.
        if (c.bytes > (64u << 20)) break;
      }
    }
    // Also reached when the directory is set but gave no files, so docs is never empty and the
    // modulo in BM_StoreRandomGet has a non-zero divisor. The fixed seed gives the same text on
    // every run.
    if (c.docs.empty()) {
      std::mt19937 rng(7);
      const char* words[] = {"index", "search", "file", "document", "folder", "name", "path", "content", "文件", "搜索"};
      for (int i = 0; i < 20000; ++i) {
        std::string t;
        for (int w = 0; w < 200; ++w) t += std::string(words[rng() % 10]) + " ";
        c.bytes += t.size();
        c.docs.push_back({{0, OwnedValue("/home/u/doc" + std::to_string(i))}, {1, OwnedValue(std::move(t))}});
      }
    }
    return c;
  }();
  return c;
}

struct TempIndex {
  fs::path path = fs::temp_directory_path() / ("lumbra-bench-" + std::to_string(std::random_device{}()));
  TempIndex() { fs::create_directories(path); }
  ~TempIndex() { fs::remove_all(path); }
};

void write_store(const ManagedDirectory& dir, const char* name, bool thread) {
  const Corpus& c = corpus();
  StoreWriter w(std::move(dir.open_write(name)).value(), Compressor::Lz4, kDefaultDocStoreBlockSize, thread);
  for (const auto& d : c.docs) (void)w.store_document(c.schema, d);
  (void)std::move(w).close();
}

void BM_StoreWrite(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    // Declared before dir, so dir is destroyed first and the files are removed after it. Both
    // happen inside the loop, so creating and deleting the directory count towards the time.
    TempIndex t;
    auto dir = std::move(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(MmapDirectory::open(t.path)).value()))).value();
    write_store(dir, "s.store", state.range(0) != 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["docs"] = static_cast<double>(c.docs.size());
}
BENCHMARK(BM_StoreWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StoreReadAll(benchmark::State& state) {
  const Corpus& c = corpus();
  TempIndex t;
  auto dir = std::move(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(MmapDirectory::open(t.path)).value()))).value();
  write_store(dir, "s.store", true);
  // Writing and opening come before the loop, so only the gets are timed; one iteration reads
  // every document once, in id order.
  auto reader = std::move(StoreReader::open(*dir.open_read("s.store"), static_cast<size_t>(state.range(0)))).value();
  for (auto _ : state) {
    for (uint32_t i = 0; i < c.docs.size(); ++i) benchmark::DoNotOptimize(reader.get(i));
  }
  // The rate is in bytes of original text, not of the store file; store_MB below gives the file's
  // size in units of 10^6 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.docs.size()));
  state.counters["store_MB"] = static_cast<double>(fs::file_size(t.path / "s.store")) / 1e6;
}
BENCHMARK(BM_StoreReadAll)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_StoreRandomGet(benchmark::State& state) {
  const Corpus& c = corpus();
  TempIndex t;
  auto dir = std::move(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(MmapDirectory::open(t.path)).value()))).value();
  write_store(dir, "s.store", true);
  auto reader = std::move(StoreReader::open(*dir.open_read("s.store"), 100)).value();
  // The fixed seed repeats the same sequence of ids on each run; drawing the id is part of the
  // timed work.
  std::mt19937 rng(1);
  for (auto _ : state) benchmark::DoNotOptimize(reader.get(static_cast<uint32_t>(rng() % c.docs.size())));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StoreRandomGet);

void BM_VIntRoundTrip(benchmark::State& state) {
  std::vector<uint64_t> values(4096);
  std::mt19937_64 rng(3);
  // The random shift spreads the bit lengths, so encodings of many sizes occur: a shift of 60
  // leaves at most 4 bits, one byte, while a shift of 0 can need all ten.
  for (auto& v : values) v = rng() >> (rng() % 64);
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    // clear keeps the capacity, so iterations after the first append without regrowing the buffer.
    buf.clear();
    for (uint64_t v : values) vint::append_u64(buf, v);
    std::span<const uint8_t> s(buf);
    uint64_t sum = 0;
    while (!s.empty()) sum += *vint::read_u64(s);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_VIntRoundTrip);
}  // namespace

BENCHMARK_MAIN();
