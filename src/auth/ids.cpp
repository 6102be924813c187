#include "auth/ids.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "platform/http_client.h"
#include "support/hash.h"
#include "support/text.h"

#ifndef VORNIX_SERVICE_BASE_URL
#define VORNIX_SERVICE_BASE_URL "https://api.vornix.invalid"
#endif

namespace tessaro_lib::auth {

namespace {

using support::text::trim;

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

bool is_service_host_url(bool service_host_allowed, std::string_view url, bool release_hosts_allowed) {
  auto a = platform::check_service_address(url);
  if (!a || a->port.value_or(443) != 443 || a->target.find('#') != std::string::npos) return false;
  const bool has_query = a->target.find('?') != std::string::npos;
  if (service_host_allowed) {
    auto service = platform::parse_service_address(default_server_base_url());
    return service && a->host == service->host && !has_query;
  }
  if (release_hosts_allowed)
    return a->host == "github.com" || a->host == "objects.githubusercontent.com" ||
           a->host == "release-assets.githubusercontent.com";
  return a->host == "github.com" && !has_query;
}

std::string server_base_url(const std::optional<std::string>& saved) {
  const char* env = std::getenv("KROFT_SERVER_BASE_URL");
  return server_base_url_from(env ? std::optional<std::string>(env) : std::nullopt, saved);
}

}  // namespace tessaro_lib::auth
