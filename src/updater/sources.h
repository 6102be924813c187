// The network side of the updater: the URL policy per source, redirects followed by hand (at most
// five, each target checked), the signed manifest request and the ranged download request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "support/result.h"
#include "updater/records.h"
#include "updater/release_settings.h"

namespace tessaro_lib::updater {

enum class UpdateSource { ReleaseHost = 0, OfficialMirror = 1 };
// The label of a source in log lines: "release_host", "official_mirror".
const char* source_label(UpdateSource source);

bool is_service_host_url(const ReleaseSettings& settings, UpdateSource source, std::string_view url,
                         bool allow_asset_hosts);

// One updater client: the shared HTTPS client with the redirect rule of its use.
struct UpdateClient {
  enum class Rule { Manifest, ReleaseHost, OfficialMirror };
  std::shared_ptr<platform::HttpClient> http;
  const ReleaseSettings* settings = nullptr;
  Rule rule = Rule::Manifest;
};

struct UpdateClients {
  UpdateClient manifest, release_host, official_mirror;
  const UpdateClient& download(UpdateSource source) const {
    return source == UpdateSource::ReleaseHost ? release_host : official_mirror;
  }
};
UpdateClients build_update_clients(std::shared_ptr<platform::HttpClient> http, const ReleaseSettings& settings);

// "404 Not Found"; "599 <unknown status code>".
std::string status_text(int status);

support::Result<std::string> manifest_signature_url(std::string_view manifest_url);
support::Result<std::string> official_mirror_url(const ReleaseSettings& settings, std::string_view version,
                                                 std::string_view filename);
// A download address of a manifest, trimmed, when it passes the policy without asset hosts.
std::optional<std::string> accept_download_url(const ReleaseSettings& settings, UpdateSource source,
                                               std::string_view text);

// Both documents of one manifest source within `budget`, verified, as an update description.
support::Result<UpdateInfo> request_manifest(const UpdateClient& client, const std::string& manifest_url,
                                             std::chrono::milliseconds budget = std::chrono::seconds(30));
// Every manifest source in order; the first that succeeds gives the description as JSON text.
support::Result<std::string> fetch_update_info(const UpdateClients& clients);

struct DownloadResponse {
  int status = 0;
  std::string final_url;
  std::uint64_t content_length = 0;
  std::optional<std::string> content_range;
};

// A GET from `offset` on ("Range: bytes=N-" when N > 0). `on_head` sees the answer's head and
// decides whether its body is wanted (a failure ends the request with that text); the body then
// goes chunk by chunk to `on_chunk`. Texts: "response header read idle timeout", "download
// request failed: ...", "download read idle timeout", "download stream failed: ...".
support::Result<DownloadResponse> run_download_request(
    const UpdateClient& client, const std::string& url, std::uint64_t offset,
    const std::function<support::Status(const DownloadResponse&)>& on_head,
    const std::function<support::Status(std::string_view)>& on_chunk);

}  // namespace tessaro_lib::updater
