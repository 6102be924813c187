// The web service client over libcurl and OpenSSL. Trust comes from OpenSSL's default verify
// paths, loaded into every TLS context, and not from the bundle libcurl was built with: that is
// what lets SSL_CERT_FILE / SSL_CERT_DIR name another bundle (tests hand over their own CA so).
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/http_client.h"

namespace tessaro_lib::platform {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;
  Headers headers;
  LimitedBody body;
  int status = 0;
  bool head_seen = false;
  bool too_large = false;
  std::uint64_t declared_length = 0;
  std::optional<std::string> source_error;
  std::uint64_t uploaded = 0;
  std::optional<std::string> body_error;
  std::optional<std::string> timer_expired;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_body = started;
};

std::string trim_crlf(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {  // a status line: an interim answer's headers are dropped
    t->headers.clear();
    return n;
  }
  if (trim_crlf(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return n;  // 100 Continue and friends: the real head follows
    t->status = static_cast<int>(code);
    t->head_seen = true;
    t->last_body = std::chrono::steady_clock::now();
    if (t->request->on_head) t->request->on_head(t->status, t->headers);
    for (const auto& [name, value] : t->headers) {
      if (name != "content-length") continue;
      std::uint64_t v = 0;
      bool overflow = false;
      for (char c : value) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        if (v > (UINT64_MAX - 9) / 10) overflow = true;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      t->declared_length = overflow ? UINT64_MAX : v;
      if (!t->body.accepts_stated_length(t->declared_length)) {
        t->too_large = true;
        return 0;  // refused before any of the body is read
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t->headers.emplace_back(std::move(name), trim_crlf(line.substr(colon + 1)));
  return n;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_body = std::chrono::steady_clock::now();
  if (t->request->on_body) {
    auto r = t->request->on_body(std::string_view(data, n));
    if (!r) {
      t->body_error = r.error();
      return 0;
    }
    return n;
  }
  if (!t->body.append(std::string_view(data, n))) {
    t->too_large = true;
    return 0;
  }
  return n;
}

size_t on_upload_bytes(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto r = t->request->body_source(buffer, size * count);
  if (!r) {
    t->source_error = r.error();
    return CURL_READFUNC_ABORT;
  }
  const size_t n = std::min(*r, size * count);
  // Counted here, not from libcurl's figure, which includes the chunk framing.
  t->uploaded += n;
  if (n > 0 && t->request->on_upload_progress) t->request->on_upload_progress(t->uploaded);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel && t->request->cancel->is_cancelled()) return 1;
  const auto now = std::chrono::steady_clock::now();
  const auto& head = t->request->head_timeout;
  const auto& idle = t->request->idle_timeout;
  if (!t->head_seen && head && now - t->started > *head) {
    t->timer_expired = fmt::format("no answer head within {} ms", head->count());
    return 1;
  }
  if (t->head_seen && idle && now - t->last_body > *idle) {
    t->timer_expired = fmt::format("body stalled for {} ms", idle->count());
    return 1;
  }
  if (!t->request->body_source && ulnow > 0 && static_cast<std::uint64_t>(ulnow) != t->uploaded) {
    t->uploaded = static_cast<std::uint64_t>(ulnow);
    if (t->request->on_upload_progress) t->request->on_upload_progress(t->uploaded);
  }
  return 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return CURLE_SSL_CACERT_BADFILE;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CIPHER;
  return CURLE_OK;
}

support::Error failure(std::string_view code, std::string_view detail) {
  return support::err(fmt::format("{}|{}", code, detail));
}

bool is_reserved_invalid(const std::string& host) {
  // RFC 6761: names below .invalid never resolve; no lookup is made for them.
  std::string h = host;
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h == "invalid" || (h.size() > 8 && h.compare(h.size() - 8, 8, ".invalid") == 0);
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  support::Result<HttpResponse> send(const HttpRequest& request) override {
    auto address = check_service_address(request.url);
    if (!address) return std::move(address).take_error();
    if (is_reserved_invalid(address->host))
      return failure(http_failure::kTransport, fmt::format("could not resolve host {}", address->host));
    if (request.cancel && request.cancel->is_cancelled()) return failure(http_failure::kAborted, "request cancelled");

    CURL* curl = curl_easy_init();
    if (!curl) return failure(http_failure::kTransport, "could not start a transfer");
    struct Cleanup {
      CURL* c;
      curl_slist* h = nullptr;
      ~Cleanup() {
        curl_slist_free_all(h);
        curl_easy_cleanup(c);
      }
    } cleanup{curl};

    Transfer t;
    t.body = LimitedBody(request.max_body_bytes);
    t.request = &request;
    t.curl = curl;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // No built-in bundle: the default verify paths are loaded in on_ssl_context.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (request.timeout.count() > 0)
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.connect_timeout)
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.connect_timeout->count())));
    curl_slist* connect_to = nullptr;
    if (request.connect_to_loopback_port) {
      connect_to = curl_slist_append(nullptr, fmt::format("::127.0.0.1:{}", *request.connect_to_loopback_port).c_str());
      curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    }
    struct FreeList {
      curl_slist* l;
      ~FreeList() { curl_slist_free_all(l); }
    } free_connect_to{connect_to};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    for (const auto& h : request.headers) {
      for (unsigned char c : h.name + h.value)
        if (c == '\r' || c == '\n' || c == 0) return failure(http_failure::kBadAddress, "header holds a line break");
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      cleanup.h = curl_slist_append(cleanup.h, line.c_str());
    }
    cleanup.h = curl_slist_append(cleanup.h, "Expect:");
    // Unknown length: HTTP/1.1 carries it chunked (HTTP/2 drops this header and uses frames).
    if (request.body_source) cleanup.h = curl_slist_append(cleanup.h, "Transfer-Encoding: chunked");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, cleanup.h);

    const bool streamed = static_cast<bool>(request.body_source);
    const bool has_body = streamed || !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH";
    if (request.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      if (streamed) {
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_upload_bytes);
        curl_easy_setopt(curl, CURLOPT_READDATA, &t);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      } else {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      }
      if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode rc = curl_easy_perform(curl);
    if (t.too_large) {
      if (t.declared_length > 0 && request.max_body_bytes && t.declared_length > *request.max_body_bytes)
        return failure(http_failure::kTooLarge,
                       fmt::format("declared {} bytes over a cap of {}", t.declared_length, *request.max_body_bytes));
      return failure(http_failure::kTooLarge, fmt::format("body over a cap of {} bytes", *request.max_body_bytes));
    }
    if (t.source_error) return failure(http_failure::kAborted, "request body failed: " + *t.source_error);
    if (t.body_error) return failure(http_failure::kAborted, *t.body_error);
    if (t.timer_expired) return failure(http_failure::kTimedOut, *t.timer_expired);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return failure(http_failure::kAborted, "request cancelled");
    const std::string cause = errbuf[0] ? trim_crlf(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) return failure(http_failure::kTimedOut, cause);
    if (rc != CURLE_OK) return failure(http_failure::kTransport, cause);
    if (!t.head_seen) return failure(http_failure::kTransport, "no answer head");

    HttpResponse out;
    out.status = t.status;
    out.headers = std::move(t.headers);
    out.body = t.body.take();
    return out;
  }
};

}  // namespace

std::shared_ptr<HttpClient> make_linux_http_client() { return std::make_shared<CurlHttpClient>(); }

}  // namespace tessaro_lib::platform
