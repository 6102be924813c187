// The answer envelope of the web service: {"ok", "data", "error": {"code", "message"}} (or the
// three-element array form). Read in one pass without recursion: a skipped member may nest to any
// depth; what is read (envelope, data, error) nests at most 127 levels.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::auth {

struct ApiError {
  std::string code;
  std::optional<std::string> message;  // none only in the code-only variant
};

struct ApiResponse {
  bool ok = false;
  std::optional<std::string> data;  // the `data` value's JSON text; none for absent or null
  std::optional<ApiError> error;
};

// How `data` is read.
enum class Payload {
  Value,   // any JSON value, kept as its text; held to the depth limit
  Record,  // a record whose reader skips unknown members: nesting beyond the record's own depth
           // is cut off before the reader sees it
};

// Reads the envelope; `read_data` (when given) reads a present, non-null `data` and its failure
// fails the read. `code_only_error` reads an error object holding `code` alone.
support::Result<ApiResponse> read_api_response(std::string_view body, Payload payload,
                                               const std::function<support::Status(std::string_view)>& read_data,
                                               bool code_only_error = false);

// Status and body to the payload's text or an error text: a read failure is
// "INVALID_RESPONSE|invalid response envelope" (2xx) or "HTTP_{status}|request failed"; ok without
// data "EMPTY_RESPONSE"; ok false "{code}|{message}" or "HTTP_{status}|request failed".
support::Result<std::string> parse_api_response(int status, std::string_view body, Payload payload,
                                                const std::function<support::Status(std::string_view)>& read_data);

}  // namespace tessaro_lib::auth
