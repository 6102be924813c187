#include "auth/ids.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "support/hash.h"

#ifndef VORNIX_SERVICE_BASE_URL
#define VORNIX_SERVICE_BASE_URL "https://api.vornix.invalid"
#endif

namespace tessaro_lib::auth {

namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string new_request_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no entropy: no sound id can be made
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex = support::hash::to_hex(b, sizeof b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string default_server_base_url() { return VORNIX_SERVICE_BASE_URL; }

std::string server_base_url_from(const std::optional<std::string>& env, const std::optional<std::string>& saved) {
  std::string_view chosen;
  if (env && !trim(*env).empty()) chosen = *env;
  else if (saved && !trim(*saved).empty()) chosen = *saved;
  static const std::string fallback = default_server_base_url();
  if (chosen.empty()) chosen = fallback;
  chosen = trim(chosen);
  while (!chosen.empty() && chosen.back() == '/') chosen.remove_suffix(1);
  return std::string(chosen);
}

std::string server_base_url(const std::optional<std::string>& saved) {
  const char* env = std::getenv("KROFT_SERVER_BASE_URL");
  return server_base_url_from(env ? std::optional<std::string>(env) : std::nullopt, saved);
}

}  // namespace tessaro_lib::auth
