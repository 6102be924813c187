// The saved sign-in: one row of auth_session. The refresh token and the e-mail are sealed with
// the user's protection key ("vxp1:" values); a value without the prefix is a clear value of an
// earlier version, read as it is and sealed at the next save. The access token stays in memory.
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/account.h"
#include "auth/diagnostics.h"
#include "auth/ids.h"
#include "database/database.h"
#include "events/events.h"
#include "settings/settings.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/log.h"
#include "version.h"

namespace tessaro_lib::auth {

namespace sql = support::sqlite;

namespace {

constexpr std::string_view kTokenContext = "auth_session.refresh_token";
constexpr std::string_view kEmailContext = "auth_session.email";
constexpr const char* kFingerprintKey = "auth.device_fingerprint";
constexpr const char* kComputerNameKey = "device.computer_name";

constexpr const char* kReadSql =
    "SELECT account_status, user_id, email, device_id, COALESCE(server_base_url, ''),\n"
    "                access_token_expires_at, last_login_at, last_sync_at\n"
    "         FROM auth_session WHERE id = 1";
constexpr const char* kWriteSql =
    "INSERT OR REPLACE INTO auth_session\n"
    "         (id, account_status, user_id, email, device_id, refresh_token, server_base_url,\n"
    "          access_token_expires_at, last_login_at, last_sync_at)\n"
    "         VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr const char* kDeleteSql = "DELETE FROM auth_session WHERE id = 1";
constexpr const char* kCredentialsSql =
    "SELECT COALESCE(refresh_token, ''), COALESCE(server_base_url, '')\n"
    "         FROM auth_session WHERE id = 1";

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

support::Error unreadable(std::string_view reason) {
  VX_WARN(kLogTarget, "[AUTH] saved sign-in cannot be unprotected: {}", reason);
  return support::err(std::string(kUnreadableSignIn));
}

// A stored secret: sealed values are opened, legacy clear values pass.
support::Result<std::string> open_stored(Account& acc, const std::string& stored, std::string_view context) {
  if (!platform::is_protected_value(stored)) return stored;
  auto r = acc.protector().unprotect(stored, context);
  if (!r) return unreadable(r.error());
  return r;
}

struct Row {
  AuthSession session;
  std::optional<std::string> stored_email;
};

support::Result<std::optional<Row>> read_row(sql::Connection& conn) {
  auto r = sql::connection_query_row<Row>(conn, kReadSql, {}, [](sql::Statement& st) -> sql::SqlResult<Row> {
    Row row;
    AuthSession& s = row.session;
    VX_TRY_ASSIGN(s.account_status, st.get_text(0));
    VX_TRY_ASSIGN(s.user_id, st.get_opt_text(1));
    VX_TRY_ASSIGN(row.stored_email, st.get_opt_text(2));
    VX_TRY_ASSIGN(s.device_id, st.get_opt_text(3));
    VX_TRY_ASSIGN(s.server_base_url, st.get_text(4));
    VX_TRY_ASSIGN(s.access_token_expires_at, st.get_opt_i64(5));
    VX_TRY_ASSIGN(s.last_login_at, st.get_opt_i64(6));
    VX_TRY_ASSIGN(s.last_sync_at, st.get_opt_i64(7));
    return row;
  });
  if (!r) {
    if (r.error_info().is_no_rows()) return std::optional<Row>();
    return std::move(r).take_error();
  }
  r->session.server_base_url = server_base_url(r->session.server_base_url);
  return std::optional<Row>(std::move(*r));
}

// The row with its e-mail opened; `lenient` reads an unopenable e-mail as none (for comparing
// identities only).
support::Result<std::optional<AuthSession>> read_session(Account& acc, sql::Connection& conn, bool lenient) {
  VX_TRY_ASSIGN(auto row, read_row(conn));
  if (!row) return std::optional<AuthSession>();
  if (row->stored_email) {
    if (lenient && platform::is_protected_value(*row->stored_email)) {
      auto e = acc.protector().unprotect(*row->stored_email, kEmailContext);
      row->session.email = e ? std::optional<std::string>(*e) : std::nullopt;
    } else {
      VX_TRY_ASSIGN(row->session.email, open_stored(acc, *row->stored_email, kEmailContext));
    }
  }
  return std::optional<AuthSession>(std::move(row->session));
}

}  // namespace

std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

const support::json::RecordSpec<AuthSession>& json_record(const AuthSession*) {
  using R = AuthSession;
  static const auto spec = support::json::record<R>("AuthSession")
                               .req("accountStatus", &R::account_status)
                               .req("userId", &R::user_id)
                               .req("email", &R::email)
                               .req("deviceId", &R::device_id)
                               .req("serverBaseUrl", &R::server_base_url)
                               .req("accessTokenExpiresAt", &R::access_token_expires_at)
                               .req("lastLoginAt", &R::last_login_at)
                               .req("lastSyncAt", &R::last_sync_at)
                               .build();
  return spec;
}

const support::json::RecordSpec<ComputerName>& json_record(const ComputerName*) {
  using R = ComputerName;
  static const auto spec = support::json::record<R>("ComputerName")
                               .req("name", &R::name)
                               .req("defaultName", &R::default_name)
                               .req("customName", &R::custom_name)
                               .build();
  return spec;
}

CachedAccessToken access_token_from_answer(const std::string& base_url, const records::AuthResponse& a,
                                           std::int64_t now) {
  return CachedAccessToken{server_base_url(base_url), a.user.id, a.access_token, a.refresh_token,
                           saturating_add(now, a.expires_in)};
}

support::Result<std::optional<AuthSession>> read_session_row(Account& acc, sql::Connection& conn) {
  return read_session(acc, conn, false);
}

support::Result<std::optional<AuthSession>> load_session(Account& acc) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  return read_session_row(acc, conn.get());
}

