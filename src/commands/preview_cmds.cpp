#include "commands/preview_cmds.h"

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "database/database.h"
#include "preview/preview.h"
#include "support/json.h"

namespace tessaro_lib::commands::preview_cmds {

namespace {

using support::Result;
using json = nlohmann::ordered_json;

std::optional<std::int64_t> file_id_of(const Call& c) {
  if (!c.has("fileId")) return std::nullopt;
  return c.get_int("fileId");
}

// A file named by a positive id is read over a pooled connection; a path needs none.
template <class F>
Result<json> with_target(Call& c, F&& body) {
  const auto id = file_id_of(c);
  const std::string path = c.get_string("path");
  if (id && *id > 0) {
    auto conn = database::get_connection();
    if (!conn.ok()) return support::err(preview::kReadFailed);
    return body(&conn.value().get(), id, path);
  }
  return body(nullptr, id, path);
}

template <class R>
Result<json> answer(Result<R> r) {
  if (!r.ok()) return support::err(r.error());
  return json::parse(support::json::write(r.value()));
}

Result<json> detect_file_preview(Call& c) {
  const bool force = c.has("forceProbe") && c.get_bool("forceProbe");
  return with_target(c, [&](support::sqlite::Connection* conn, std::optional<std::int64_t> id, const std::string& p) {
    return answer(preview::detect_file_preview(conn, id, p, force));
  });
}

Result<json> read_text_preview_smart(Call& c) {
  return with_target(c, [&](support::sqlite::Connection* conn, std::optional<std::int64_t> id, const std::string& p) {
    return answer(preview::read_text_preview_smart(conn, id, p));
  });
}

Result<json> read_archive_preview(Call& c) {
  return with_target(c, [&](support::sqlite::Connection* conn, std::optional<std::int64_t> id, const std::string& p) {
    return answer(preview::read_archive_preview(conn, id, p));
  });
}

Result<json> resolve_markdown_preview_asset(Call& c) {
  auto r = preview::resolve_markdown_preview_asset(c.get_string("markdownPath"), c.get_string("assetPath"));
  if (!r.ok()) return support::err(r.error());
  return json(r.value());
}

}  // namespace

support::Status bind_preview_commands() {
  VX_TRY(commands::bind_sync("detect_file_preview", detect_file_preview));
  VX_TRY(commands::bind_sync("read_text_preview_smart", read_text_preview_smart));
  VX_TRY(commands::bind_sync("read_archive_preview", read_archive_preview));
  VX_TRY(commands::bind_sync("resolve_markdown_preview_asset", resolve_markdown_preview_asset));
  return {};
}

}  // namespace tessaro_lib::commands::preview_cmds
