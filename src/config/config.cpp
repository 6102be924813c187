#include "config/config.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "database/database.h"
#include "database/path_rules.h"
#include "database/seed.h"
#include "settings/settings.h"
#include "support/log.h"

namespace tessaro_lib::config {

namespace sql = support::sqlite;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "tessaro_lib::config";

// ---------- strict JSON reading (until the shared record reader is linked in) ----------

support::Result<json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::string problem;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (depth > 128 && problem.empty()) problem = "recursion limit exceeded";
    switch (ev) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && problem.empty())
          problem = "duplicate field `" + parsed.get<std::string>() + "`";
        break;
      default: break;
    }
    return true;
  };
  json j = json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded()) return support::err("invalid JSON");
  if (!problem.empty()) return support::err(problem);
  return j;
}

bool read_u64(const json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) {
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(v.get<std::int64_t>());
      return true;
    }
    return false;
  }
  out = v.get<std::uint64_t>();
  return true;
}
bool read_u32(const json& v, std::uint32_t& out) {
  std::uint64_t x;
  if (!read_u64(v, x) || x > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(x);
  return true;
}
bool read_f32(const json& v, float& out) {
  if (!v.is_number()) return false;
  out = static_cast<float>(v.get<double>());
  return true;
}
bool read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// A record whose every field has a default: object form by name, array form by position.
template <class T>
struct Field {
  const char* name;
  std::function<bool(const json&, T&)> read;
};

template <class T>
support::Result<T> read_record(std::string_view text, const char* record, const std::vector<Field<T>>& fields) {
  auto parsed = parse_strict(text);
  if (!parsed.ok()) return support::err(parsed.error());
  const json& j = *parsed;
  T out{};
  auto wrong = [&](const char* f) { return support::err(std::string("invalid type for `") + f + "` in " + record); };
  if (j.is_object()) {
    for (const auto& f : fields) {
      auto it = j.find(f.name);
      if (it == j.end()) continue;
      if (!f.read(*it, out)) return wrong(f.name);
    }
    return out;
  }
  if (j.is_array()) {
    if (j.size() > fields.size())
      return support::err("invalid length " + std::to_string(j.size()) + ", expected " + record + " with " +
                          std::to_string(fields.size()) + " elements");
    for (std::size_t i = 0; i < j.size(); ++i)
      if (!fields[i].read(j[i], out)) return wrong(fields[i].name);
    return out;
  }
  return support::err(std::string("invalid type: expected ") + record);
}

// ---------- writing ----------

std::string f32_text(float f) {
  if (!std::isfinite(f)) return "null";
  std::string s = fmt::format("{}", f);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string json_string(std::string_view s) { return json(std::string(s)).dump(); }

struct ObjectWriter {
  std::string out = "{";
  bool first = true;
  void raw(const char* key, const std::string& value) {
    if (!first) out += ",";
    first = false;
    out += "\"";
    out += key;
    out += "\":";
    out += value;
  }
  void b(const char* k, bool v) { raw(k, v ? "true" : "false"); }
  void u(const char* k, std::uint64_t v) { raw(k, std::to_string(v)); }
  void f(const char* k, float v) { raw(k, f32_text(v)); }
  void s(const char* k, std::string_view v) { raw(k, json_string(v)); }
  std::string done() { return out + "}"; }
};

// ---------- stored text rules ----------

// Unsigned decimal: optional "+", digits only, no overflow.
support::Result<std::uint64_t> parse_unsigned(std::string_view t, std::uint64_t max) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return support::err("cannot parse integer from empty string");
  std::uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return support::err("invalid digit found in string");
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (v > (max - d) / 10) return support::err("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

std::mutex g_current_mu;
AppConfig g_current;

}  // namespace

std::string_view to_text(OcrAcceleration a) { return a == OcrAcceleration::Cpu ? "cpu" : "auto"; }
std::string_view to_text(OcrIdlePolicy p) { return p == OcrIdlePolicy::KeepPartial ? "keep_partial" : "unload"; }

std::string to_json(const ContentRelatedConfig& c) {
  ObjectWriter w;
  w.u("min_matched_words", c.min_matched_words);
  w.f("min_total_score", c.min_total_score);
  w.u("top_keywords", c.top_keywords);
  w.u("idf_candidates", c.idf_candidates);
  w.f("max_doc_freq_ratio", c.max_doc_freq_ratio);
  w.f("entity_bonus", c.entity_bonus);
  w.f("equivalent_doc_terms", c.equivalent_doc_terms);
  return w.done();
}

std::string to_json(const KnowledgeConfig& c) {
  ObjectWriter w;
  w.u("time_cluster_threshold_days", c.time_cluster_threshold_days);
  w.b("ui_enabled", c.ui_enabled);
  w.b("auto_mining_enabled", c.auto_mining_enabled);
  w.b("auto_reindex_enabled", c.auto_reindex_enabled);
  w.b("search_dictionary_integration_enabled", c.search_dictionary_integration_enabled);
  return w.done();
}

std::string to_json(const NameSearchConfig& c) {
  ObjectWriter w;
  w.f("common_ext_weight_decay", c.common_ext_weight_decay);
  w.f("name_only_path_decay", c.name_only_path_decay);
  w.f("name_only_path_bonus", c.name_only_path_bonus);
  w.f("name_only_path_overlapped_weight", c.name_only_path_overlapped_weight);
  w.f("name_only_path_score_multiplier", c.name_only_path_score_multiplier);
  return w.done();
}

std::string to_json(const AppConfig& c) {
  ObjectWriter w;
  w.b("auto_check_update", c.auto_check_update);
  w.u("ocr_inference_threads", c.ocr_inference_threads);
  w.u("ocr_image_concurrency", c.ocr_image_concurrency);
  w.s("ocr_acceleration", to_text(c.ocr_acceleration));
  w.s("ocr_idle_policy", to_text(c.ocr_idle_policy));
  w.u("ai_cpu_limit", c.ai_cpu_limit);
  w.b("ai_auto_mode", c.ai_auto_mode);
  w.b("daily_scan_enabled", c.daily_scan_enabled);
  w.u("daily_scan_hour", c.daily_scan_hour);
  w.b("auto_start", c.auto_start);
  w.b("minimize_to_tray", c.minimize_to_tray);
  w.b("close_to_tray", c.close_to_tray);
  w.b("show_notifications", c.show_notifications);
  w.b("global_wake_shortcut_enabled", c.global_wake_shortcut_enabled);
  w.s("global_wake_shortcut", c.global_wake_shortcut);
  w.b("sidebar_collapsed", c.sidebar_collapsed);
  w.b("show_hidden_files_in_browser", c.show_hidden_files_in_browser);
  w.s("display_language", c.display_language);
  std::string dicts = "[";
  for (std::size_t i = 0; i < c.active_custom_dicts.size(); ++i) {
    if (i) dicts += ",";
    dicts += json_string(c.active_custom_dicts[i]);
  }
  w.raw("active_custom_dicts", dicts + "]");
  w.raw("content_related", to_json(c.content_related));
  w.raw("knowledge", to_json(c.knowledge));
  w.u("behavior_tracking_level", c.behavior_tracking_level);
  w.s("behavior_tracking_blacklist", c.behavior_tracking_blacklist);
  w.raw("name_search", to_json(c.name_search));
  return w.done();
}

support::Result<ContentRelatedConfig> content_related_from_json(std::string_view text) {
  using T = ContentRelatedConfig;
  static const std::vector<Field<T>> fields = {
      {"min_matched_words", [](const json& v, T& o) { return read_u64(v, o.min_matched_words); }},
      {"min_total_score", [](const json& v, T& o) { return read_f32(v, o.min_total_score); }},
      {"top_keywords", [](const json& v, T& o) { return read_u64(v, o.top_keywords); }},
      {"idf_candidates", [](const json& v, T& o) { return read_u64(v, o.idf_candidates); }},
      {"max_doc_freq_ratio", [](const json& v, T& o) { return read_f32(v, o.max_doc_freq_ratio); }},
      {"entity_bonus", [](const json& v, T& o) { return read_f32(v, o.entity_bonus); }},
      {"equivalent_doc_terms", [](const json& v, T& o) { return read_f32(v, o.equivalent_doc_terms); }},
  };
  return read_record<T>(text, "struct ContentRelatedConfig", fields);
}

support::Result<KnowledgeConfig> knowledge_from_json(std::string_view text) {
  using T = KnowledgeConfig;
  static const std::vector<Field<T>> fields = {
      {"time_cluster_threshold_days", [](const json& v, T& o) { return read_u32(v, o.time_cluster_threshold_days); }},
      {"ui_enabled", [](const json& v, T& o) { return read_bool(v, o.ui_enabled); }},
      {"auto_mining_enabled", [](const json& v, T& o) { return read_bool(v, o.auto_mining_enabled); }},
      {"auto_reindex_enabled", [](const json& v, T& o) { return read_bool(v, o.auto_reindex_enabled); }},
      {"search_dictionary_integration_enabled",
       [](const json& v, T& o) { return read_bool(v, o.search_dictionary_integration_enabled); }},
  };
  return read_record<T>(text, "struct KnowledgeConfig", fields);
}

support::Result<NameSearchConfig> name_search_from_json(std::string_view text) {
  using T = NameSearchConfig;
  static const std::vector<Field<T>> fields = {
      {"common_ext_weight_decay", [](const json& v, T& o) { return read_f32(v, o.common_ext_weight_decay); }},
      {"name_only_path_decay", [](const json& v, T& o) { return read_f32(v, o.name_only_path_decay); }},
      {"name_only_path_bonus", [](const json& v, T& o) { return read_f32(v, o.name_only_path_bonus); }},
      {"name_only_path_overlapped_weight",
       [](const json& v, T& o) { return read_f32(v, o.name_only_path_overlapped_weight); }},
      {"name_only_path_score_multiplier",
       [](const json& v, T& o) { return read_f32(v, o.name_only_path_score_multiplier); }},
  };
  return read_record<T>(text, "struct NameSearchConfig", fields);
}

std::optional<std::string> normalize_display_language(std::string_view text) {
  if (text == "zh-CN" || text == "en-US") return std::string(text);
  return std::nullopt;
}

std::optional<std::string> normalize_tracking_blacklist(std::string_view text) {
  std::string t = database::path_rules::trim_unicode_ws(text);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size();) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    std::uint32_t cp = c;
    if (len == 2 && i + 1 < t.size()) cp = ((c & 0x1f) << 6) | (static_cast<unsigned char>(t[i + 1]) & 0x3f);
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) return std::nullopt;
    ++chars;
    i += len;
  }
  if (chars > 512) return std::nullopt;
  return t;
}