support::Result<AuthSession> persist_session(Account& acc, const std::string& base_url,
                                             const records::AuthResponse& answer) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  const std::int64_t now = unix_now();
  VX_TRY_ASSIGN(auto previous, read_session(acc, conn.get(), true));
  auto token = acc.protector().protect(answer.refresh_token, kTokenContext);
  if (!token) {
    VX_WARN(kLogTarget, "[AUTH] refresh token cannot be protected: {}", token.error());
    return support::err("AUTH_SESSION_SAVE_FAILED|refresh token protection failed");
  }
  auto email = acc.protector().protect(answer.user.email, kEmailContext);
  if (!email) {
    VX_WARN(kLogTarget, "[AUTH] e-mail cannot be protected: {}", email.error());
    return support::err("AUTH_SESSION_SAVE_FAILED|refresh token protection failed");
  }
  VX_TRY(conn->execute(kWriteSql, {"authenticated", answer.user.id, *email, answer.device.id, *token, base_url,
                                   saturating_add(now, answer.expires_in), now, now}));
  VX_TRY_ASSIGN(auto saved, read_session(acc, conn.get(), false));
  if (!saved) return support::err("AUTH_SESSION_SAVE_FAILED");
  acc.set_cached_token(access_token_from_answer(base_url, answer, now));
  if (!previous || !previous->same_identity(*saved)) {
    acc.bump_identity_generation();
    acc.notify_frontend("auth-session-changed");
  } else if (previous->email != saved->email) {
    acc.notify_frontend("auth-session-changed");
  }
  return std::move(*saved);
}

support::Status clear_session(Account& acc) {
  acc.set_cached_token(std::nullopt);
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY(conn->execute(kDeleteSql));
  acc.bump_identity_generation();
  acc.notify_frontend("auth-session-changed");
  return {};
}

support::Result<std::optional<std::pair<std::string, std::string>>> load_refresh_credentials(Account& acc) {
  using Pair = std::pair<std::string, std::string>;
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  auto r = sql::connection_query_row<Pair>(conn.get(), kCredentialsSql, {}, [](sql::Statement& st) -> sql::SqlResult<Pair> {
    Pair p;
    VX_TRY_ASSIGN(p.first, st.get_text(0));
    VX_TRY_ASSIGN(p.second, st.get_text(1));
    return p;
  });
  if (!r) {
    if (r.error_info().is_no_rows()) return std::optional<Pair>();
    return std::move(r).take_error();
  }
  if (!r->first.empty()) {
    VX_TRY_ASSIGN(r->first, open_stored(acc, r->first, kTokenContext));
  }
  return std::optional<Pair>(std::move(*r));
}

