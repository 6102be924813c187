// The user's configuration record. Each field is one `settings` row under "config.<field>";
// loading starts from the defaults and takes over each stored value that is valid.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/tuning.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::config {

enum class OcrAcceleration { Auto, Cpu };
enum class OcrIdlePolicy { Unload, KeepPartial };

// The nested tuning records and their JSON forms live with the other records.
using ContentRelatedConfig = records::ContentRelatedConfig;
using KnowledgeConfig = records::KnowledgeConfig;
using NameSearchConfig = records::NameSearchConfig;

struct AppConfig {
  bool auto_check_update = true;
  std::uint64_t ocr_inference_threads = 2;
  std::uint64_t ocr_image_concurrency = 2;
  OcrAcceleration ocr_acceleration = OcrAcceleration::Auto;
  OcrIdlePolicy ocr_idle_policy = OcrIdlePolicy::Unload;
  std::uint32_t ai_cpu_limit = 50;
  bool ai_auto_mode = false;
  bool daily_scan_enabled = true;
  std::uint32_t daily_scan_hour = 2;
  bool auto_start = true;
  bool minimize_to_tray = false;
  bool close_to_tray = false;
  bool show_notifications = true;
  bool global_wake_shortcut_enabled = true;
  std::string global_wake_shortcut = "Alt+C";
  bool sidebar_collapsed = false;
  bool show_hidden_files_in_browser = false;
  std::string display_language = "en-US";
  std::vector<std::string> active_custom_dicts;
  ContentRelatedConfig content_related;
  KnowledgeConfig knowledge;
  std::uint32_t behavior_tracking_level = 3;
  std::string behavior_tracking_blacklist = "keepass,1password,wechat";
  NameSearchConfig name_search;

  static AppConfig defaults() { return AppConfig{}; }
  bool operator==(const AppConfig&) const = default;
};

// Reads every key on its own; never fails (invalid values keep their defaults). Also repairs
// missing scan-filter switch rows.
AppConfig get_config(support::sqlite::Connection& conn);
// On a pooled connection; the defaults when none can be had.
AppConfig load_config();
// Body of the get_config command: the record as JSON text.
std::string get_config_command();
// Removes every settings row.
support::Status reset_settings(support::sqlite::Connection& conn);

// JSON forms: the record's key order, 32-bit floats in their shortest form (3.0, 0.15).
std::string to_json(const AppConfig& c);
std::string to_json(const ContentRelatedConfig& c);
std::string to_json(const KnowledgeConfig& c);
std::string to_json(const NameSearchConfig& c);
std::string_view to_text(OcrAcceleration a);
std::string_view to_text(OcrIdlePolicy p);

// Readers of the stored nested records (object or array form; defaults for missing fields;
// unknown keys skipped; a repeated key, a wrong type or trailing text refuses the whole record).
support::Result<ContentRelatedConfig> content_related_from_json(std::string_view text);
support::Result<KnowledgeConfig> knowledge_from_json(std::string_view text);
support::Result<NameSearchConfig> name_search_from_json(std::string_view text);

std::optional<std::string> normalize_display_language(std::string_view text);
std::optional<std::string> normalize_tracking_blacklist(std::string_view text);
// Canonical accelerator text ("Control+Shift+A"); none when it does not parse or has no modifier.
std::optional<std::string> normalize_shortcut(std::string_view text);

// The process-wide copy the running program reads (defaults until start-up stores the loaded one).
AppConfig current_config();
void store_current_config(AppConfig c);
// What a change of the copy answers once a change failed inside its lock.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";
// Changes the copy under its lock. A change that throws leaves the lock poisoned (the throw goes
// on); from then on every change answers kPoisonedLock and leaves the copy as it is.
support::Status modify_current_config(const std::function<void(AppConfig&)>& change);

}  // namespace tessaro_lib::config
