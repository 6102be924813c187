#include "platform/http_client.h"

#include <cctype>

#include <fmt/format.h>

namespace tessaro_lib::platform {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

support::Error bad_address(std::string_view why) {
  return support::err(fmt::format("{}|{}", http_failure::kBadAddress, why));
}

}  // namespace

bool LimitedBody::append(std::string_view frame) {
  // A subtraction, so a huge frame cannot overflow the sum.
  if (limit_ && *limit_ - bytes_.size() < frame.size()) {
    std::string().swap(bytes_);
    return false;
  }
  bytes_.append(frame);
  return true;
}

bool http_failed_with(std::string_view failure, std::string_view code) {
  return failure.size() > code.size() && failure.substr(0, code.size()) == code && failure[code.size()] == '|';
}

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

support::Result<ServiceAddress> parse_service_address(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return bad_address("address holds a space or a control character");
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad_address("address has no scheme");
  ServiceAddress a;
  a.scheme = lower_ascii(url.substr(0, sep));
  for (char c : a.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return bad_address("address has no scheme");
  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  a.target = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    a.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad_address("address has an unclosed IPv6 literal");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad_address("address has an invalid port");
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad_address("address has no host");
  a.host = lower_ascii(host);
  if (!port.empty()) {
    int v = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || v > 65535) return bad_address("address has an invalid port");
      v = v * 10 + (c - '0');
    }
    if (v == 0 || v > 65535) return bad_address("address has an invalid port");
    a.port = v;
  }
  return a;
}

support::Result<ServiceAddress> check_service_address(std::string_view url) {
  auto parsed = parse_service_address(url);
  if (!parsed) return parsed;
  if (parsed->scheme != "https")
    return support::err(fmt::format("{}|{}://{}", http_failure::kHttpsRequired, parsed->scheme, parsed->host));
  if (parsed->has_userinfo) return bad_address("address carries a user name or password");
  return parsed;
}

}  // namespace tessaro_lib::platform