std::string service_base_url(Account& acc) {
  auto s = load_session(acc);
  if (s && *s) return (*s)->server_base_url;
  return default_server_base_url();
}

support::Result<std::optional<std::string>> current_user_id(Account& acc) {
  VX_TRY_ASSIGN(auto s, load_session(acc));
  if (!s) return std::optional<std::string>();
  return s->user_id;
}

support::Result<std::string> device_fingerprint() {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  auto blank = [](const std::optional<std::string>& v) {
    return !v || v->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
  };
  VX_TRY_ASSIGN(auto stored, settings::get_value(conn.get(), kFingerprintKey));
  if (!blank(stored)) return *stored;
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn.get(), sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(stored, settings::get_value(conn.get(), kFingerprintKey));
  if (!blank(stored)) {
    VX_TRY(tx.commit());
    return *stored;
  }
  // Random, not derived from pid, time or path: clones of one installation must not agree.
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) return support::err("no random bytes for the device fingerprint");
  const std::string fp = support::hash::to_hex(b, sizeof b);
  VX_TRY(settings::set_value(conn.get(), kFingerprintKey, fp));
  VX_TRY(tx.commit());
  return fp;
}

std::string default_computer_name() {
  if (const char* c = std::getenv("COMPUTERNAME")) return c;
  if (const char* h = std::getenv("HOSTNAME")) return h;
  return "vornix";
}

support::Result<ComputerName> custom_computer_name(sql::Connection& conn, std::string default_name) {
  auto custom = sql::connection_query_row<std::optional<std::string>>(
      conn, "SELECT value FROM settings WHERE key=?1", {kComputerNameKey},
      [](sql::Statement& st) { return st.get_opt_text(0); });
  ComputerName n;
  n.default_name = std::move(default_name);
  if (!custom) {
    if (!custom.error_info().is_no_rows()) return std::move(custom).take_error();
  } else {
    n.custom_name = *custom;
  }
  n.name = n.custom_name.value_or(n.default_name);
  return n;
}

support::Result<ComputerName> computer_name() {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  return custom_computer_name(conn.get(), default_computer_name());
}

support::Result<std::string> device_descriptor() {
  VX_TRY_ASSIGN(auto fp, device_fingerprint());
  VX_TRY_ASSIGN(auto name, computer_name());
  nlohmann::json d = {{"fingerprint", fp}, {"display_name", name.name}, {"platform", "windows"},
                      {"app_version", kAppVersion}};
  return d.dump();  // keys in byte order
}

void check_saved_sign_in(Account& acc) {
  auto conn = database::get_connection();
  if (!conn) return;
  auto row = read_row(conn->get());
  if (!row) {
    // A row whose values do not read as their columns (damaged) is as unreadable as one sealed
    // with another key: left, it would fail every sign-in from now on.
    if (!row.error_info().is_unreadable_value()) return;
    VX_WARN(kLogTarget, "[AUTH] saved sign-in cannot be read: {}", row.error());
    if (auto st = clear_session(acc); !st) VX_WARN(kLogTarget, "[AUTH] unreadable sign-in not cleared: {}", st.error());
    return;
  }
  if (!*row) return;
  auto creds = load_refresh_credentials(acc);
  auto session = read_session_row(acc, conn->get());
  if ((creds.ok() && session.ok()) ||
      (!creds.ok() && creds.error() != kUnreadableSignIn) || (!session.ok() && session.error() != kUnreadableSignIn))
    return;
  if (auto st = clear_session(acc); !st) VX_WARN(kLogTarget, "[AUTH] unreadable sign-in not cleared: {}", st.error());
}

}  // namespace tessaro_lib::auth
