// Scriptable shell for tests: records the events sent to the front end and answers invocations
// synchronously through `call`.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace tessaro_lib::platform::fake {

struct CallResult {
  bool ok = false;
  std::string json;  // answer or rejection
  bool answered = false;
};

class FakeShell final : public Shell {
 public:
  explicit FakeShell(ShellBuilder builder = {}, ShellContext context = {}) : Shell(std::move(builder), std::move(context)) {}

  // Invokes a command and waits up to `timeout` for its answer.
  CallResult call(std::string command, std::string json_args = "{}",
                  std::optional<std::string> window = std::nullopt,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  CallResult call_bytes(std::string command, std::string bytes);

  // Every event sent to a front end, targeted or not, as (event, payload).
  std::vector<std::pair<std::string, std::string>> delivered() const;
  struct Delivery {
    std::optional<std::string> window;  // none: sent to every front end
    std::string event;
    std::string payload;
  };
  std::vector<Delivery> deliveries() const;

  // Windows refused from now on (a desktop where no window can be shown).
  void refuse_windows(bool refuse);
  // Message dialogs: those shown so far, and the answer of the one still open (false when none is).
  bool show_message_dialog(const MessageDialog& dialog, std::function<void(DialogAnswer)> done) override;
  std::vector<MessageDialog> dialogs() const;
  bool answer_dialog(DialogAnswer answer);

 protected:
  void deliver_to_front_end(std::string_view event, std::string_view json_payload) override;
  void deliver_to_window(std::string_view label, std::string_view event, std::string_view json_payload) override;
  support::Status window_creatable(const WindowSpec& spec) override;

 private:
  CallResult wait_call(Invocation inv, std::chrono::milliseconds timeout);
  mutable std::mutex mu_;
  std::vector<Delivery> delivered_;
  bool refuse_windows_ = false;
  std::vector<MessageDialog> dialogs_;
  std::function<void(DialogAnswer)> open_dialog_;
};

}  // namespace tessaro_lib::platform::fake
