/*
 * Writes a text listing of the commands in both tables, one line each: name, sync or async,
 * whether a body is bound, and the arguments as a caller gives them. command_listing walks the
 * tables and describe builds each line, asking choice_text for a fixed set of values before it
 * falls back on type_text. The body column reflects the bindings made before the call.
 */
#include "commands/listing.h"

#include <fmt/format.h>

#include "commands/bindings.h"
#include "commands/dispatch.h"
#include "commands/table.h"

namespace tessaro_lib::commands {
namespace {

// The type as a caller writes it; empty for handles the dispatcher injects.
std::string type_text(const Param& p) {
  switch (p.kind) {
    case ArgKind::String: return "string";
    case ArgKind::Bool: return "bool";
    case ArgKind::Int64: return "i64";
    case ArgKind::Int32: return "i32";
    case ArgKind::UInt32: return "u32";
    case ArgKind::UInt64: return "u64";
    // A record argument with a null or empty type name is shown as "object".
    case ArgKind::Record: return p.record && *p.record ? p.record : "object";
    case ArgKind::ResultStage: return "\"text\"|\"ocr\"|\"search\"";
    case ArgKind::ResultOutcome: return "\"partial\"|\"failed\"";
    case ArgKind::Channel: return "channel";
    // The empty text makes describe leave the argument out of the line.
    default: return {};
  }
}

// Text arguments that take one of a few values, shown in place of "string" (any other text is
// read as the first one named, or refused, by the command's body).
struct Choice {
  const char* command;  // null: the argument of that name in every command
  const char* key;
  const char* values;
};
constexpr Choice kChoices[] = {
    {nullptr, "searchMode", R"("mixed" | "name_only" | "content_only")"},
    {nullptr, "rule", R"("first" | "oldest" | "newest" | "shortestPath")"},
    {nullptr, "typeFilter", R"("all" | "document" | "image" | "video" | "audio" | "archive")"},
    {"evaluate_scan_path", "kind", R"("directory" | "file")"},
    {"get_related_files", "mode", R"("same_dir" | "content_related")"},
};

// Only plain string arguments are looked up, so a key such as "kind" with another type keeps its
// own type text. An entry with a command applies to that command alone.
std::string choice_text(const std::string& command, const Param& p) {
  if (p.kind != ArgKind::String) return {};
  for (const Choice& c : kChoices)
    if ((!c.command || command == c.command) && std::string_view(p.key) == c.key) return c.values;
  return {};
}

const char* waits_for(const std::string& name) {
  for (const PendingCommand& p : pending_commands())
    if (name == p.name) return p.waits_for;
  return nullptr;
}

void describe(std::string& out, const std::string& name, const CommandSpec& spec) {
  std::string body = "body";
  // A command without a body is still listed, with what it waits for when pending_commands names
  // it.
  if (!is_bound(name)) {
    const char* w = waits_for(name);
    body = w ? fmt::format("no body: waits for {}", w) : "no body";
  }
  std::string args;
  for (const Param& p : spec.params) {
    std::string item;
    if (p.kind == ArgKind::RawRequest) {
      item = "<request bytes>";
    } else {
      const std::string choice = choice_text(name, p);
      const std::string type = choice.empty() ? type_text(p) : choice;
      if (type.empty()) continue;
      // An optional UInt64 argument "limit" is shown as "limit?: u64"; an array gets "[]" after
      // its type.
      item = fmt::format("{}{}: {}{}", p.key, p.optional ? "?" : "", type, p.array ? "[]" : "");
    }
    args += (args.empty() ? "" : ", ") + item;
  }
  out += fmt::format("{} {} {}{}{}\n", name, spec.mode == Mode::Sync ? "sync" : "async", body,
                     args.empty() ? "" : "  ", args);
}

}  // namespace

std::string command_listing() {
  std::string out;
  for (const CommandSpec& spec : command_table()) describe(out, spec.name, spec);
  // The prefixed name is also the one given to is_bound, so these commands show a body only if
  // bound under it.
  for (const CommandSpec& spec : numeric_pairing_table())
    describe(out, std::string("plugin:numeric-pairing|") + spec.name, spec);
  return out;
}

}  // namespace tessaro_lib::commands
