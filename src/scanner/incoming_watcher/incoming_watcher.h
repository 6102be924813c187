// Incoming files: new files in the user's Downloads and Desktop folders and in folders the user
// chose are offered for archiving. The folder set and its stored settings, the detection scan
// and the watcher task that runs a scan pass a few seconds after a change.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dir_watcher.h"
#include "support/cancel.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::platform {
class Shell;
}

namespace tessaro_lib::scanner::incoming_watcher {

struct SourceApp {
  enum class Kind { WeChat, WeCom, Feishu, DingTalk, Chrome, Edge, Firefox, DownloadsFolder, DesktopFolder, Custom, Unknown };
  Kind kind = Kind::Unknown;
  std::string custom;
  std::string label() const;
  nlohmann::ordered_json to_json() const;
  static SourceApp from_label(std::string_view label);
};

struct IncomingFolder {
  std::filesystem::path path;
  SourceApp source_app;
};

struct PresetFolders {
  std::vector<IncomingFolder> presets;
  std::vector<IncomingFolder> default_watched;
};

// Trimmed, "/" separators, no trailing "/", lower-cased: two paths with equal keys are one folder.
std::string folder_key(std::string_view path);
PresetFolders preset_folders();
std::vector<std::string> load_watched_paths(support::sqlite::Connection& conn,
                                            const std::vector<IncomingFolder>& default_watched);
support::Result<std::vector<std::string>> save_watched_paths(support::sqlite::Connection& conn,
                                                             const std::vector<std::string>& paths,
                                                             const std::vector<IncomingFolder>& presets);
std::vector<IncomingFolder> watched_folders(support::sqlite::Connection& conn);
// A stored setting, or nothing when absent or unreadable.
std::optional<std::string> read_setting(support::sqlite::Connection& conn, const std::string& key);
support::Status write_setting(support::sqlite::Connection& conn, const std::string& key, const std::string& value);
bool incoming_enabled(support::sqlite::Connection& conn);

// Rows for the files of one folder (depth 4, registered extensions only); since in ms.
void scan_folder(support::sqlite::Connection& conn, const std::filesystem::path& folder, const SourceApp& source,
                 int64_t since);
// Every watched folder; without `since` the start of the previous pass is used.
void incoming_scan_pass(support::sqlite::Connection& conn, std::optional<int64_t> since);
int64_t unix_ms_now();
// "incoming.last_scan_at" as stored: an optional sign and digits, else 0.
int64_t parse_last_scan_at(std::string_view text);

// The watcher task: watches the watched folders (reconciled every 30 s) and runs a pass on the
// 5-second tick after a change, then emits "incoming_files_updated".
class IncomingWatcher {
 public:
  static constexpr const char* kManagedKind = "scanner::incoming_watcher::IncomingWatcher";
  IncomingWatcher(platform::DirWatcherFactory make_watcher, std::function<void()> emit_updated);
  ~IncomingWatcher();
  void start();
  // One reconcile of the watches with the settings (the task runs it every 30 s).
  void reconcile(support::sqlite::Connection& conn);
  // One debounce tick: a pass when a change came since the last one; true when it ran.
  bool debounce_tick(support::sqlite::Connection& conn);
  std::vector<std::string> watched() const;

 private:
  void run();
  platform::DirWatcherFactory make_watcher_;
  std::function<void()> emit_updated_;
  std::unique_ptr<platform::DirWatcher> watcher_;
  mutable std::mutex mu_;
  std::vector<std::string> watched_;
  std::atomic<bool> pending_{false};
  // The task sleeps until its next timer or the stop, not in short naps: an idle program wakes
  // the processor for nothing else.
  support::CancellationToken stop_;
  std::thread thread_;
};

// Starts the process's one incoming watcher (kept in the managed state); false when it ran already.
bool start_incoming_watcher(platform::Shell& app);

}  // namespace tessaro_lib::scanner::incoming_watcher
