#include "commands/preview_cmds.h"

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "commands/file_cmds.h"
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

// A file named by a positive id is read over a pooled connection; a path needs none. Either
// way the file scope admits the file first: a row's path too, its folder may be gone since.
template <class F>
Result<json> with_target(Call& c, F&& body) {
  const auto id = file_id_of(c);
  const std::string path = c.get_string("path");
  if (id && *id > 0) {
    auto conn = database::get_connection();
    if (!conn.ok()) return support::err(preview::kReadFailed);
    auto row = preview::active_file_row(conn.value().get(), *id);
    if (!row.ok()) return support::err(preview::kReadFailed);
    VX_TRY(file_cmds::admit_path(c, row->path));
    return body(&conn.value().get(), id, path);
  }
  VX_TRY_ASSIGN(const std::string admitted, file_cmds::admit_path(c, path));
  return body(nullptr, id, admitted);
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

// The Markdown file and the picture it names are both read by the front end: both are admitted.
Result<json> resolve_markdown_preview_asset(Call& c) {
  VX_TRY_ASSIGN(const std::string markdown, file_cmds::admit_path(c, c.get_string("markdownPath")));
  auto r = preview::resolve_markdown_preview_asset(markdown, c.get_string("assetPath"));
  if (!r.ok()) return support::err(r.error());
  if (!file_cmds::admit_path(c, r.value()).ok()) return support::err(preview::kAssetBlocked);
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
