#include "knowledge/knowledge.h"

#include <ctime>

#include "fts_queue/sql_parts.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/sqlite.h"
#include "support/text.h"

namespace tessaro_lib::knowledge {

namespace sql = support::sqlite;

namespace {
// Fixed for the life of every database: changing it orphans every stored context key.
constexpr std::string_view kContextKeySalt = "vx-ctx-salt01";
static_assert(kContextKeySalt.size() == 13);
}  // namespace

std::string context_key(std::string_view dir_path) {
  std::string norm = support::text::to_lower(support::text::utf8_lossy(dir_path));
  for (char& c : norm)
    if (c == '\\') c = '/';
  std::string data(kContextKeySalt);
  data += norm;
  return support::hash::sha256_hex(data);
}

std::string local_date(std::int64_t unix_ms) {
  const std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::int64_t now_ms() { return support::Clock::real()->unix_time_ms(); }

std::int64_t read_dict_version_or_zero(sql::Connection& conn) {
  auto text = sql::query_text(conn, "SELECT value FROM settings WHERE key = 'current_dict_version'");
  if (!text.ok()) return 0;
  return fts_queue::detail::parse_i64_strict(*text).value_or(0);
}

support::Result<bool> enqueue_reindex_task(sql::Connection& conn, std::int64_t entity_id,
                                           const std::optional<std::string>& alias,
                                           const std::optional<std::string>& context_key, std::string_view reason) {
  const std::string a = support::text::to_lower(support::text::trim(alias.value_or("")));
  const std::string k(support::text::trim(context_key.value_or("")));
  const std::int64_t now = now_ms();
  VX_TRY_ASSIGN(auto n, conn.execute("INSERT OR IGNORE INTO knowledge_reindex_tasks "
                                     "(entity_id, alias, context_key, reason, status, created_at, updated_at) "
                                     "VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?5)",
                                     {entity_id, a, k, std::string(reason), now}));
  return n > 0;
}

}  // namespace tessaro_lib::knowledge
