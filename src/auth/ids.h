// Random identifiers of requests and operations, and the service's base address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro_lib::auth {

// A random version-4 UUID in lower-case hyphenated form (36 characters).
std::string new_request_id();

// The built-in address of the product's web service (a build setting).
std::string default_server_base_url();
// KROFT_SERVER_BASE_URL when set and not blank, else `saved` when not blank, else the built-in
// default; trimmed and without trailing '/'.
std::string server_base_url(const std::optional<std::string>& saved);
// The same rule with the environment value given (tests).
std::string server_base_url_from(const std::optional<std::string>& env, const std::optional<std::string>& saved);

// Whether the updater may use `url`: https on port 443 without user info or fragment; the
// service's own host (no query) when `service_host_allowed`, else GitHub's web host (no query),
// or with `release_hosts_allowed` also its two release-download hosts (a query allowed).
bool is_service_host_url(bool service_host_allowed, std::string_view url, bool release_hosts_allowed);

}  // namespace tessaro_lib::auth
