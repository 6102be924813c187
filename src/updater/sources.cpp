/*
 * Fetches and verifies the release description, and runs package downloads, with every redirect
 * checked against a per-client rule. request_manifest gets the manifest and then its signature
 * under one deadline, verifies the pair and only then fills an UpdateInfo. Both it and
 * run_download_request go through send_following, which hides redirect answers from their
 * callbacks. url_allowed holds the host policy shared by redirect targets and by addresses
 * accepted up front.
 */
#include "updater/sources.h"

#include <fmt/format.h>

#include "support/hash.h"
#include "support/text.h"
#include "updater/manifest.h"

namespace tessaro_lib::updater {

using support::err;
namespace http_failure = platform::http_failure;

const char* source_label(UpdateSource source) {
  return source == UpdateSource::ReleaseHost ? "release_host" : "official_mirror";
}

namespace {

struct Url {
  platform::ServiceAddress a;
  bool has_query = false, has_fragment = false;
};

// The query is looked for only before the first '#'. So /a?b#c has both a query and a fragment,
// while /a#b?c has a fragment only. Without a '#', find gives npos and the whole target is
// searched.
std::optional<Url> parse_url(std::string_view text) {
  auto a = platform::parse_service_address(text);
  if (!a) return std::nullopt;
  Url u{*a};
  const std::string& t = u.a.target;
  const auto hash = t.find('#');
  u.has_fragment = hash != std::string::npos;
  u.has_query = t.substr(0, hash).find('?') != std::string::npos;
  return u;
}

// https, port 443 (written or implied), no user name or password, no fragment.
bool is_plain_https(const Url& u) {
  return u.a.scheme == "https" && u.a.port.value_or(443) == 443 && !u.a.has_userinfo && !u.has_fragment;
}

// allow_asset_hosts is false for an address named up front and true for a redirect target of the
// release host. It opens the asset hosts and permits a query on the release host. The mirror
// ignores it: its host must match and a query is always refused.
bool url_allowed(const ReleaseSettings& s, UpdateSource source, const Url& u, bool allow_asset_hosts) {
  if (!is_plain_https(u)) return false;
  if (source == UpdateSource::OfficialMirror) return u.a.host == s.service_api_host && !u.has_query;
  if (u.a.host == s.release_host) return allow_asset_hosts || !u.has_query;
  if (!allow_asset_hosts) return false;
  for (const auto& h : s.release_asset_hosts)
    if (u.a.host == h) return true;
  return false;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The absolute target of a Location value: absolute https addresses and absolute paths.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  // An http address is resolved here too, but redirect_allowed then refuses it through
  // is_plain_https.
  if (location.starts_with("https://") || location.starts_with("http://")) return location;
  // A value starting with "//" names a host of its own, so it is not an absolute path and falls
  // through to nullopt, as do relative paths and an empty value.
  if (location.starts_with("/") && !location.starts_with("//")) {
    auto b = platform::parse_service_address(base);
    if (!b) return std::nullopt;
    return b->scheme + "://" + b->host + (b->port ? ":" + std::to_string(*b->port) : std::string()) + location;
  }
  return std::nullopt;
}

// The manifest rule, unlike the mirror rule, lets a redirect target carry a query as long as it
// stays on the service host. A target that does not parse is refused.
bool redirect_allowed(const UpdateClient& c, const std::string& target) {
  auto u = parse_url(target);
  if (!u) return false;
  switch (c.rule) {
    case UpdateClient::Rule::Manifest:
      return is_plain_https(*u) && u->a.host == c.settings->service_api_host;
    case UpdateClient::Rule::ReleaseHost:
      return url_allowed(*c.settings, UpdateSource::ReleaseHost, *u, true);
    case UpdateClient::Rule::OfficialMirror:
      return url_allowed(*c.settings, UpdateSource::OfficialMirror, *u, true);
  }
  return false;
}

const char* redirect_refusal(const UpdateClient& c) {
  return c.rule == UpdateClient::Rule::Manifest ? "manifest redirect left the official HTTPS origin or exceeded the limit"
                                                : "update redirect violated its source policy or exceeded the limit";
}

struct Sent {
  platform::HttpResponse response;
  std::string final_url;
  bool head_seen = false;
};

// Sends `request`, following at most five redirects by hand, each target under the client's rule.
// The caller's head and body callbacks see only the final answer. A failure carries the client's
// coded text; `head_seen` tells whether the final answer's head had arrived.
support::Result<Sent> send_following(const UpdateClient& c, platform::HttpRequest request, bool& head_seen,
                                     std::string* url_now = nullptr) {
  // The caller's callbacks are copied out first because the loop replaces both with wrappers;
  // calling them through the request would make the wrappers call themselves.
  const auto on_head = request.on_head;
  const auto on_body = request.on_body;
  if (c.settings->connect_port) request.connect_to_loopback_port = c.settings->connect_port;
  request.connect_timeout = std::chrono::seconds(8);
  // visited counts requests, not redirects. The fifth request may still be redirected, which leads
  // to a sixth; a redirect answered to the sixth is refused.
  for (int visited = 1;; ++visited) {
    bool redirect = false;
    head_seen = false;
    if (url_now) *url_now = request.url;
    request.on_head = [&](int status, const std::vector<std::pair<std::string, std::string>>& headers) {
      redirect = false;
      // A redirect status counts only together with a Location header. A 302 without one is handed
      // to the caller as the final answer.
      if (is_redirect(status))
        for (const auto& h : headers) redirect = redirect || h.first == "location";
      if (redirect) return;
      head_seen = true;
      if (on_head) on_head(status, headers);
    };
    if (on_body)
      request.on_body = [&](std::string_view chunk) -> support::Status {
        // The body of a redirect answer is swallowed with success, so the exchange finishes
        // normally and none of its bytes reach the caller's data.
        if (redirect) return {};
        return on_body(chunk);
      };
    auto r = c.http->send(request);
    // The error text is passed on unchanged, since callers test its code with http_failed_with.
    // head_seen stays false if the failure came while a redirect answer was being received.
    if (!r) return std::move(r).take_error();
    if (!redirect) return Sent{std::move(*r), request.url, true};
    auto target = resolve_location(request.url, r->header("location").value_or(""));
    if (visited > 5 || !target || !redirect_allowed(c, *target))
      return err(fmt::format("{}|{}", http_failure::kAborted, redirect_refusal(c)));
    // Only the address and the callbacks change between rounds, so a Range header set by the
    // caller goes along to each hop.
    request.url = *target;
  }
}

// The client's coded text without its code.
std::string failure_detail(const std::string& failure) {
  // Only the first bar separates the code: "code|a|b" gives "a|b". Text without a bar is returned
  // whole.
  const auto bar = failure.find('|');
  return bar == std::string::npos ? failure : failure.substr(bar + 1);
}

}  // namespace

bool is_service_host_url(const ReleaseSettings& settings, UpdateSource source, std::string_view url,
                         bool allow_asset_hosts) {
  auto u = parse_url(url);
  return u && url_allowed(settings, source, *u, allow_asset_hosts);
}

// The clients share ownership of the HTTP client but keep a plain pointer to the settings, so the
// settings object must outlive all three of them.
UpdateClients build_update_clients(std::shared_ptr<platform::HttpClient> http, const ReleaseSettings& settings) {
  return {{http, &settings, UpdateClient::Rule::Manifest},
          {http, &settings, UpdateClient::Rule::ReleaseHost},
          {http, &settings, UpdateClient::Rule::OfficialMirror}};
}

std::string status_text(int status) {
  static const std::pair<int, const char*> kPhrases[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {413, "Payload Too Large"},
      {416, "Range Not Satisfiable"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", status, phrase);
  return fmt::format("{} <unknown status code>", status);
}

support::Result<std::string> manifest_signature_url(std::string_view manifest_url) {
  std::string out;
  if (manifest_url.ends_with("release-manifest.json"))
    out = std::string(manifest_url.substr(0, manifest_url.size() - 21)) + "release-manifest.sig";
  else if (manifest_url.ends_with("/v1/releases/latest"))
    out = std::string(manifest_url) + ".sig";
  else
    return err("manifest URL must name release-manifest.json or the server latest endpoint");
  if (!platform::parse_service_address(out)) return err("manifest signature URL is invalid");
  return out;
}

support::Result<std::string> official_mirror_url(const ReleaseSettings& settings, std::string_view version,
                                                 std::string_view filename) {
  VX_TRY(check_installer_filename(settings.row, version, filename));
  const std::string base = "https://" + settings.service_api_host + "/v1/downloads/";
  if (!platform::parse_service_address(base)) return err("official mirror base URL is invalid");
  std::string url = base;
  for (unsigned char c : filename) {
    // Characters outside this set are percent-encoded byte by byte, so '+' becomes %2B. A '?' or
    // '#' in the name therefore cannot begin a query or fragment.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') url += static_cast<char>(c);
    else url += fmt::format("%{:02X}", c);
  }
  if (!is_service_host_url(settings, UpdateSource::OfficialMirror, url, false)) return err("official mirror URL is invalid");
  return url;
}

// nullopt covers both blank text and an address outside the policy. Asset hosts are refused here,
// since they are acceptable only as redirect targets.
std::optional<std::string> accept_download_url(const ReleaseSettings& settings, UpdateSource source,
                                               std::string_view text) {
  const std::string_view t = support::text::trim(text);
  if (t.empty() || !is_service_host_url(settings, source, t, false)) return std::nullopt;
  return std::string(t);
}

support::Result<UpdateInfo> request_manifest(const UpdateClient& client, const std::string& manifest_url,
                                             std::chrono::milliseconds budget) {
  // Both documents share this one deadline. With a budget of 10 seconds and 7 spent on the
  // manifest, the signature request gets the remaining 3.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const ReleaseSettings& s = *client.settings;
  // One document: status, final address and body under its cap. `what` is "manifest" or
  // "manifest signature".
  auto fetch = [&](const std::string& url, std::uint64_t cap, const std::string& what) -> support::Result<std::string> {
    platform::HttpRequest req;
    req.url = url;
    req.max_body_bytes = cap;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This check must come before the timeout is set: run_download_request uses a zero timeout to
    // mean no overall limit, so passing on a spent budget would not stop the request.
    if (left.count() <= 0) return err("update documents timed out");
    req.timeout = left;
    int status = 0;
    // The status is saved as the head arrives, because a failed send returns no response to read
    // it from.
    req.on_head = [&](int st, const auto&) { status = st; };
    bool head_seen = false;
    auto sent = send_following(client, std::move(req), head_seen);
    if (!sent) {
      const std::string& f = sent.error();
      if (platform::http_failed_with(f, http_failure::kTimedOut)) return err("update documents timed out");
      if (!head_seen) return err(what + " request failed");
      // Status is tested before the size limit, so a 404 whose page exceeds the cap is reported as
      // HTTP 404 and not as an oversized body.
      if (status < 200 || status > 299) return err(what + " returned HTTP " + status_text(status));
      if (platform::http_failed_with(f, http_failure::kTooLarge))
        return err(what + " body rejected: response exceeds the allowed byte limit");
      return err(what + " body rejected: response body read failed: " + failure_detail(f));
    }
    if (sent->response.status < 200 || sent->response.status > 299)
      return err(what + " returned HTTP " + status_text(sent->response.status));
    // redirect_allowed sees redirect targets only. This check on the final address also covers a
    // manifest_url that pointed to another host from the start and was never redirected.
    auto final_url = platform::parse_service_address(sent->final_url);
    if (!final_url || final_url->scheme != "https" || final_url->host != s.service_api_host)
      return err(what + " redirect left the allowed HTTPS hosts");
    return std::move(sent->response.body);
  };
  VX_TRY_ASSIGN(std::string body, fetch(manifest_url, 65536, "manifest"));
  // The signature address comes from the requested manifest address, not from the one a redirect
  // led to.
  VX_TRY_ASSIGN(std::string sig_url, manifest_signature_url(manifest_url));
  VX_TRY_ASSIGN(std::string signature, fetch(sig_url, 89, "manifest signature"));
  // Verification takes the body exactly as received, and nothing from it is used earlier. The
  // mirror address below is built from the verified version and file name.
  VX_TRY_ASSIGN(VerifiedRelease r, verify_release_manifest(s, body, signature));
  VX_TRY_ASSIGN(std::string mirror, official_mirror_url(s, r.version, r.installerFilename));
  UpdateInfo info;
  info.version = r.version;
  info.minimum_supported_version = r.minimumSupportedVersion;
  info.notes = r.releaseNotesUrl.empty() ? std::string() : "Release notes: " + r.releaseNotesUrl;
  // These win64 members are filled whichever platform row the settings hold;
  // accepted_state_from_update_info later takes its package hash from here.
  info.url_win64 = r.downloadUrl;
  info.hash_win64 = r.installerSha256;
  info.mirror_url_win64 = mirror;
  info.size_win64 = r.installerSize;
  // The hash covers the same bytes that were verified, not a rewritten form, so it identifies this
  // exact manifest.
  info.manifest_sha256 = support::hash::sha256_hex(body);
  info.key_id = r.keyId;
  return info;
}

// The first source that verifies ends the search and is returned as JSON text. Errors are joined
// with "; " and reported only when no source succeeds.
support::Result<std::string> fetch_update_info(const UpdateClients& clients) {
  const std::string sources[] = {"https://" + clients.manifest.settings->service_api_host + "/v1/releases/latest"};
  std::string failures;
  for (const auto& url : sources) {
    auto info = request_manifest(clients.manifest, url);
    if (info) return write_update_info(*info);
    failures += (failures.empty() ? "" : "; ") + info.error();
  }
  return err("all update manifest sources failed: " + failures);
}

// On success on_head has run exactly once, before any on_chunk call. It waits for the first body
// chunk, or for the end of the exchange when there is no body, so a failure before either means it
// is never called.
support::Result<DownloadResponse> run_download_request(
    const UpdateClient& client, const std::string& url, std::uint64_t offset,
    const std::function<support::Status(const DownloadResponse&)>& on_head,
    const std::function<support::Status(std::string_view)>& on_chunk) {
  platform::HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::milliseconds::zero();  // a slow download that keeps going runs to its end
  req.head_timeout = std::chrono::seconds(30);
  req.idle_timeout = std::chrono::seconds(30);
  // A fresh download sends no Range header; an offset of 4096 sends bytes=4096-. Whether the
  // server honoured it is for on_head to judge from the status and content_range.
  if (offset > 0) req.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
  DownloadResponse head;
  std::optional<std::string> refused;
  req.on_head = [&](int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    head.status = status;
    for (const auto& [name, value] : headers) {
      if (name == "content-length") {
        // A length that is not plain decimal, or that overflows, becomes 0 and does not fail the
        // download.
        head.content_length = parse_decimal_u64(support::text::trim(value)).value_or(0);
      } else if (name == "content-range") {
        // A value with any byte other than printable ASCII or a tab is left out of the head; the
        // download itself goes on.
        bool visible = true;
        for (unsigned char c : value) visible = visible && ((c >= 0x20 && c <= 0x7E) || c == '\t');
        if (visible) head.content_range = value;
      }
    }
  };
  bool decided = false;
  std::string url_now = url;  // the address the final head came from
  req.on_body = [&](std::string_view chunk) -> support::Status {
    if (!decided) {
      decided = true;
      // send_following updates url_now before each request, so by the first chunk it holds the
      // address that is actually answering.
      head.final_url = url_now;
      if (auto r = on_head(head); !r) {
        // The caller's own error is kept aside, since "stopped" serves only to abort the transfer.
        // It is checked before the send result below, so the caller gets its text back without a
        // download prefix.
        refused = r.error();
        return err("stopped");
      }
    }
    return on_chunk(chunk);
  };
  bool head_seen = false;
  auto sent = send_following(client, std::move(req), head_seen, &url_now);
  if (refused) return err(*refused);
  if (!sent) {
    const std::string& f = sent.error();
    // head_seen separates a server that never answered from one that stalled in mid-body.
    if (platform::http_failed_with(f, http_failure::kTimedOut))
      return err(head_seen ? "download read idle timeout" : "response header read idle timeout");
    if (!head_seen) return err("download request failed: " + failure_detail(f));
    return err("download stream failed: " + failure_detail(f));
  }
  head.final_url = sent->final_url;
  // An answer without a body never reached the body callback, so the head is presented here, and a
  // refusal by on_head still fails the call.
  if (!decided) {
    decided = true;
    VX_TRY(on_head(head));
  }
  return head;
}

}  // namespace tessaro_lib::updater
