#include "commands/dispatch.h"

#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "commands/inputs.h"
#include "commands/table.h"
#include "version.h"
#include "panic/panic.h"
#include "support/thread.h"
#include "support/log.h"
#include "support/runtime.h"

namespace tessaro_lib::commands {
using nlohmann::json;
using Args = std::map<std::string, json, std::less<>>;

namespace {

constexpr const char* kTarget = "tessaro_lib::commands";

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Body, std::less<>> bodies;  // "name" or "plugin:<plugin>|name"
};
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Async bodies may block (database, file system), so they run on the blocking pool. Never
// destroyed: an answer may still be on its way while the process exits.
constexpr std::size_t kCommandThreads = 4;
support::Runtime& runtime() {
  static support::Runtime* rt =
      new support::Runtime({.workers = 1, .blocking_threads = kCommandThreads, .name = "command"});
  return *rt;
}

// A caller that waits for its answer runs a quick async body on its own thread, up to as many at
// once as the pool has threads: handing the call to a pool thread and the answer back cost two
// wake-ups, about 70 us of a name search at 1,000,000 files.
class InlinePermit {
 public:
  InlinePermit() {
    std::size_t n = running_.load(std::memory_order_relaxed);
    while (n < kCommandThreads && !running_.compare_exchange_weak(n, n + 1, std::memory_order_acquire)) {
    }
    held_ = n < kCommandThreads;
  }
  ~InlinePermit() {
    if (held_) running_.fetch_sub(1, std::memory_order_release);
  }
  InlinePermit(const InlinePermit&) = delete;
  InlinePermit& operator=(const InlinePermit&) = delete;
  explicit operator bool() const { return held_; }

