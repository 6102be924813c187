// Throughput of the u64 column codecs on a 10,000,000-row column: writing a values block,
// reading it back value by value and in batches, and filtering rows by a value range.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "lumbra/columns/column_values.h"

using namespace lumbra;
using namespace lumbra::columns;

namespace {

// Times three codecs over one pipeline: dataset builds a column, encoded serializes it, and opened
// turns the bytes into a reader. Columns and bytes are cached in function statics, so the read
// benchmarks have them ready before their timing loops start, while BM_Write times the serializing
// itself. The benchmark argument 0, 1 or 2 picks the codec, and kRows is both the column length
// and the item count behind the rates.
constexpr uint32_t kRows = 10'000'000;

// Data shaped for each codec: random small values (bitpacked), a regular ramp with noise
// (linear), slowly rising timestamps (blockwise linear).
const std::vector<uint64_t>& dataset(CodecType c) {
  // Indexed by the codec's number, which the benchmark arguments limit to 0, 1 and 2; a further
  // codec needs a larger array here and in encoded.
  static std::vector<uint64_t> data[3];
  auto& d = data[static_cast<int>(c)];
  if (d.empty()) {
    // Seeded anew for each codec, so a column's content does not depend on which benchmark ran
    // first.
    std::mt19937_64 rng(42);
    d.resize(kRows);
    for (uint32_t i = 0; i < kRows; ++i) {
      switch (c) {
        case CodecType::Bitpacked: d[i] = rng() % (1u << 20); break;
        case CodecType::Linear: d[i] = 1000ull * i + rng() % 64; break;
        // At i = 4096 this gives 1'700'004'096'077 plus noise of 0 to 15: the ramp adds 4'096'000,
        // and the second term steps up by 77 every 4096 rows.
        case CodecType::BlockwiseLinear: d[i] = 1'700'000'000'000ull + 1000ull * i + (i / 4096) * 77 + rng() % 16; break;
      }
    }
  }
  return d;
}

const std::vector<uint8_t>& encoded(CodecType c) {
  static std::vector<uint8_t> enc[3];
  auto& e = enc[static_cast<int>(c)];
  if (e.empty()) {
    const CodecType one[] = {c};
    if (!serialize_u64_column_values_vec(SpanSource<uint64_t>(dataset(c)), one, e).ok()) std::abort();
  }
  return e;
}

ColumnValuesPtr<uint64_t> opened(CodecType c) {
  auto r = open_u64_column_values<uint64_t>(OwnedBytes(encoded(c)));
  if (!r.ok()) std::abort();
  return *r;
}

CodecType codec_of(const benchmark::State& st) { return static_cast<CodecType>(st.range(0)); }

void BM_Write(benchmark::State& st) {
  const CodecType c = codec_of(st);
  const auto& vals = dataset(c);
  const CodecType one[] = {c};
  size_t bytes = 0;
  for (auto _ : st) {
    // A new vector per pass, so growing the output is part of the measured write.
    std::vector<uint8_t> out;
    if (!serialize_u64_column_values_vec(SpanSource<uint64_t>(vals), one, out).ok()) st.SkipWithError("write");
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kRows);
  st.counters["encoded_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_ReadGetVal(benchmark::State& st) {
  auto cv = opened(codec_of(st));
  for (auto _ : st) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < kRows; ++i) sum += cv->get_val(i);
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kRows);
}

void BM_ReadConsecutive(benchmark::State& st) {
  auto cv = opened(codec_of(st));
  std::vector<uint64_t> buf(4096);
  for (auto _ : st) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < kRows; i += 4096) {
      // The last batch is short: 2441 full batches cover 9'998'336 rows and leave 1'664.
      const uint32_t n = std::min<uint32_t>(4096, kRows - i);
      cv->get_consecutive_vals(i, std::span<uint64_t>(buf.data(), n));
      // One value per batch is enough to use the result without timing 4096 additions.
      sum += buf[n - 1];
    }
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kRows);
}

// Rows whose value lies in a range holding about a tenth of the values.
void BM_RangeFilter(benchmark::State& st) {
  const CodecType c = codec_of(st);
  auto cv = opened(c);
  const auto& vals = dataset(c);
  std::vector<uint64_t> sorted_sample;
  for (uint32_t i = 0; i < kRows; i += 1000) sorted_sample.push_back(vals[i]);
  std::sort(sorted_sample.begin(), sorted_sample.end());
  // The sample holds 10'000 values, so the bounds are those at sorted positions 4500 and 5500.
  const uint64_t lo = sorted_sample[sorted_sample.size() * 45 / 100];
  const uint64_t hi = sorted_sample[sorted_sample.size() * 55 / 100];
  std::vector<uint32_t> out;
  for (auto _ : st) {
    out.clear();
    cv->row_ids_in_value_range(lo, hi, 0, kRows, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kRows);
  st.counters["matches"] = static_cast<double>(out.size());
}

void Codecs(benchmark::internal::Benchmark* b) {
  b->ArgName("codec")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

}  // namespace

BENCHMARK(BM_Write)->Apply(Codecs);
BENCHMARK(BM_ReadGetVal)->Apply(Codecs);
BENCHMARK(BM_ReadConsecutive)->Apply(Codecs);
BENCHMARK(BM_RangeFilter)->Apply(Codecs);

BENCHMARK_MAIN();
