/*
 * Holds the extension table in memory as an immutable map behind a shared pointer. Loading builds
 * a new map and swaps it in under the exclusive lock, while lookups take the shared lock or work
 * on a snapshot without it. Keys are lower-cased both on load and on lookup, so matching ignores
 * case.
 */
#include "ext_registry.h"

#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "support/log.h"
#include "support/sqlite.h"

namespace tessaro_lib::ext_registry {
namespace {

// Function-local statics are built on first use, so the lock and the map are ready even for a call
// made during static initialization.
std::shared_mutex& lock() {
  static std::shared_mutex m;
  return m;
}
// Replaced whole, never changed in place: a snapshot handed out stays as it was.
std::shared_ptr<const Snapshot>& map() {
  static std::shared_ptr<const Snapshot> m = std::make_shared<const Snapshot>();
  return m;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  // The root locale keeps keys independent of the user's language: under Turkish rules the "I" of
  // "INI" would not become a plain "i".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

support::Status load_cache(support::sqlite::Connection& db) { return load_cache(db.raw()); }

support::Status load_cache(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (!db) return support::err("no database connection");
  // A failed prepare returns before the swap, so the previous map stays in use.
  if (sqlite3_prepare_v2(db, "SELECT ext, icon_type, semantic_tag FROM extension_registry", -1, &st, nullptr) !=
      SQLITE_OK)
    return support::err(sqlite3_errmsg(db));
  Snapshot fresh;
  // A failing step ends the reading; rows with a NULL among the columns are skipped.
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto col = [&](int i) -> std::optional<std::string> {
      if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
      auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      if (!t) return std::nullopt;
      // The byte count is asked for after the text call, because that call may convert the value
      // and change its length.
      return std::string(t, std::size_t(sqlite3_column_bytes(st, i)));
    };
    auto e = col(0), icon = col(1), tag = col(2);
    if (!e || !icon || !tag) continue;
    // Extensions differing only in case share a key, and the row read last wins: after "PDF" and
    // "pdf" one entry remains.
    fresh[unicode_lower(*e)] = RegistryEntry{*e, *icon, *tag};
  }
  sqlite3_finalize(st);
  // Taken before the move, which leaves fresh in an unspecified state.
  std::size_t count = fresh.size();
  replace_cache(std::move(fresh));
  VX_DEBUG("tessaro_lib::ext_registry", "[EXT_REGISTRY] Initialized in-memory cache loaded with {} extensions.", count);
  return support::ok_status();
}

void replace_cache(Snapshot m) {
  auto fresh = std::make_shared<const Snapshot>(std::move(m));
  std::unique_lock g(lock());
  // After the swap, fresh holds the old map. It was declared before the guard and so is destroyed
  // after the unlock, which keeps the freeing of a large map outside the lock.
  map().swap(fresh);
}

std::shared_ptr<const Snapshot> snapshot() {
  std::shared_lock g(lock());
  return map();
}

std::string kind_for(const Snapshot& snap, std::string_view ext, bool is_dir) {
  if (is_dir) return "folder";
  auto it = snap.find(unicode_lower(ext));
  return it == snap.end() ? "file" : it->second.icon_type;
}

// Builds a JSON array of the extensions whose icon type belongs to the category, for example
// ["docx","pdf"]. An unknown category gives nullopt, a known one without matches gives "[]".
std::optional<std::string> category_extensions(const Snapshot& snap, std::string_view category) {
  std::vector<std::string_view> kinds;
  if (category == "document") kinds = {"word", "excel", "ppt", "pdf", "text"};
  else if (category == "archive") kinds = {"archive"};
  else if (category == "image") kinds = {"image", "design"};
  else if (category == "video") kinds = {"video"};
  else if (category == "audio") kinds = {"audio"};
  else return std::nullopt;
  std::vector<std::string> keys;
  for (auto& [k, v] : snap)
    if (std::find(kinds.begin(), kinds.end(), v.icon_type) != kinds.end()) keys.push_back(k);
  // The hash map has no stable order; sorting makes equal contents give equal text.
  std::sort(keys.begin(), keys.end());
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : keys[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::optional<std::string> lookup_entry(std::string_view ext) {
  std::string key = unicode_lower(ext);
  std::shared_lock g(lock());
  auto it = map()->find(key);
  if (it == map()->end()) return std::nullopt;
  // Returns a copy of the tag, since the map may be replaced and freed once the lock is released.
  return it->second.semantic_tag;
}

bool is_code_or_config(std::string_view ext) {
  auto t = lookup_entry(ext);
  return t && (*t == "ft_source_code" || *t == "ft_config_data");
}

bool contains_extension(std::string_view ext) {
  std::string key = unicode_lower(ext);
  std::shared_lock g(lock());
  return map()->count(key) > 0;
}

}  // namespace tessaro_lib::ext_registry
