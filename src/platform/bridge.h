// The loopback bridge between the running instance and its clients (vornix-invoke, a second
// launch, a browser front end). The instance writes "vornix.bridge" (0600) into the runtime root:
// {"pid": ..., "port": ..., "token": ...}. Every request carries the token in the header
// X-Vornix-Token, and Host (and Origin, when present) must name the bridge itself.
//   POST /invoke/<command>   JSON arguments (or any other content type: raw bytes)
//                            200 + answer JSON, or 422 + rejection JSON
//   POST /second-launch      {"args": [...], "cwd": "..."}
//   POST /tray/<icon>/<item> a choice in the tray icon's menu
//   POST /window/<label>/close  the window's close button
//   GET  /events             server-sent events: "event: <name>\ndata: <json>\n\n"
// A browser front end has no token: it opens GET /launch/<code> with a single-use code the
// instance prints ("Front end: http://127.0.0.1:<port>/launch/<code>") or hands to a token holder
// (POST /launch-code), good for kLaunchCodeLifetime, and gets a session cookie (HttpOnly,
// SameSite=Strict, no expiry: the browser's session, and only this run of the instance knows it)
// and a redirect to "/". Cookie requests must not name a foreign Origin, and those that change state must name
// the bridge's. Every other path without token or cookie answers 403. With the cookie:
//   GET  /<asset>            the embedded front end (unknown paths fall back to the entry page)
//   GET  /local-file?path=P  the bytes of the regular file P (the file viewer's source), when the
//                            file scope admits P (platform/file_scope.h): else 403 and the JSON
//                            string "PATH_OUTSIDE_MANAGED_FOLDERS", 400 and "INVALID_PATH|reason=..."
//   GET  /fs/list?path=P     the folder chooser: the names of P's subfolders as JSON, symlinks not
//                            followed, no files and nothing read
// A request body over kMaxRequestBody is refused with 413 and the JSON string
// "REQUEST_TOO_LARGE|limit=<bytes>", one without Content-Length (chunked) with 411 and
// "REQUEST_LENGTH_REQUIRED|limit=<bytes>"; the bridge goes on serving.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "support/clock.h"
#include "support/result.h"

namespace tessaro_lib::platform::bridge {

inline constexpr const char* kInfoFile = "vornix.bridge";
inline constexpr const char* kTokenHeader = "X-Vornix-Token";
// The label of the window a token holder calls as (vornix-invoke --window); none: no window.
inline constexpr const char* kWindowHeader = "X-Vornix-Window";
inline constexpr const char* kSessionCookie = "vornix_session";
inline constexpr std::size_t kMaxRequestBody = 16u << 20;
inline constexpr std::size_t kMaxLocalFile = 256u << 20;

struct Info {
  int port = 0;
  std::string token;
  long pid = 0;
};

support::Result<Info> read_info(const std::filesystem::path& runtime_root);
// Writes the file with mode 0600 (replacing an older one atomically).
support::Status write_info(const std::filesystem::path& runtime_root, const Info& info);

struct Reply {
  int status = 0;
  std::string body;
};

// One authenticated request to the bridge on 127.0.0.1.
support::Result<Reply> post(const Info& info, const std::string& path, const std::string& body,
                            const std::string& content_type = "application/json", int timeout_seconds = 60,
                            const std::optional<std::string>& window = std::nullopt);

// The argument text of one call as a client gives it: "-" reads all of `stdin_fd`, "@FILE" reads
// the file, anything else is the text itself. (A single command-line argument is capped at
// 128 KiB; standard input and files are not.)
support::Result<std::string> read_arguments(const std::string& spec, int stdin_fd = 0);

// Percent-encodes everything but unreserved characters (for a command name in the path).
std::string encode_path_segment(const std::string& s);

// Decides whether a request may pass: the error names the reason when it may not.
support::Status check_request(const Info& info, const std::string& host, const std::string* origin,
                              const std::string* token);

// A fresh front-end address of the running instance (asks it for a new launch code).
support::Result<std::string> launch_url(const Info& info);

inline constexpr std::chrono::seconds kLaunchCodeLifetime{30};

// The launch codes not yet used: each opens one session, once, within kLaunchCodeLifetime of
// being made. Safe to share between threads.
class LaunchCodes {
 public:
  explicit LaunchCodes(std::shared_ptr<support::Clock> clock = support::Clock::real());
  void add(const std::string& code);
  // True once for a live code; a used, expired or unknown one is false (expired ones go).
  bool redeem(const std::string& code);

 private:
  void drop_expired(support::Clock::Instant now);  // under mu_

  std::shared_ptr<support::Clock> clock_;
  std::mutex mu_;
  std::map<std::string, support::Clock::Instant, std::less<>> codes_;  // code -> made at
};

// Who may make a request that passed the Host check.
enum class Caller { None, Token, Cookie };

// Checks a request without the token header that carries `cookie_header` (the whole Cookie
// header, none when absent) against the live sessions: the error names the reason.
// `changes_state` is every method but GET and HEAD: such a request must name the bridge's Origin.
support::Status check_cookie_request(const Info& info, const std::string& host, const std::string* origin,
                                     const std::string* cookie_header, bool changes_state,
                                     const std::function<bool(std::string_view session)>& is_session);

// The value of cookie `name` in a Cookie header, empty when absent.
std::string cookie_value(std::string_view header, std::string_view name);

// The keys a request path may name, in the order they are tried: the path with a trailing "/"
// removed and percent-escapes decoded ("" is "index.html"), then that path + ".html", then
// + "/index.html", then "/index.html". Each key starts with one "/".
std::vector<std::string> asset_candidates(std::string_view request_path);

// The Content-Type of an asset by its key (and, for WebAssembly, its leading bytes).
std::string asset_content_type(std::string_view key, std::string_view bytes);

}  // namespace tessaro_lib::platform::bridge
