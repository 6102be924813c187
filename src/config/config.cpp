/*
 * Reads the application's configuration from the settings table, checks each stored text and keeps
 * a shared copy in memory. get_config starts from the defaults of AppConfig and overwrites a field
 * only with a value that passes its check, so one bad row cannot spoil the rest. The normalize
 * functions and JSON readers supply those checks, and the specs near the top define the JSON form.
 * The in-memory copy is separate: loading does not fill it, and changing it writes no row. Callers
 * have to carry values between the two.
 */
#include "config/config.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "database/database.h"
#include "database/seed.h"
#include "support/json.h"
#include "settings/settings.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::config {

namespace sql = support::sqlite;

namespace {

constexpr const char* kTarget = "tessaro_lib::config";

// ---------- stored text rules ----------

// Unsigned decimal: optional "+", digits only, no overflow.
support::Result<std::uint64_t> parse_unsigned(std::string_view t, std::uint64_t max) {
  // One plus sign is dropped, so "+5" is 5, while "+" alone counts as empty and "++5" or "-5"
  // fails on its sign.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return support::err("cannot parse integer from empty string");
  std::uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return support::err("invalid digit found in string");
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, so v never wraps. With the 32-bit maximum 4294967295 and v =
    // 429496729, a next digit 5 passes, since (max - 5) / 10 is 429496729, and 6 fails, since the
    // quotient drops to 429496728. max must be at least 9, or max - d could wrap.
    if (v > (max - d) / 10) return support::err("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

// Guards both variables below. Code that holds it must not call current_config,
// store_current_config or modify_current_config, as the mutex is not recursive.
std::mutex g_current_mu;
// Holds the defaults of AppConfig until something is stored.
AppConfig g_current;
bool g_current_poisoned = false;  // under g_current_mu

}  // namespace

namespace json = support::json;

// The unnamed pointer only selects the overload by type and is not read. The texts have to agree
// with to_text below and with the words get_config compares.
const json::EnumSpec<OcrAcceleration>& json_enum(const OcrAcceleration*) {
  static const json::EnumSpec<OcrAcceleration> spec{
      "OcrAcceleration", {{OcrAcceleration::Auto, "auto"}, {OcrAcceleration::Cpu, "cpu"}}};
  return spec;
}
const json::EnumSpec<OcrIdlePolicy>& json_enum(const OcrIdlePolicy*) {
  static const json::EnumSpec<OcrIdlePolicy> spec{
      "OcrIdlePolicy", {{OcrIdlePolicy::Unload, "unload"}, {OcrIdlePolicy::KeepPartial, "keep_partial"}}};
  return spec;
}

// to_json(AppConfig) writes by this spec, so a new field must be added here to appear in the JSON,
// and separately in get_config to be loaded. auto_start is listed here although get_config does
// not read it.
const json::RecordSpec<AppConfig>& json_record(const AppConfig*) {
  using T = AppConfig;
  static const auto spec = json::record<T>("AppConfig")
                               .req("auto_check_update", &T::auto_check_update)
                               .req("ocr_inference_threads", &T::ocr_inference_threads)
                               .req("ocr_image_concurrency", &T::ocr_image_concurrency)
                               .req("ocr_acceleration", &T::ocr_acceleration)
                               .req("ocr_idle_policy", &T::ocr_idle_policy)
                               .req("ai_cpu_limit", &T::ai_cpu_limit)
                               .req("ai_auto_mode", &T::ai_auto_mode)
                               .req("daily_scan_enabled", &T::daily_scan_enabled)
                               .req("daily_scan_hour", &T::daily_scan_hour)
                               .req("auto_start", &T::auto_start)
                               .req("minimize_to_tray", &T::minimize_to_tray)
                               .req("close_to_tray", &T::close_to_tray)
                               .req("show_notifications", &T::show_notifications)
                               .req("global_wake_shortcut_enabled", &T::global_wake_shortcut_enabled)
                               .req("global_wake_shortcut", &T::global_wake_shortcut)
                               .req("sidebar_collapsed", &T::sidebar_collapsed)
                               .req("show_hidden_files_in_browser", &T::show_hidden_files_in_browser)
                               .req("display_language", &T::display_language)
                               .req("active_custom_dicts", &T::active_custom_dicts)
                               .req("content_related", &T::content_related)
                               .req("knowledge", &T::knowledge)
                               .req("behavior_tracking_level", &T::behavior_tracking_level)
                               .req("behavior_tracking_blacklist", &T::behavior_tracking_blacklist)
                               .req("name_search", &T::name_search)
                               .build();
  return spec;
}

// A value other than Cpu reads as "auto"; a new enumerator would need its own case here and in the
// spec. The same goes for the idle policy below.
std::string_view to_text(OcrAcceleration a) { return a == OcrAcceleration::Cpu ? "cpu" : "auto"; }
std::string_view to_text(OcrIdlePolicy p) { return p == OcrIdlePolicy::KeepPartial ? "keep_partial" : "unload"; }

std::string to_json(const ContentRelatedConfig& c) { return json::write(c); }
std::string to_json(const KnowledgeConfig& c) { return json::write(c); }
std::string to_json(const NameSearchConfig& c) { return json::write(c); }
std::string to_json(const AppConfig& c) { return json::write(c); }

// A parse failure is returned as an error; get_config answers it by keeping the default.
support::Result<ContentRelatedConfig> content_related_from_json(std::string_view text) {
  return json::read<ContentRelatedConfig>(text);
}
support::Result<KnowledgeConfig> knowledge_from_json(std::string_view text) { return json::read<KnowledgeConfig>(text); }
support::Result<NameSearchConfig> name_search_from_json(std::string_view text) {
  return json::read<NameSearchConfig>(text);
}

// Exact and case-sensitive: "zh-cn" gives no value.
std::optional<std::string> normalize_display_language(std::string_view text) {
  if (text == "zh-CN" || text == "en-US") return std::string(text);
  return std::nullopt;
}

// Returns the trimmed text, or no value when it holds a control character or more than 512
// characters. Empty text is valid and comes back as an empty string, so a cleared blacklist
// differs from a refused one. The text is scanned as UTF-8, and its items are not looked at.
std::optional<std::string> normalize_tracking_blacklist(std::string_view text) {
  std::string t(support::text::trim(text));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size();) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    // The lead byte tells the length: 110xxxxx starts two bytes, 1110xxxx three, and what remains
    // above ASCII is taken as four.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    std::uint32_t cp = c;
    // Only two-byte characters need decoding, because the controls U+0080 to U+009F are encoded
    // that way: C2 85 gives (2 << 6) | 5 = 0x85 and is refused. A three- or four-byte character
    // leaves cp at its lead byte, 0xE0 or higher, which lies outside the refused ranges.
    if (len == 2 && i + 1 < t.size()) cp = ((c & 0x1f) << 6) | (static_cast<unsigned char>(t[i + 1]) & 0x3f);
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) return std::nullopt;
    ++chars;
    i += len;
  }
  // Counts characters, not bytes: 512 Chinese characters pass although they take 1536 bytes.
  if (chars > 512) return std::nullopt;
  return t;
}

