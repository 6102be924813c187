// The loopback bridge between the running instance and its clients (vornix-invoke, a second
// launch, a browser front end). The instance writes "vornix.bridge" (0600) into the runtime root:
// {"pid": ..., "port": ..., "token": ...}. Every request carries the token in the header
// X-Vornix-Token, and Host (and Origin, when present) must name the bridge itself.
//   POST /invoke/<command>   JSON arguments (or any other content type: raw bytes)
//                            200 + answer JSON, or 422 + rejection JSON
//   POST /second-launch      {"args": [...], "cwd": "..."}
//   GET  /events             server-sent events: "event: <name>\ndata: <json>\n\n"
// A request body over kMaxRequestBody is refused with 413 and the JSON string
// "REQUEST_TOO_LARGE|limit=<bytes>", one without Content-Length (chunked) with 411 and
// "REQUEST_LENGTH_REQUIRED|limit=<bytes>"; the bridge goes on serving.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::platform::bridge {

inline constexpr const char* kInfoFile = "vornix.bridge";
inline constexpr const char* kTokenHeader = "X-Vornix-Token";
inline constexpr std::size_t kMaxRequestBody = 16u << 20;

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
                            const std::string& content_type = "application/json", int timeout_seconds = 60);

// The argument text of one call as a client gives it: "-" reads all of `stdin_fd`, "@FILE" reads
// the file, anything else is the text itself. (A single command-line argument is capped at
// 128 KiB; standard input and files are not.)
support::Result<std::string> read_arguments(const std::string& spec, int stdin_fd = 0);

// Percent-encodes everything but unreserved characters (for a command name in the path).
std::string encode_path_segment(const std::string& s);

// Decides whether a request may pass: the error names the reason when it may not.
support::Status check_request(const Info& info, const std::string& host, const std::string* origin,
                              const std::string* token);

}  // namespace tessaro_lib::platform::bridge
