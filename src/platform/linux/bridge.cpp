#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/bridge.h"

namespace tessaro_lib::platform::bridge {
namespace fs = std::filesystem;

support::Result<Info> read_info(const fs::path& runtime_root) {
  std::ifstream in(runtime_root / kInfoFile, std::ios::binary);
  if (!in) return support::err("no running instance found in " + runtime_root.string());
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object() || !j.contains("port") || !j["port"].is_number_integer() || !j.contains("token") ||
      !j["token"].is_string())
    return support::err("bridge file is malformed: " + (runtime_root / kInfoFile).string());
  Info info;
  info.port = j["port"].get<int>();
  info.token = j["token"].get<std::string>();
  if (j.contains("pid") && j["pid"].is_number_integer()) info.pid = j["pid"].get<long>();
  return info;
}

support::Status write_info(const fs::path& runtime_root, const Info& info) {
  nlohmann::json j = {{"pid", info.pid}, {"port", info.port}, {"token", info.token}};
  const std::string text = j.dump();
  const fs::path final_path = runtime_root / kInfoFile;
  const fs::path tmp = runtime_root / (std::string(kInfoFile) + ".tmp");
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return support::err("cannot create " + tmp.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);  // whatever the umask says
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return support::err("cannot write " + final_path.string());
  }
  return {};
}

support::Result<Reply> post(const Info& info, const std::string& path, const std::string& body,
                            const std::string& content_type, int timeout_seconds,
                            const std::optional<std::string>& window) {
  httplib::Client cli("127.0.0.1", info.port);
  cli.set_connection_timeout(5, 0);
  cli.set_tcp_nodelay(true);
  cli.set_read_timeout(timeout_seconds, 0);
  httplib::Headers headers = {{kTokenHeader, info.token}};
  if (window) headers.emplace(kWindowHeader, *window);
  auto res = cli.Post(path.c_str(), headers, body, content_type.c_str());
  if (!res) return support::err("cannot reach the running instance: " + httplib::to_string(res.error()));
  return Reply{res->status, res->body};
}

support::Result<std::string> read_arguments(const std::string& spec, int stdin_fd) {
  if (spec != "-" && spec.rfind('@', 0) != 0) return spec;
  const bool from_stdin = spec == "-";
  const std::string name = from_stdin ? std::string("standard input") : spec.substr(1);
  int fd = stdin_fd;
  if (!from_stdin) {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return support::err("cannot open " + name + ": " + std::strerror(errno));
  }
  std::string text;
  char buf[65536];
  int error = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    else if (n == 0) break;
    else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  if (!from_stdin) ::close(fd);
  if (error != 0) return support::err("cannot read " + name + ": " + std::strerror(error));
  return text;
}

std::string encode_path_segment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

support::Status check_host_origin(const Info& info, const std::string& host, const std::string* origin) {
  const std::string port = std::to_string(info.port);
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return support::err("foreign Host header");
  if (origin && *origin != "http://127.0.0.1:" + port && *origin != "http://localhost:" + port)
    return support::err("foreign Origin header");
  return {};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

support::Status check_request(const Info& info, const std::string& host, const std::string* origin,
                              const std::string* token) {
  VX_TRY(check_host_origin(info, host, origin));
  if (!token) return support::err("missing token");
  if (token->size() != info.token.size() || CRYPTO_memcmp(token->data(), info.token.data(), token->size()) != 0)
    return support::err("wrong token");
  return {};
}

support::Status check_cookie_request(const Info& info, const std::string& host, const std::string* origin,
                                     const std::string* cookie_header, bool changes_state,
                                     const std::function<bool(std::string_view session)>& is_session) {
  VX_TRY(check_host_origin(info, host, origin));
  const std::string session = cookie_header ? cookie_value(*cookie_header, kSessionCookie) : std::string();
  if (session.empty()) return support::err("missing token");
  if (!is_session(session)) return support::err("unknown session");
  // SameSite=Strict keeps the cookie off other sites' requests; the Origin makes sure of it.
  if (changes_state && !origin) return support::err("missing Origin header");
  return {};
}

std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
  }
  return {};
}

std::vector<std::string> asset_candidates(std::string_view request_path) {
  std::string decoded;
  for (size_t i = 0; i < request_path.size(); ++i) {
    if (request_path[i] == '%' && i + 2 < request_path.size() && hex_value(request_path[i + 1]) >= 0 && hex_value(request_path[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(request_path[i + 1]) * 16 + hex_value(request_path[i + 2]));
      i += 2;
    } else {
      decoded += request_path[i];
    }
  }
  while (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
  size_t lead = decoded.find_first_not_of('/');
  decoded = lead == std::string::npos ? std::string() : decoded.substr(lead);
  if (decoded.empty()) decoded = "index.html";
  const std::string key = "/" + decoded;
  return {key, key + ".html", key + "/index.html", "/index.html"};
}

std::string asset_content_type(std::string_view key, std::string_view bytes) {
  if (bytes.substr(0, 4) == std::string_view("\0asm", 4)) return "application/wasm";
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kKinds[] = {
      {".js", "text/javascript"},   {".mjs", "text/javascript"}, {".css", "text/css"},
      {".html", "text/html"},       {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".json", "application/json"}, {".woff2", "font/woff2"},   {".ico", "image/x-icon"},
  };
  for (const auto& k : kKinds)
    if (ends_with(key, k.ext)) return std::string(k.type);
  return "application/octet-stream";
}

LaunchCodes::LaunchCodes(std::shared_ptr<support::Clock> clock) : clock_(std::move(clock)) {}

void LaunchCodes::drop_expired(support::Clock::Instant now) {
  for (auto it = codes_.begin(); it != codes_.end();)
    it = now - it->second >= kLaunchCodeLifetime ? codes_.erase(it) : std::next(it);
}

void LaunchCodes::add(const std::string& code) {
  const auto now = clock_->now();
  std::lock_guard lk(mu_);
  drop_expired(now);
  codes_[code] = now;
}

bool LaunchCodes::redeem(const std::string& code) {
  const auto now = clock_->now();
  std::lock_guard lk(mu_);
  drop_expired(now);
  // Compared in constant time, like the token.
  for (auto it = codes_.begin(); it != codes_.end(); ++it)
    if (it->first.size() == code.size() && CRYPTO_memcmp(it->first.data(), code.data(), code.size()) == 0) {
      codes_.erase(it);
      return true;
    }
  return false;
}

support::Result<std::string> launch_url(const Info& info) {
  VX_TRY_ASSIGN(auto reply, post(info, "/launch-code", "{}", "application/json", 10));
  if (reply.status != 200) return support::err("the running instance refused a launch code: " + reply.body);
  auto j = nlohmann::json::parse(reply.body, nullptr, false);
  if (!j.is_object() || !j.contains("url") || !j["url"].is_string())
    return support::err("the running instance answered no address: " + reply.body);
  return j["url"].get<std::string>();
}

}  // namespace tessaro_lib::platform::bridge