// Brings a shortcut to one canonical spelling, or returns no value. Case, spaces around the parts,
// aliases and the order of modifiers do not matter: "shift + ctrl+keyk" becomes "Control+Shift+K".
// Two spellings of the same shortcut can thus be compared as plain strings.
std::optional<std::string> normalize_shortcut(std::string_view text) {
  std::string t(support::text::trim(text));
  if (t.empty()) return std::nullopt;
  bool ctrl = false, alt = false, shift = false, super = false;
  std::optional<std::string> key;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = t.find('+', start);
    std::string tok(support::text::trim(t.substr(start, plus == std::string::npos ? std::string::npos : plus - start)));
    std::string up = tok;
    // Upper-cases ASCII letters only, independent of the locale.
    for (auto& ch : up)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    // An empty part refuses the whole text, as in "Ctrl+" or "Ctrl++A". The plus sign itself
    // therefore cannot be the key.
    if (up.empty()) return std::nullopt;
    if (up == "CTRL" || up == "CONTROL") {
      ctrl = true;
    } else if (up == "ALT" || up == "OPTION") {
      alt = true;
    } else if (up == "SHIFT") {
      shift = true;
    } else if (up == "SUPER" || up == "META" || up == "CMD" || up == "COMMAND") {
      super = true;
    } else if (up == "COMMANDORCONTROL" || up == "CMDORCTRL" || up == "COMMANDORCTRL" || up == "CMDORCONTROL") {
      ctrl = true;  // Control on this platform
    } else {
      // Even the same key twice is refused, whereas a repeated modifier just sets its flag again.
      if (key) return std::nullopt;  // two keys
      std::string name;
      if (up.size() == 1 && up[0] >= 'A' && up[0] <= 'Z') {
        name = up;
      } else if (up.size() == 1 && up[0] >= '0' && up[0] <= '9') {
        name = up;
      } else if (up.size() >= 2 && up[0] == 'F' && up.find_first_not_of("0123456789", 1) == std::string::npos) {
        int n = std::stoi(up.substr(1));
        if (n < 1 || n > 24) return std::nullopt;
        // Rebuilding the name from the number drops leading zeros: "F05" becomes "F5".
        name = "F" + std::to_string(n);
      } else {
        // The left side is compared with the upper-cased part, so a new entry must be in capitals
        // there. Aliases such as "ESC" and "ESCAPE" share one result.
        static const std::pair<const char*, const char*> kNames[] = {
            {"SPACE", "Space"},     {"ENTER", "Enter"},         {"RETURN", "Enter"},        {"TAB", "Tab"},
            {"ESCAPE", "Escape"},   {"ESC", "Escape"},          {"BACKSPACE", "Backspace"}, {"DELETE", "Delete"},
            {"INSERT", "Insert"},   {"HOME", "Home"},           {"END", "End"},             {"PAGEUP", "PageUp"},
            {"PAGEDOWN", "PageDown"}, {"UP", "ArrowUp"},        {"ARROWUP", "ArrowUp"},     {"DOWN", "ArrowDown"},
            {"ARROWDOWN", "ArrowDown"}, {"LEFT", "ArrowLeft"},  {"ARROWLEFT", "ArrowLeft"}, {"RIGHT", "ArrowRight"},
            {"ARROWRIGHT", "ArrowRight"}, {"COMMA", "Comma"},   {",", "Comma"},             {"PERIOD", "Period"},
            {".", "Period"},        {"SLASH", "Slash"},         {"/", "Slash"},             {"MINUS", "Minus"},
            {"-", "Minus"},         {"EQUAL", "Equal"},         {"=", "Equal"},             {"BACKQUOTE", "Backquote"},
            {"`", "Backquote"},     {"SEMICOLON", "Semicolon"}, {";", "Semicolon"}};
        for (const auto& [in, out] : kNames)
          if (up == in) name = out;
        // Also accepts the key code style of browsers: "KeyK" gives "K" and "Digit7" gives "7".
        if (up.rfind("KEY", 0) == 0 && up.size() == 4 && up[3] >= 'A' && up[3] <= 'Z') name = up.substr(3);
        if (up.rfind("DIGIT", 0) == 0 && up.size() == 6 && up[5] >= '0' && up[5] <= '9') name = up.substr(5);
        if (name.empty()) return std::nullopt;
      }
      key = name;
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  // A key alone ("F5") and modifiers alone ("Ctrl+Shift") are both refused.
  if (!key || !(ctrl || alt || shift || super)) return std::nullopt;
  std::string out;
  if (ctrl) out += "Control+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  if (super) out += "Super+";
  return out + *key;
}

// Always returns a complete configuration; problems are logged or passed over, not reported to the
// caller. Seeding comes first, and its failure does not stop the load. In most fields a failed
// read, an absent row and an invalid value have the same effect: the default stays. The two OCR
// enums further down differ.
AppConfig get_config(sql::Connection& conn) {
  if (auto heal = database::seed_scan_filter_defaults(conn); !heal)
    VX_WARN(kTarget, "[CONFIG] Failed to self-heal scan filter defaults: {}", heal.error());
  AppConfig c;
  // One read per key: a text value, no row, or an error.
  auto read = [&](const char* field) -> sql::SqlResult<std::optional<std::string>> {
    return settings::get_value(conn, std::string("config.") + field);
  };
  // Only the exact words count; "1" or "TRUE" leaves the default.
  auto boolean = [&](const char* field, bool& out) {
    auto r = read(field);
    if (!r || !r->has_value()) return;
    if (**r == "true") out = true;
    if (**r == "false") out = false;
  };
  // Both bounds are allowed, and a value outside them is dropped, not clamped: 150 for
  // ai_cpu_limit keeps the default instead of becoming 100. Parsing against the 32-bit maximum
  // keeps the cast from cutting off digits.
  auto ranged = [&](const char* field, std::uint32_t& out, std::uint32_t lo, std::uint32_t hi) {
    auto r = read(field);
    if (!r || !r->has_value()) return;
    auto v = parse_unsigned(**r, std::numeric_limits<std::uint32_t>::max());
    if (v.ok() && *v >= lo && *v <= hi) out = static_cast<std::uint32_t>(*v);
  };

  boolean("auto_check_update", c.auto_check_update);
  // Takes a positive count with no upper limit. Zero parses well, so it needs its own branch.
  if (auto r = read("ocr_inference_threads"); r && r->has_value()) {
    auto v = parse_unsigned(**r, std::numeric_limits<std::uint64_t>::max());
    if (!v.ok())
      VX_WARN(kTarget, "[CONFIG] Invalid OCR inference thread count: {}", v.error());
    else if (*v == 0)
      VX_WARN(kTarget, "[CONFIG] Invalid OCR inference thread count: {}", "number would be zero for non-zero type");
    else
      c.ocr_inference_threads = *v;
  }
  // Read as a JSON number, so "+4", which parse_unsigned would take, is refused here. Text after
  // the number is an error too, and only 1, 2, 4 and 6 are accepted: 3 leaves the default and logs
  // a warning.
  if (auto r = read("ocr_image_concurrency"); r && r->has_value()) {
    std::string error;
    auto node = json::parse_node(**r);
    if (!node.ok()) {
      error = node.error();
    } else if (auto t = json::check_trailing(json::Ctx(**r), node->end); !t.ok()) {
      error = t.error();
    } else if (node->kind == json::Node::Kind::Uint &&
               (node->u == 1 || node->u == 2 || node->u == 4 || node->u == 6)) {
      c.ocr_image_concurrency = node->u;
    } else {
      error = "OCR_INVALID_CONCURRENCY";
    }
    if (!error.empty()) VX_WARN(kTarget, "[CONFIG] Invalid OCR image concurrency: {}", error);
  }
  // A failed read or an unknown word selects the CPU instead of the default; only an absent row
  // leaves the default in place.
  if (auto r = read("ocr_acceleration"); !r) {
    c.ocr_acceleration = OcrAcceleration::Cpu;
    VX_WARN(kTarget, "[CONFIG] Cannot read OCR acceleration preference; selecting CPU: {}", r.error());
  } else if (r->has_value()) {
    if (**r == "cpu") {
      c.ocr_acceleration = OcrAcceleration::Cpu;
    } else if (**r == "auto") {
      c.ocr_acceleration = OcrAcceleration::Auto;
    } else {
      c.ocr_acceleration = OcrAcceleration::Cpu;
      VX_WARN(kTarget, "[CONFIG] Invalid OCR acceleration preference; selecting CPU: {}", "OCR_INVALID_ACCELERATION");
    }
  }
  // Same pattern as the acceleration: a failed read or an unknown word ends in Unload, an absent
  // row keeps the default.
  if (auto r = read("ocr_idle_policy"); !r) {
    c.ocr_idle_policy = OcrIdlePolicy::Unload;
    VX_WARN(kTarget, "[OCR] Reading idle policy failed; using unload: {}", r.error());
  } else if (r->has_value()) {
    if (**r == "keep_partial") {
      c.ocr_idle_policy = OcrIdlePolicy::KeepPartial;
    } else if (**r == "unload") {
      c.ocr_idle_policy = OcrIdlePolicy::Unload;
    } else {
      c.ocr_idle_policy = OcrIdlePolicy::Unload;
      VX_WARN(kTarget, "[OCR] Invalid idle policy; using unload: {}", "OCR_INVALID_IDLE_POLICY");
    }
  }
  ranged("ai_cpu_limit", c.ai_cpu_limit, 1, 100);
  boolean("ai_auto_mode", c.ai_auto_mode);
  boolean("daily_scan_enabled", c.daily_scan_enabled);
  ranged("daily_scan_hour", c.daily_scan_hour, 0, 23);
  // auto_start is never loaded: the start-at-log-in entry is the truth.
  boolean("minimize_to_tray", c.minimize_to_tray);
  boolean("close_to_tray", c.close_to_tray);
  boolean("show_notifications", c.show_notifications);
  boolean("global_wake_shortcut_enabled", c.global_wake_shortcut_enabled);
  // The canonical form is what reaches the field, so a row holding "ctrl+k" loads as "Control+K".
  if (auto r = read("global_wake_shortcut"); r && r->has_value())
    if (auto s = normalize_shortcut(**r)) c.global_wake_shortcut = *s;
  boolean("sidebar_collapsed", c.sidebar_collapsed);
  boolean("show_hidden_files_in_browser", c.show_hidden_files_in_browser);
  if (auto r = read("display_language"); r && r->has_value())
    if (auto s = normalize_display_language(**r)) c.display_language = *s;
  // The JSON values from here on replace their field as a whole or not at all; a parse error is
  // dropped without a log line.
  if (auto r = read("active_custom_dicts"); r && r->has_value())
    if (auto v = json::read<std::vector<std::string>>(**r); v.ok()) c.active_custom_dicts = std::move(v).value();
  if (auto r = read("content_related"); r && r->has_value())
    if (auto v = content_related_from_json(**r); v.ok()) c.content_related = *v;
  if (auto r = read("knowledge"); r && r->has_value())
    if (auto v = knowledge_from_json(**r); v.ok()) c.knowledge = *v;
  ranged("behavior_tracking_level", c.behavior_tracking_level, 0, 3);
  if (auto r = read("behavior_tracking_blacklist"); r && r->has_value())
    if (auto s = normalize_tracking_blacklist(**r)) c.behavior_tracking_blacklist = *s;
  if (auto r = read("name_search"); r && r->has_value())
    if (auto v = name_search_from_json(**r); v.ok()) c.name_search = *v;
  return c;
}

// Reads the table afresh and does not touch the in-memory copy. The connection handle must live
// until get_config returns, since that works on a reference to what it holds.
AppConfig load_config() {
  auto conn = database::get_connection();
  if (!conn.ok()) {
    VX_WARN(kTarget, "[CONFIG] No database connection for the configuration; using defaults: {}", conn.error());
    return AppConfig{};
  }
  return get_config(conn->get());
}

// Answers from the database, not from current_config().
std::string get_config_command() { return to_json(load_config()); }

// Empties the whole settings table, including rows outside the "config." prefix. The in-memory
// copy stays as it was until the caller stores a new one.
support::Status reset_settings(sql::Connection& conn) {
  VX_TRY(conn.execute("DELETE FROM settings"));
  return support::ok_status();
}

// Returns a copy made under the lock, so later changes do not reach the caller's value.
AppConfig current_config() {
  std::lock_guard<std::mutex> lk(g_current_mu);
  return g_current;
}

void store_current_config(AppConfig c) {
  std::lock_guard<std::mutex> lk(g_current_mu);
  g_current = std::move(c);
}

// Applies a change as one step under the lock, so two callers cannot overwrite each other's
// fields. The callback runs with the lock held and must not call the functions above that take it.
support::Status modify_current_config(const std::function<void(AppConfig&)>& change) {
  std::lock_guard<std::mutex> lk(g_current_mu);
  if (g_current_poisoned) return support::err(kPoisonedLock);
  // The callback edits a copy: if it throws, g_current keeps its former value and the exception
  // goes on to the caller.
  AppConfig next = g_current;
  try {
    change(next);
  } catch (...) {
    // Once set, the mark stays for the life of the process, and later calls return kPoisonedLock
    // without running their change.
    g_current_poisoned = true;
    throw;
  }
  g_current = std::move(next);
  return {};
}

}  // namespace tessaro_lib::config
