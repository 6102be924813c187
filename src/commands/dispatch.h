// Command dispatch: the invoke handler over the command table, argument decoding by key, injected
// handles, and exactly one answer per call. Subsystems bind their bodies to table names; a name
// without a body answers "COMMAND_NOT_AVAILABLE|name=<name>".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/table.h"
#include "platform/shell.h"
#include "support/result.h"

namespace tessaro_lib::support {
class Runtime;
}

namespace tessaro_lib::commands {

// Kinds of shared state registered with the shell (ShellBuilder::manage).
inline constexpr const char* kAppStateKind = "app_shared_state";
inline constexpr const char* kCoordinatorStateKind = "scan_coordinator_state";
inline constexpr const char* kCursorProviderKind = "os_cursor_provider";

// What a body sees: its arguments, already decoded and checked against the table.
class Call {
 public:
  Call(std::string name, std::map<std::string, nlohmann::json, std::less<>> args, platform::Invocation& inv);

  const std::string& name() const { return name_; }
  // The decoded value of a payload key (null for an absent optional).
  const nlohmann::json& arg(std::string_view key) const;
  std::string get_string(std::string_view key) const;
  bool get_bool(std::string_view key) const;
  std::int64_t get_int(std::string_view key) const;
  std::uint64_t get_uint(std::string_view key) const;
  bool has(std::string_view key) const;  // false for an absent optional
  // An optional argument as T; none when it is absent or null.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const auto& v = arg(key);
    if (v.is_null()) return std::nullopt;
    return v.template get<T>();
  }

  platform::Shell& app() const { return *inv_.app; }
  const std::optional<std::string>& window() const { return inv_.window; }
  std::shared_ptr<void> state(std::string_view kind) const;
  // The service of type T from the managed state, or "COMMAND_NOT_AVAILABLE|name=<command>" when
  // it is not built (the command's subsystem is not running).
  template <class T>
  support::Result<std::shared_ptr<T>> service() const {
    auto s = std::static_pointer_cast<T>(state(T::kManagedKind));
    if (!s) return not_available();
    return s;
  }
  const std::string& raw_body() const { return inv_.body; }
  bool raw_bytes() const { return inv_.body_kind == platform::Invocation::BodyKind::Bytes; }
  const std::map<std::string, std::string>& headers() const { return inv_.headers; }

  // The rejection text for a value the body's own record reader refuses.
  support::Error invalid_args(std::string_view key, std::string_view reason) const;
  support::Error not_available() const;

 private:
  std::string name_;
  std::map<std::string, nlohmann::json, std::less<>> args_;
  platform::Invocation& inv_;
};

// A body: no value is JSON null; an error is the rejection text, unchanged.
// Answers keep the key order their bodies give them (records are written in a fixed order).
using Answer = nlohmann::ordered_json;
using Body = std::function<support::Result<Answer>(Call&)>;

// An answer its body has already written as JSON text (records through their own writer): sent
// as it is instead of being read into a tree and written again. Only a body's whole answer.
Answer written_answer(const std::string& json_text);

// Binds a body; fails when the name is not in the table or its mode differs.
support::Status bind_sync(std::string_view name, Body body);
support::Status bind_async(std::string_view name, Body body);
support::Status bind_plugin(std::string_view plugin, std::string_view name, Body body);
// Whether a body is bound to `name` ("plugin:<plugin>|<name>" for a plugin command).
bool is_bound(std::string_view name);
// Drops every binding (tests).
void clear_bindings();

// The handler of application commands for the shell.
bool invoke_handler(platform::Invocation& inv);
// The handler of the "numeric-pairing" plugin's commands.
bool numeric_pairing_handler(platform::Invocation& inv);
// The program's own "numeric-pairing" plugin, for the shell builder. Building it cannot fail
// short of a broken build: a failure is a panic with "valid plugin: " and the builder's error.
platform::Plugin numeric_pairing_plugin();

// Decodes the table's parameters in order; the error is the first rejection text. Injected
// states must be managed unless `states` is Unchecked (a command that has no body yet).
enum class ManagedStates { Required, Unchecked };
support::Result<std::map<std::string, nlohmann::json, std::less<>>> decode_args(
    const CommandSpec& spec, const platform::Invocation& inv, ManagedStates states = ManagedStates::Required);

// The runtime asynchronous bodies run on; a body's detached work (snippet batches) runs there too.
support::Runtime& command_runtime();

// Bodies that belong to dispatch itself: get_version, force_quit_app.
void bind_core_commands();

}  // namespace tessaro_lib::commands
