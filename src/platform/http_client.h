// The one client of every call to a web service: accounts, diagnostics upload, feedback, phone
// signalling, updates. https only, the peer and its host name verified against OpenSSL's default
// trust (so SSL_CERT_FILE may name another bundle), TLS 1.2 or newer, redirects never followed.
// Nothing can switch verification off or allow plain http, loopback included.
//
// A failure is a coded text "CODE|detail" with one of the codes below; the detail is the cause in
// words (never a header value or a body). Whether the answer's head had arrived when a request
// failed is told by `on_head`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/cancel.h"
#include "support/result.h"

namespace tessaro_lib::platform {

namespace http_failure {
// The address is not https (nothing was sent); the detail is "{scheme}://{host}".
inline constexpr std::string_view kHttpsRequired = "HTTPS_REQUIRED";
// The address cannot be used: no host, spaces or control characters, a user name or password.
inline constexpr std::string_view kBadAddress = "BAD_ADDRESS";
// The time-out ran out (before or after the head).
inline constexpr std::string_view kTimedOut = "TIMED_OUT";
// Name resolution, connection, TLS or the transfer failed.
inline constexpr std::string_view kTransport = "TRANSPORT";
// The answer's body is (or declares to be) larger than the cap.
inline constexpr std::string_view kTooLarge = "TOO_LARGE";
// The body source failed or the request was cancelled.
inline constexpr std::string_view kAborted = "ABORTED";
}  // namespace http_failure

// True when a failure text of the client carries this code.
bool http_failed_with(std::string_view failure, std::string_view code);

struct HttpHeader {
  std::string name;
  std::string value;
  // Authorization and the like: never shown in a log line or a description of the request.
  bool sensitive = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  // The body, sent with its length. Ignored when `body_source` is set.
  std::string body;
  // A body of unknown length, sent chunked: fills up to `capacity` bytes at `buffer` and answers
  // how many it wrote, 0 at the end; a failure aborts the request.
  std::function<support::Result<std::size_t>(char* buffer, std::size_t capacity)> body_source;
  // Bytes of the body sent so far, called as the upload goes on (from the sending thread).
  std::function<void(std::uint64_t sent)> on_upload_progress;
  // Status and headers (names in lower case) as soon as the answer's head has arrived.
  std::function<void(int status, const std::vector<std::pair<std::string, std::string>>& headers)> on_head;
  // The whole exchange, from connecting to the body's last byte; zero leaves it unbounded.
  std::chrono::milliseconds timeout{10000};
  // The body handed over chunk by chunk as it arrives, never kept in the response; a failure
  // aborts the request (kAborted with that text).
  std::function<support::Status(std::string_view chunk)> on_body;
  // Name lookup, connection and TLS set-up bounded on their own.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The head must arrive this long after the start ("no answer head within N ms"), and then each
  // next body bytes this long after the last ("body stalled for N ms"); both kTimedOut.
  std::optional<std::chrono::milliseconds> head_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Connects to 127.0.0.1 at this port whatever the host; the certificate is still checked against
  // the address's host (test set-ups with a local service only).
  std::optional<int> connect_to_loopback_port;
  // The largest answer body accepted; none reads it whole.
  std::optional<std::uint64_t> max_body_bytes;
  // Cancels the request from another thread.
  std::optional<support::CancellationToken> cancel;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  // The first header of that name (given in lower case), if any.
  std::optional<std::string> header(std::string_view lower_name) const;
};

// The one bounded reading of an answer body. A stated length above the limit is refused before
// any byte is read; a frame is appended only when it fits in the room left, and one that does not
// releases what was collected. A body of exactly the limit is accepted; no limit reads it whole.
class LimitedBody {
 public:
  explicit LimitedBody(std::optional<std::uint64_t> limit = std::nullopt) : limit_(limit) {}
  bool accepts_stated_length(std::uint64_t declared) const { return !limit_ || declared <= *limit_; }
  // False when the frame would pass the limit (the body is then dropped).
  bool append(std::string_view frame);
  std::string take() { return std::move(bytes_); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::optional<std::uint64_t> limit_;
  std::string bytes_;
};

class HttpClient {
 public:
  static constexpr const char* kManagedKind = "http_client";
  virtual ~HttpClient() = default;
  // Sends once; never retries and never follows a redirect (a 3xx is an answer like any other).
  virtual support::Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// What the client needs of an address, read without any lookup.
struct ServiceAddress {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 literal keeps its brackets
  std::optional<int> port;
  bool has_userinfo = false;  // a user name or password ("user:pw@") was written
  std::string target;   // path, query and fragment as written ("" when none)
};

// Parses "scheme://authority/target". Fails with kBadAddress on spaces, control characters, a
// missing scheme or host, or an invalid port.
support::Result<ServiceAddress> parse_service_address(std::string_view url);
// The check every request passes before anything is sent: a parsed https address with a host,
// no user name or password; other schemes fail with kHttpsRequired.
support::Result<ServiceAddress> check_service_address(std::string_view url);

// The client over libcurl and OpenSSL.
std::shared_ptr<HttpClient> make_linux_http_client();

}  // namespace tessaro_lib::platform