 private:
  static inline std::atomic<std::size_t> running_{0};
  bool held_ = false;
};

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string_view expected_name(ArgKind k) {
  switch (k) {
    case ArgKind::String: return "a string";
    case ArgKind::Bool: return "a boolean";
    case ArgKind::Int64: return "i64";
    case ArgKind::Int32: return "i32";
    case ArgKind::UInt32: return "u32";
    case ArgKind::UInt64: return "u64";
    case ArgKind::Record: return "a map or a sequence";
    case ArgKind::ResultStage: return "one of `text`, `ocr`, `search`";
    case ArgKind::ResultOutcome: return "one of `partial`, `failed`";
    case ArgKind::Channel: return "a channel reference `__CHANNEL__:<id>`";
    default: return "a value";
  }
}

// Checks one value against a scalar kind; the error is the reader's reason.
support::Status check_value(ArgKind k, const json& v) {
  auto mismatch = [&] { return support::err(fmt::format("invalid type: {}, expected {}", describe(v), expected_name(k))); };
  auto out_of_range = [&] { return support::err(fmt::format("invalid value: {}, expected {}", describe(v), expected_name(k))); };
  switch (k) {
    case ArgKind::String:
      if (!v.is_string()) return mismatch();
      return {};
    case ArgKind::Bool:
      if (!v.is_boolean()) return mismatch();
      return {};
    case ArgKind::Int64:
    case ArgKind::Int32:
    case ArgKind::UInt32:
    case ArgKind::UInt64: {
      if (!v.is_number_integer()) return mismatch();
      const bool neg = v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
      if (neg) {
        std::int64_t x = v.get<std::int64_t>();
        if (k == ArgKind::UInt32 || k == ArgKind::UInt64) return out_of_range();
        if (k == ArgKind::Int32 && x < std::numeric_limits<std::int32_t>::min()) return out_of_range();
        return {};
      }
      std::uint64_t x = v.get<std::uint64_t>();
      std::uint64_t max = k == ArgKind::Int64    ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                          : k == ArgKind::Int32  ? static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                          : k == ArgKind::UInt32 ? std::numeric_limits<std::uint32_t>::max()
                                                 : std::numeric_limits<std::uint64_t>::max();
      if (x > max) return out_of_range();
      return {};
    }
    case ArgKind::Record:
      // Records are read from an object (by key) or an array (by position).
      if (!v.is_object() && !v.is_array()) return mismatch();
      return {};
    case ArgKind::ResultStage:
    case ArgKind::ResultOutcome: {
      const std::vector<std::string> allowed = k == ArgKind::ResultStage ? std::vector<std::string>{"text", "ocr", "search"}
                                                                         : std::vector<std::string>{"partial", "failed"};
      std::string s;
      if (v.is_string()) s = v.get<std::string>();
      else if (v.is_object() && v.size() == 1) s = v.begin().key();
      else return mismatch();
      for (auto& a : allowed)
        if (a == s) return {};
      return support::err(fmt::format("unknown variant `{}`, expected {}", s, expected_name(k)));
    }
    case ArgKind::Channel: {
      if (!v.is_string()) return mismatch();
      const std::string& s = v.get_ref<const std::string&>();
      constexpr std::string_view kPrefix = "__CHANNEL__:";
      if (s.size() <= kPrefix.size() || s.compare(0, kPrefix.size(), kPrefix) != 0) return mismatch();
      for (size_t i = kPrefix.size(); i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return mismatch();
      return {};
    }
    default:
      return {};
  }
}

support::Error invalid(std::string_view key, std::string_view name, std::string_view reason) {
  return support::err(fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason));
}

// The answer handle is consumed by its first use.
void answer(platform::Invocation& inv, bool ok, std::string json_text) {
  if (!inv.respond) return;
  auto r = std::move(inv.respond);
  inv.respond = nullptr;
  r(ok, std::move(json_text));
}

constexpr std::uint64_t kWrittenAnswer = 0x5754;  // binary subtype of a written_answer

void shape_and_answer(platform::Invocation& inv, support::Result<Answer> result) {
  if (!result.ok()) return answer(inv, false, platform::json_quote(result.error()));
  if (const Answer& v = result.value(); v.is_binary() && v.get_binary().has_subtype() &&
                                        v.get_binary().subtype() == kWrittenAnswer) {
    const auto& bytes = v.get_binary();
    return answer(inv, true, std::string(bytes.begin(), bytes.end()));
  }
  std::string text;
  try {
    text = result.value().dump();
  } catch (const nlohmann::json::exception& e) {
    return answer(inv, false, platform::json_quote(e.what()));
  }
  answer(inv, true, std::move(text));
}

Body find_body(const std::string& key) {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  auto it = r.bodies.find(key);
  return it == r.bodies.end() ? Body() : it->second;
}

// Decode, run, answer. A body that throws is reported as a panic (the thread counts as
// supervised here, so the process lives on) and the caller still gets an answer.
void execute(const CommandSpec& spec, const std::string& binding_key, platform::Invocation& inv) {
  // A command without a body reads no service, so only its payload is checked.
  Body body = find_body(binding_key);
  auto args = decode_args(spec, inv, body ? ManagedStates::Required : ManagedStates::Unchecked);
  if (!args.ok()) return answer(inv, false, platform::json_quote(args.error()));
  if (!body) return answer(inv, false, platform::json_quote(std::string("COMMAND_NOT_AVAILABLE|name=") + spec.name));
  panic::SupervisorScope owner("command_dispatch");
  try {
    Call call(spec.name, std::move(args).value(), inv);
    shape_and_answer(inv, body(call));
  } catch (...) {
    panic::dispatch(std::current_exception());
    VX_ERROR(kTarget, "[COMMAND] Command {} failed before answering", spec.name);
    answer(inv, false, platform::json_quote(std::string("COMMAND_INTERNAL_ERROR|name=") + spec.name));
  }
}

bool route(const std::vector<CommandSpec>& table, const std::string& prefix, platform::Invocation& inv) {
  const CommandSpec* spec = find_command(table, inv.command);
  if (!spec) return false;
  const std::string key = prefix + spec->name;
  if (spec->mode == Mode::Sync) {
    execute(*spec, key, inv);
    return true;
  }
  if (inv.caller_waits && spec->quick)
    if (InlinePermit permit; permit) {
      execute(*spec, key, inv);
      return true;
    }
  auto owned = std::make_shared<platform::Invocation>(std::move(inv));
  inv.respond = nullptr;
  runtime().spawn_blocking([spec, key, owned] {
    support::thread::set_current_thread_name("command-task");
    execute(*spec, key, *owned);
  });
  return true;
}

support::Status bind(std::string key, const std::vector<CommandSpec>& table, std::string_view name, Mode mode,
                     Body body) {
  const CommandSpec* spec = find_command(table, name);
  if (!spec) return support::err(fmt::format("no command named {} in the table", name));
  if (spec->mode != mode)
    return support::err(fmt::format("command {} is {}", name, spec->mode == Mode::Sync ? "synchronous" : "asynchronous"));
  if (!body) return support::err("empty body for " + std::string(name));
  auto& r = registry();
  std::unique_lock lk(r.mu);
  r.bodies[key] = std::move(body);
  return {};
}

}  // namespace

support::Runtime& command_runtime() { return runtime(); }

Answer written_answer(const std::string& json_text) {
  return Answer::binary(std::vector<std::uint8_t>(json_text.begin(), json_text.end()), kWrittenAnswer);
}

Call::Call(std::string name, Args args, platform::Invocation& inv)
    : name_(std::move(name)), args_(std::move(args)), inv_(inv) {}

