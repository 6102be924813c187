// A web service client for tests: every request is checked by the same address rule as the real
// client, recorded (a streamed body drained into `body`), then answered by the script: a queue of
// answers in order, else the handler, else a transport failure.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/http_client.h"

namespace tessaro_lib::platform::fake {

struct RecordedRequest {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& h : headers)
      if (h.name.size() == name.size() &&
          std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return h.value;
    return std::nullopt;
  }
};

// One scripted answer: a response, or a failure text of the client's codes; `head_first` makes a
// failure happen after the head (status, headers) has been reported.
// `frames`, when given, are the body as it arrives (in place of `response.body`).
struct ScriptedAnswer {
  HttpResponse response;
  std::optional<std::string> failure;
  bool head_first = false;
  std::vector<std::string> frames;
};

class FakeHttpClient final : public HttpClient {
 public:
  std::function<ScriptedAnswer(const RecordedRequest&)> handler;

  void push(ScriptedAnswer a) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(a));
  }
  void push_json(int status, std::string body) {
    ScriptedAnswer a;
    a.response.status = status;
    a.response.headers = {{"content-type", "application/json"}};
    a.response.body = std::move(body);
    push(std::move(a));
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

  support::Result<HttpResponse> send(const HttpRequest& request) override {
    auto address = check_service_address(request.url);
    if (!address) return std::move(address).take_error();
    RecordedRequest rec{request.method, request.url, request.headers, request.body};
    if (request.body_source) {
      rec.body.clear();
      char buf[4096];
      for (;;) {
        auto n = request.body_source(buf, sizeof buf);
        if (!n) return support::err(fmt::format("{}|request body failed: {}", http_failure::kAborted, n.error()));
        if (*n == 0) break;
        rec.body.append(buf, *n);
        if (request.on_upload_progress) request.on_upload_progress(rec.body.size());
      }
    }
    ScriptedAnswer answer;
    bool use_handler = false;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(rec);
      if (!queue_.empty()) {
        answer = std::move(queue_.front());
        queue_.pop_front();
      } else if (handler) {
        use_handler = true;
      } else {
        answer.failure = fmt::format("{}|no scripted answer", http_failure::kTransport);
      }
    }
    if (use_handler) answer = handler(rec);
    if (answer.failure && !answer.head_first) return support::err(*answer.failure);
    if (request.on_head) request.on_head(answer.response.status, answer.response.headers);
    // A streamed body that breaks off: what came before the failure has been handed over.
    if (answer.failure && request.on_body && !answer.response.body.empty()) (void)request.on_body(answer.response.body);
    if (answer.failure) return support::err(*answer.failure);
    {
      // Frames as scripted (the whole body when none are given), read as the real client does.
      LimitedBody limited(request.max_body_bytes);
      bool fits = true;
      if (auto stated = answer.response.header("content-length"))
        fits = limited.accepts_stated_length(std::strtoull(stated->c_str(), nullptr, 10));
      if (answer.frames.empty()) fits = fits && limited.append(answer.response.body);
      for (const auto& f : answer.frames) fits = fits && limited.append(f);
      if (!fits)
        return support::err(fmt::format("{}|body over a cap of {} bytes", http_failure::kTooLarge, *request.max_body_bytes));
      answer.response.body = limited.take();
    }
    if (request.on_body && !answer.response.body.empty()) {
      auto r = request.on_body(answer.response.body);
      if (!r) return support::err(fmt::format("{}|{}", http_failure::kAborted, r.error()));
      answer.response.body.clear();
    }
    return answer.response;
  }

 private:
  mutable std::mutex mu_;
  std::deque<ScriptedAnswer> queue_;
  std::vector<RecordedRequest> seen_;
};

}  // namespace tessaro_lib::platform::fake
