// Cost of one log record through the daily log file sink, as the search command writes two per
// query ("[SEARCH] Started…" and "…搜索完成…"): formatting, the day file's append and standard error
// (here /dev/null, as when the program runs hidden).
//
//   bench_log_write [--benchmark_filter=…]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "logging/logging.h"
#include "support/log.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;

namespace {

void BM_DailyLogFileRecord(benchmark::State& st) {
  const fs::path dir = fs::temp_directory_path() / ("bench_log_write_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  {
    logging::DailyLogFile sink(dir / "logs", {}, devnull, false);
    const std::string message =
        "[SEARCH] === 搜索完成 === 总结果: 1000 条 (本页 20 条), 总耗时: 4ms (分词:0ms + 索引:4ms + 分页:0ms + DB:0ms + 组装:0ms)";
    const support::log::Record record{support::log::Level::Info, "tessaro_lib::commands::file_cmds", message};
    for (auto _ : st) sink.write(record);
  }
  ::close(devnull);
  fs::remove_all(dir);
}
BENCHMARK(BM_DailyLogFileRecord);

}  // namespace

BENCHMARK_MAIN();