const json& Call::arg(std::string_view key) const {
  static const json null_value;
  auto it = args_.find(key);
  return it == args_.end() ? null_value : it->second;
}
bool Call::has(std::string_view key) const { return !arg(key).is_null(); }
std::string Call::get_string(std::string_view key) const { return arg(key).get<std::string>(); }
bool Call::get_bool(std::string_view key) const { return arg(key).get<bool>(); }
std::int64_t Call::get_int(std::string_view key) const { return arg(key).get<std::int64_t>(); }
std::uint64_t Call::get_uint(std::string_view key) const { return arg(key).get<std::uint64_t>(); }
std::shared_ptr<void> Call::state(std::string_view kind) const { return inv_.app ? inv_.app->managed(kind) : nullptr; }
support::Error Call::not_available() const { return support::err("COMMAND_NOT_AVAILABLE|name=" + name_); }
support::Error Call::invalid_args(std::string_view key, std::string_view reason) const {
  return invalid(key, name_, reason);
}

support::Result<Args> decode_args(const CommandSpec& spec, const platform::Invocation& inv, ManagedStates states) {
  Args out;
  std::optional<json> body;
  for (const Param& p : spec.params) {
    switch (p.kind) {
      case ArgKind::InjectApp:
      case ArgKind::RawRequest:
        continue;
      case ArgKind::InjectWindow:
        if (!inv.window) return support::err("the current web view is not a window");
        continue;
      case ArgKind::InjectAppState:
      case ArgKind::InjectCoordinator: {
        const char* kind = p.record;
        if (states == ManagedStates::Required && (!inv.app || !inv.app->managed(kind)))
          return support::err(fmt::format("state not managed for key `{}` on command `{}`", p.key, spec.name));
        continue;
      }
      default:
        break;
    }
    if (inv.body_kind == platform::Invocation::BodyKind::Bytes)
      return invalid(p.key, spec.name,
                     fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                 spec.name, p.key));
    if (!body) {
      body = json::parse(inv.body, nullptr, false);
      // A text with a lone surrogate escape (a broken paste) is not JSON the decoder takes.
      if (body->is_discarded()) return invalid(p.key, spec.name, "the arguments are not valid JSON");
      if (!body->is_object()) return invalid(p.key, spec.name, "the arguments are not a JSON object");
    }
    auto it = body->find(p.key);
    if (it == body->end() || (p.optional && it->is_null())) {
      if (!p.optional) return invalid(p.key, spec.name, fmt::format("command {} missing required key {}", spec.name, p.key));
      out[p.key] = nullptr;
      continue;
    }
    const json& v = *it;
    if (p.kind == ArgKind::Record) {
      // The record's own reader decides, with its own texts.
      if (auto st = read_record_arg(p.record, v, p.array)) {
        if (!st->ok()) return invalid(p.key, spec.name, st->error());
        out[p.key] = v;
        continue;
      }
    }
    if (p.array) {
      if (!v.is_array()) return invalid(p.key, spec.name, fmt::format("invalid type: {}, expected a sequence", describe(v)));
      for (const json& e : v)
        if (auto st = check_value(p.kind, e); !st.ok()) return invalid(p.key, spec.name, st.error());
    } else if (auto st = check_value(p.kind, v); !st.ok()) {
      return invalid(p.key, spec.name, st.error());
    }
    out[p.key] = v;
  }
  return out;
}

support::Status bind_sync(std::string_view name, Body body) {
  return bind(std::string(name), command_table(), name, Mode::Sync, std::move(body));
}
support::Status bind_async(std::string_view name, Body body) {
  return bind(std::string(name), command_table(), name, Mode::Async, std::move(body));
}
support::Status bind_plugin(std::string_view plugin, std::string_view name, Body body) {
  if (plugin != "numeric-pairing") return support::err("no plugin named " + std::string(plugin));
  const CommandSpec* spec = find_command(numeric_pairing_table(), name);
  if (!spec) return support::err(fmt::format("no command named {} in the plugin", name));
  return bind("plugin:numeric-pairing|" + std::string(name), numeric_pairing_table(), name, spec->mode,
              std::move(body));
}

bool is_bound(std::string_view name) {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  return r.bodies.find(name) != r.bodies.end();
}

void clear_bindings() {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  r.bodies.clear();
}

bool invoke_handler(platform::Invocation& inv) { return route(command_table(), "", inv); }
bool numeric_pairing_handler(platform::Invocation& inv) {
  return route(numeric_pairing_table(), "plugin:numeric-pairing|", inv);
}

platform::Plugin numeric_pairing_plugin() {
  auto built = platform::build_plugin("numeric-pairing", numeric_pairing_handler);
  if (!built.ok()) panic::raise("valid plugin: " + built.error());
  return std::move(built).value();
}

void bind_core_commands() {
  (void)bind_sync("get_version", [](Call&) -> support::Result<Answer> { return Answer(kAppVersion); });
  (void)bind_sync("force_quit_app", [](Call& c) -> support::Result<Answer> {
    VX_INFO(kTarget, "[APP] force_quit_app: exiting now");
    support::log::flush();
    // No destructor runs: the instance's files go first, so no caller finds a stale address.
    c.app().remove_instance_files();
    ::_exit(0);  // at once: no exit request, no answer
  });
}

}  // namespace tessaro_lib::commands
