// Timed run of the processing status's file counts on a copy of a runtime root's database: each
// round drops the report's cache and builds the report with its counts taken in the call, so
// that one round is one count of every file. Prints the time per build and the report's answer,
// to compare builds on the same database.
// Usage: bench_status_counts ROOT [ROUNDS=10]   (ROOT/data/vornix.db: a copy; it is opened for writing)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_db.h"
#include "processing_status/processing.h"

namespace ps = tessaro_lib::processing_status;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 10;
  if (!start_bench_database(argv[1])) return 1;
  std::vector<double> ms;
  std::string answer;
  for (int i = 0; i < rounds; ++i) {
    ps::reset_report_cache();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = ps::processing_status_report({}, {}, INT64_MAX);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r.ok()) {
      std::fprintf(stderr, "report: %s\n", r.error().c_str());
      return 1;
    }
    r->revision = 0;  // the data version of this connection, not an answer
    std::string text = ps::report_to_json(*r);
    if (!answer.empty() && text != answer) std::printf("round %d answered differently\n", i);
    answer = std::move(text);
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("builds=%d median_ms=%.1f min_ms=%.1f max_ms=%.1f\n", rounds, sorted[sorted.size() / 2], sorted.front(),
              sorted.back());
  std::printf("%s\n", answer.c_str());
  return 0;
}
