/*
 * Keeps one process-wide logger state behind a shared mutex. Filter text is parsed into directives
 * plus a default level, which enabled() reads under a shared lock, while changes to filter or
 * sinks take the lock exclusively. write() does not consult the filter, so callers ask enabled()
 * first, as the logging macros do.
 */
#include "support/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tessaro_lib::support::log {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

struct State {
  std::shared_mutex mu;
  std::vector<Directive> directives;  // longest target first
  Level default_level = Level::Info;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::atomic<bool> installed{false};
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

// Case does not matter. "off" yields 0, below Error (1), so no level passes the <= test in
// enabled(). On false, out is left untouched.
bool parse_level(std::string_view text, Level& out) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "error") out = Level::Error;
  else if (t == "warn" || t == "warning") out = Level::Warn;
  else if (t == "info") out = Level::Info;
  else if (t == "debug") out = Level::Debug;
  else if (t == "trace") out = Level::Trace;
  else if (t == "off") out = static_cast<Level>(0);
  else return false;
  return true;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

struct ParsedFilter {
  std::vector<Directive> directives;
  Level default_level = Level::Error;
  std::string error;  // "" when every directive parsed
};

ParsedFilter parse_filter(std::string_view filter) {
  std::vector<Directive> ds;
  Level def = Level::Error;
  std::string bad;
  size_t pos = 0;
  // With <= an empty filter still gets one pass, whose empty part is skipped, leaving the default
  // at Error. The loop ends because pos becomes size + 1 after the last part.
  while (pos <= filter.size()) {
    size_t comma = filter.find(',', pos);
    if (comma == std::string_view::npos) comma = filter.size();
    std::string part = trim(filter.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    Level lv;
    if (eq == std::string::npos) {
      // A bare level sets the default, and the last one wins: "info,debug" gives Debug.
      if (parse_level(part, lv)) def = lv;
      else ds.push_back({part, Level::Trace});  // a bare target enables everything for it
    } else {
      std::string tgt = trim(std::string_view(part).substr(0, eq));
      // "net=loud" and "=info" both fail here and are collected for the error text, while the
      // other directives still take effect.
      if (parse_level(trim(std::string_view(part).substr(eq + 1)), lv) && !tgt.empty())
        ds.push_back({tgt, lv});
      else
        bad += (bad.empty() ? "" : ",") + part;
    }
  }
  // Longest target first lets enabled() stop at the first match and still get the most specific
  // directive.
  std::sort(ds.begin(), ds.end(), [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return {std::move(ds), def, bad.empty() ? std::string() : "invalid log directive: " + bad};
}

// The caller must hold st.mu exclusively.
std::string apply_filter(State& st, std::string_view filter) {
  ParsedFilter p = parse_filter(filter);
  st.directives = std::move(p.directives);
  st.default_level = p.default_level;
  return p.error;
}

// A prefix matches only at a module boundary: "net" covers "net" and "net::tcp", but not
// "network", where the next two characters are "wo".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

bool enabled(Level level, std::string_view target) {
  State& st = state();
  // Tested before locking, so logging that is off costs one atomic load.
  if (!st.installed.load(std::memory_order_acquire)) return false;
  std::shared_lock lk(st.mu);
  // The first match decides alone, even when the default would allow more: with "info,net=warn" an
  // Info record for net is dropped, since 3 <= 2 is false.
  for (const auto& d : st.directives)
    if (target_matches(target, d.target)) return static_cast<int>(level) <= static_cast<int>(d.level);
  return static_cast<int>(level) <= static_cast<int>(st.default_level);
}

void write(Level level, std::string_view target, std::string_view message) {
  State& st = state();
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::shared_lock lk(st.mu);
    // The copied pointers keep the sinks alive if uninstall() runs meanwhile, and calling them
    // unlocked lets a sink log by itself. Several threads may be inside one sink at once.
    sinks = st.sinks;
  }
  // The record only borrows target and message, so a sink that keeps them after write() returns
  // must copy them.
  Record r{level, target, message};
  for (auto& s : sinks) s->write(r);
}

std::string filter_error(std::string_view filter) { return parse_filter(filter).error; }

std::string install(std::string_view filter, std::vector<std::shared_ptr<Sink>> sinks) {
  State& st = state();
  std::unique_lock lk(st.mu);
  std::string e = apply_filter(st, filter);
  st.sinks = std::move(sinks);
  st.installed.store(true, std::memory_order_release);
  return e;
}

void add_sink(std::shared_ptr<Sink> sink) {
  State& st = state();
  std::unique_lock lk(st.mu);
  st.sinks.push_back(std::move(sink));
}

void set_filter(std::string_view filter) {
  State& st = state();
  std::unique_lock lk(st.mu);
  apply_filter(st, filter);
}

void flush() {
  State& st = state();
  std::shared_lock lk(st.mu);
  // Unlike write(), this calls the sinks with the shared lock held, so a sink's flush() must not
  // change the filter or the sinks: that would deadlock.
  for (auto& s : st.sinks) s->flush();
}

void uninstall() {
  State& st = state();
  std::unique_lock lk(st.mu);
  // A thread already past enabled() may still call write(); it then finds either the old sinks or
  // none.
  st.installed.store(false, std::memory_order_release);
  st.sinks.clear();
  st.directives.clear();
}

}  // namespace tessaro_lib::support::log