std::optional<std::string> normalize_shortcut(std::string_view text) {
  std::string t = database::path_rules::trim_unicode_ws(text);
  if (t.empty()) return std::nullopt;
  bool ctrl = false, alt = false, shift = false, super = false, other_mod = false;
  std::optional<std::string> key;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = t.find('+', start);
    std::string tok = database::path_rules::trim_unicode_ws(t.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    std::string up = tok;
    for (auto& ch : up)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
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
      if (key) return std::nullopt;  // two keys
      std::string name;
      if (up.size() == 1 && up[0] >= 'A' && up[0] <= 'Z') {
        name = up;
      } else if (up.size() == 1 && up[0] >= '0' && up[0] <= '9') {
        name = up;
      } else if (up.size() >= 2 && up[0] == 'F' && up.find_first_not_of("0123456789", 1) == std::string::npos) {
        int n = std::stoi(up.substr(1));
        if (n < 1 || n > 24) return std::nullopt;
        name = "F" + std::to_string(n);
      } else {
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
        if (up.rfind("KEY", 0) == 0 && up.size() == 4 && up[3] >= 'A' && up[3] <= 'Z') name = up.substr(3);
        if (up.rfind("DIGIT", 0) == 0 && up.size() == 6 && up[5] >= '0' && up[5] <= '9') name = up.substr(5);
        if (name.empty()) return std::nullopt;
      }
      key = name;
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  (void)other_mod;
  if (!key || !(ctrl || alt || shift || super)) return std::nullopt;
  std::string out;
  if (ctrl) out += "Control+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  if (super) out += "Super+";
  return out + *key;
}

AppConfig get_config(sql::Connection& conn) {
  if (auto heal = database::seed_scan_filter_defaults(conn); !heal)
    VX_WARN(kTarget, "[CONFIG] Failed to self-heal scan filter defaults: {}", heal.error().display());
  AppConfig c;
  // One read per key: a text value, no row, or an error.
  auto read = [&](const char* field) -> sql::SqlResult<std::optional<std::string>> {
    return settings::get_value(conn, std::string("config.") + field);
  };
  auto boolean = [&](const char* field, bool& out) {
    auto r = read(field);
    if (!r || !r->has_value()) return;
    if (**r == "true") out = true;
    if (**r == "false") out = false;
  };
  auto ranged = [&](const char* field, std::uint32_t& out, std::uint32_t lo, std::uint32_t hi) {
    auto r = read(field);
    if (!r || !r->has_value()) return;
    auto v = parse_unsigned(**r, std::numeric_limits<std::uint32_t>::max());
    if (v.ok() && *v >= lo && *v <= hi) out = static_cast<std::uint32_t>(*v);
  };

  boolean("auto_check_update", c.auto_check_update);
  if (auto r = read("ocr_inference_threads"); r && r->has_value()) {
    auto v = parse_unsigned(**r, std::numeric_limits<std::uint64_t>::max());
    if (!v.ok())
      VX_WARN(kTarget, "[CONFIG] Invalid OCR inference thread count: {}", v.error());
    else if (*v == 0)
      VX_WARN(kTarget, "[CONFIG] Invalid OCR inference thread count: {}", "number would be zero for non-zero type");
    else
      c.ocr_inference_threads = *v;
  }
  if (auto r = read("ocr_image_concurrency"); r && r->has_value()) {
    auto j = parse_strict(**r);
    std::string error;
    if (!j.ok() || !j->is_number()) {
      error = j.ok() ? "OCR_INVALID_CONCURRENCY" : j.error();
    } else {
      std::uint64_t n = 0;
      if (read_u64(*j, n) && (n == 1 || n == 2 || n == 4 || n == 6))
        c.ocr_image_concurrency = n;
      else
        error = "OCR_INVALID_CONCURRENCY";
    }
    if (!error.empty()) VX_WARN(kTarget, "[CONFIG] Invalid OCR image concurrency: {}", error);
  }
  if (auto r = read("ocr_acceleration"); !r) {
    c.ocr_acceleration = OcrAcceleration::Cpu;
    VX_WARN(kTarget, "[CONFIG] Cannot read OCR acceleration preference; selecting CPU: {}", r.error().display());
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
  if (auto r = read("ocr_idle_policy"); !r) {
    c.ocr_idle_policy = OcrIdlePolicy::Unload;
    VX_WARN(kTarget, "[OCR] Reading idle policy failed; using unload: {}", r.error().display());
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
  if (auto r = read("global_wake_shortcut"); r && r->has_value())
    if (auto s = normalize_shortcut(**r)) c.global_wake_shortcut = *s;
  boolean("sidebar_collapsed", c.sidebar_collapsed);
  boolean("show_hidden_files_in_browser", c.show_hidden_files_in_browser);
  if (auto r = read("display_language"); r && r->has_value())
    if (auto s = normalize_display_language(**r)) c.display_language = *s;
  if (auto r = read("active_custom_dicts"); r && r->has_value()) {
    auto j = parse_strict(**r);
    if (j.ok() && j->is_array()) {
      std::vector<std::string> dicts;
      bool ok = true;
      for (const auto& e : *j) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        dicts.push_back(e.get<std::string>());
      }
      if (ok) c.active_custom_dicts = std::move(dicts);
    }
  }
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

AppConfig load_config() {
  auto conn = database::get_connection();
  if (!conn.ok()) {
    VX_WARN(kTarget, "[CONFIG] No database connection for the configuration; using defaults: {}", conn.error());
    return AppConfig{};
  }
  return get_config(conn->get());
}

std::string get_config_command() { return to_json(load_config()); }

support::Status reset_settings(sql::Connection& conn) {
  auto r = conn.execute("DELETE FROM settings");
  if (!r) return support::err(r.error().display());
  return support::ok_status();
}

AppConfig current_config() {
  std::lock_guard<std::mutex> lk(g_current_mu);
  return g_current;
}

void store_current_config(AppConfig c) {
  std::lock_guard<std::mutex> lk(g_current_mu);
  g_current = std::move(c);
}

}  // namespace tessaro_lib::config
