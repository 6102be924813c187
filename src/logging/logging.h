// Logging set-up: the daily log file below the runtime root, echoed to standard error, on top of
// the one logger in support/log.h. Records made before `install_logging` are discarded.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/log.h"

namespace tessaro_lib::logging {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Environment variable whose directive list replaces the default filter.
inline constexpr const char* kFilterEnv = "VORNIX_LOG";
inline constexpr const char* kDefaultFilter = "info,lumbra=warn,perf=warn,webview=off";

// "vornix_YYYY-MM-DD.log" for the local date of `when`.
std::string daily_log_file_name(std::chrono::system_clock::time_point when);

// Appends `text` to today's file in `logs_dir` (creating both); failures are ignored. For the
// paths that must write without the logger (build failure, crash hook).
void append_to_daily_file(const std::filesystem::path& logs_dir, std::string_view text);

// One formatted line: time stamp, level, target, message; with terminal colour escapes only when
// `colour` is set (the file always gets plain text).
std::string format_record(const support::log::Record& r, std::chrono::system_clock::time_point when,
                          bool colour = false);

// True when every directive of `filter` parses ("target=level", a bare level or a bare target).
bool filter_is_valid(std::string_view filter);
// The filter to install: the environment's when set and valid, else the default; plus
// "ocr_timing=info" when `ocr_timing` is on.
std::string choose_filter(const char* env_value, bool ocr_timing);
// On only when VORNIX_OCR_TIMING is exactly "1"; read once per process.
bool ocr_timing_enabled();

// Sink writing each record to the day's file and to standard error. Only standard error may
// carry colour: by default when it is a terminal. The day's file stays open between records; it
// is opened again when the day changes, when it has lost its last name (removed), and, checked at
// most once a second, when another file has taken its path (renamed away, replaced).
class DailyLogFile final : public support::log::Sink {
 public:
  explicit DailyLogFile(std::filesystem::path logs_dir, Clock clock = {}, int stderr_fd = 2,
                        std::optional<bool> stderr_colour = std::nullopt);
  ~DailyLogFile() override;
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  void write(const support::log::Record& record) override;
  // Writes pre-formatted bytes; false when standard error failed in an unexpected way.
  bool write_bytes(std::string_view bytes);

 private:
  bool write_split(std::chrono::system_clock::time_point when, std::string_view file_bytes,
                   std::string_view stderr_bytes);
  bool append_to_day_file(std::chrono::system_clock::time_point when, std::string_view bytes);
  void close_file();

  std::filesystem::path dir_;
  Clock clock_;
  int stderr_fd_;
  bool stderr_colour_;

  std::mutex file_mu_;  // records arrive from any thread
  int fd_ = -1;
  std::string file_name_;  // the open file's name in dir_
  std::chrono::system_clock::time_point path_checked_;
};

// True while the most recent record could not be written to the daily file.
bool log_file_unavailable();

// The runtime root's folders and files are its owner's alone: the process's file mode mask
// becomes 077 (so whatever the program creates from here is 0700 or 0600, whatever the mask it
// was started with), and the data, logs, diagnostics and update folders below the root, with
// all they hold, and the bridge and lock files already there lose their group and other bits
// (links are not followed; the root, the install folder, keeps its mode). Runs
// before anything is written; answers how many paths were narrowed, for one log line.
std::size_t make_runtime_root_private(const std::filesystem::path& runtime_root);

// Sends the search engine's records into this logger, where the filter's "lumbra" directives
// apply to them; without it they would reach standard error only.
void route_engine_log();

// Installs the process-wide logger for `runtime_root` (the engine's records included). A second
// call throws (a panic).
void install_logging(const std::filesystem::path& runtime_root);

}  // namespace tessaro_lib::logging
