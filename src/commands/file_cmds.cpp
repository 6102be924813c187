/*
 * Answers the page's commands on single files and local folders: stored text previews, index
 * status, snippets, folder listings, search within one file, and opening files or web addresses.
 * Handlers read their arguments from the Call, pass local paths through the file scope before
 * using them, and return an Answer or an error. Snippet loading returns at once and reports
 * through events from a background task; a shared generation counter decides which task may go on.
 * A folder listing is read from disk first, then enriched from the database, then filtered,
 * because tag filters need the database ids.
 */
#include "commands/file_cmds.h"

#include <re2/re2.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/dispatch.h"
#include "database/database.h"
#include "fts_engine/engine.h"
#include "fts_queue/fts_queue.h"
#include "ocr/store.h"
#include "panic/panic.h"
#include "pinyin/pinyin.h"
#include "platform/file_scope.h"
#include "platform/opener.h"
#include "processing_status/processing.h"
#include "ext_registry.h"
#include "scanner/indexer/documents.h"
#include "scanner/indexer/snippets.h"
#include "scanner/parsers/extract.h"
#include "scanner/query/files.h"
#include "scanner/query/highlight.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/sqlite.h"
#include "support/text.h"
#include "utils/path_utils.h"

namespace tessaro_lib::commands::file_cmds {

namespace {

constexpr const char* kTarget = "tessaro_lib::commands::file_cmds";
using support::Result;
using records::FileInfo;
namespace fs = std::filesystem;
namespace sql = support::sqlite;
namespace ps = processing_status;
namespace q = scanner::query;
namespace ix = scanner::indexer;
using Clock = std::chrono::steady_clock;

// Returns null both when no engine is registered and when it is not ready, so callers test one
// condition. The static cast relies on the state stored under kManagedKind being an
// FtsEngineHandle. The shared pointer lets lambdas that capture it keep the handle alive after the
// command returns.
std::shared_ptr<fts_engine::FtsEngineHandle> engine_of(const Call& c) {
  auto h = std::static_pointer_cast<fts_engine::FtsEngineHandle>(c.state(fts_engine::FtsEngineHandle::kManagedKind));
  return h && h->ready() ? h : nullptr;
}

// An engine that is not ready is an error, while a document that is not stored is an empty
// optional. Callers depend on that difference: the second case is a normal answer.
Result<std::optional<std::string>> stored_document(const Call& c, std::uint32_t id) {
  auto engine = engine_of(c);
  if (!engine) return support::err("FTS_INDEX_UNAVAILABLE");
  return ix::load_stored_document(*engine, id, false);
}

bool blank(std::string_view s) { return support::text::trim(s).empty(); }


// ---- preview and index status ----

Result<Answer> get_file_content(Call& c) {
  const auto id = static_cast<std::uint32_t>(c.get_uint("fileId"));
  VX_TRY_ASSIGN(auto stored, stored_document(c, id));
  if (!stored) return Answer(nullptr);
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  // Stored text goes through visible_text before the preview is cut, so the size limit and the
  // blank test apply to what that step returns. Blank text gives null, just like a missing
  // document.
  VX_TRY_ASSIGN(auto visible, ocr::store::visible_text(*conn, id, std::move(*stored)));
  auto text = preview_text(std::move(visible));
  return text ? Answer(std::move(*text)) : Answer(nullptr);
}

Result<Answer> get_file_fts_status(Call& c) {
  const auto id = static_cast<std::int64_t>(c.get_uint("fileId"));
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  // A recorded text outcome outranks the queue: "complete" is reported as "done" even if a queue
  // task says otherwise. The queue is asked only when the outcome is neither failed nor complete.
  VX_TRY_ASSIGN(auto outcome, ps::load_outcome(*conn, id, ps::ResultStage::Text));
  if (outcome == "failed") return Answer("failed");
  if (outcome == "complete") return Answer("done");
  VX_TRY_ASSIGN(auto task, fts_queue::task_status_detail(*conn, id));
  return Answer(task.status);
}

Result<Answer> get_file_fts_status_detail(Call& c) {
  const auto id = static_cast<std::uint32_t>(c.get_uint("fileId"));
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(auto task, fts_queue::task_status_detail(*conn, id));
  VX_TRY_ASSIGN(auto outcome, ps::load_outcome(*conn, id, ps::ResultStage::Text));
  // The recorded outcome is tested before the task status, so a task still marked "processing" is
  // shown as "running" only while no final outcome exists. Other task states fall back to
  // "pending".
  std::string processing = outcome == "failed"     ? "failed"
                           : outcome == "complete" ? "completed"
                           : task.status == "processing" ? "running"
                                                         : "pending";
  std::string status = task.status;
  std::optional<std::string> failure = task.failure_code;
  std::string content_state = task.state;
  bool can_retry = task.failed;
  // The final outcome overrides what the queue said. For example, a failed task with outcome
  // "complete" gives status "done", no failure code, state "current" and no retry. With outcome
  // "failed", the failure code and content state still come from the task.
  if (outcome == "complete") {
    status = "done";
    failure.reset();
    content_state = "current";
    can_retry = false;
  } else if (outcome == "failed") {
    status = "failed";
    can_retry = true;
  }
  // These start at the lowest state and rise only on evidence: a stored document whose visible
  // text is not blank makes the text "available", and only then can the file also become
  // "indexed".
  std::string searchable = "empty", indexed = "not_indexed";
  VX_TRY_ASSIGN(auto stored, stored_document(c, id));
  if (stored) {
    VX_TRY_ASSIGN(auto visible, ocr::store::visible_text(*conn, id, std::move(*stored)));
    if (!blank(visible)) {
      searchable = "available";
      VX_TRY_ASSIGN(bool complete, ps::query_file_outcomes(*conn, id));
      if (complete) indexed = "indexed";
    }
  }
  Answer out = Answer::object();
  out["status"] = status;
  out["failureCode"] = failure ? Answer(*failure) : Answer(nullptr);
  out["contentState"] = content_state;
  out["canRetry"] = can_retry;
  out["updatedAt"] = task.updated_at;
  out["processingState"] = processing;
  out["searchableTextState"] = searchable;
  out["indexState"] = indexed;
  return out;
}

// ---- snippets ----

// Retires every older snippet task: a task runs its next batch only while this still equals the
// value it took when it started.
std::atomic<std::uint64_t> g_snippet_generation{0};

// Everything a background run needs, so it does not touch the Call after the command has returned.
// The app pointer is borrowed and must outlive the task. The request id is echoed in events for
// the page, while the generation is used for cancelling.
struct SnippetTask {
  platform::Shell* app = nullptr;
  std::string term;
  std::vector<std::int64_t> file_ids;
  std::size_t batch_size = 50;
  std::uint64_t generation = 0;
  std::uint64_t request_id = 0;
  q::SnippetGenerator generate;
};

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Loads and emits batches one after another on the thread that runs it. Failures to load or emit
// are handled per batch, so one bad batch does not stop those after it.
void run_snippet_task(SnippetTask task) {
  const auto start = Clock::now();
  std::vector<std::vector<std::int64_t>> batches;
  // With 120 files and a batch size of 50 this gives batches of 50, 50 and 20. The batch size must
  // not be zero, or the loop would not advance; load_snippets ensures that.
  for (std::size_t i = 0; i < task.file_ids.size(); i += task.batch_size)
    batches.emplace_back(task.file_ids.begin() + static_cast<std::ptrdiff_t>(i),
                         task.file_ids.begin() + static_cast<std::ptrdiff_t>(std::min(i + task.batch_size, task.file_ids.size())));
  const std::size_t total = batches.size();
  std::size_t sent = 0, snippets_sent = 0, hits = 0;
  bool cancelled = false;
  for (std::size_t i = 0; i < total; ++i) {
    // The check sits between batches, so a batch already being loaded when a newer request arrives
    // is still finished and emitted. The page can tell it apart by its request id.
    if (g_snippet_generation.load() != task.generation) {
      cancelled = true;
      VX_INFO(kTarget, "[APP] load_snippets task {} cancelled after {}/{} batches", task.generation, sent, total);
      break;
    }
    const auto batch_start = Clock::now();
    q::SnippetBatch batch;
    try {
      batch = q::load_snippets_batch(batches[i], task.term, batches[i].size(), task.generate);
    } catch (...) {
      // A failed batch is sent empty; the task goes on.
      panic::dispatch(std::current_exception());
      batch = {};
    }
    const auto load_ms = ms_since(batch_start);
    VX_DEBUG(kTarget, "[APP] 准备发送 snippet-batch 事件: batch={}/{}, snippets={}", i + 1, total, batch.snippets.size());
    Answer snippets = Answer::object();
    for (const auto& [id, text] : batch.snippets) snippets[std::to_string(id)] = text;
    Answer event = Answer::object();
    event["requestId"] = task.request_id;
    event["batch"] = i + 1;
    event["totalBatches"] = total;
    event["snippets"] = std::move(snippets);
    event["hitCount"] = batch.hit;
    event["loadMs"] = load_ms;
    auto emitted = task.app->emit("snippet-batch", event.dump());
    if (emitted.ok()) {
      // The totals grow only after a successful emit, so the closing log line counts what was
      // sent, not what was loaded.
      ++sent;
      snippets_sent += batch.snippets.size();
      hits += batch.hit;
      VX_DEBUG(kTarget, "[APP] snippet-batch {}/{}: {} snippets in {}ms", i + 1, total, batch.snippets.size(), load_ms);
    } else {
      VX_ERROR(kTarget, "[APP] Failed to emit snippet-batch event: {}", emitted.error());
    }
  }
  // The closing event is sent after a cancelled run as well, and also when there were no files. It
  // carries just the request id, so a listener cannot read from it whether every batch arrived.
  Answer complete = Answer::object();
  complete["requestId"] = task.request_id;
  (void)task.app->emit("snippet-complete", complete.dump());
  VX_INFO(kTarget,
          "[APP] load_snippets task {} complete: files={}, batches={}/{}, snippets={}, hits={}, cancelled={}, elapsed={}ms",
          task.generation, task.file_ids.size(), sent, total, snippets_sent, hits, cancelled, ms_since(start));
}

Result<Answer> load_snippets(Call& c) {
  SnippetTask task;
  task.app = &c.app();
  task.file_ids = c.arg("fileIds").get<std::vector<std::int64_t>>();
  task.term = c.get_string("term");
  const std::uint64_t size = c.has("batchSize") ? c.get_uint("batchSize") : 0;
  // A missing batch size and an explicit 0 both become 50, which keeps the batching loop in
  // run_snippet_task moving.
  task.batch_size = size == 0 ? 50 : static_cast<std::size_t>(size);
  task.request_id = c.get_uint("requestId");
  auto engine = engine_of(c);
  // The searcher is fetched when the generator asks for it, not when the command starts. Without
  // an engine the generator receives null.
  task.generate = ix::snippet_generator([engine]() -> std::shared_ptr<const lumbra::index::Searcher> {
    return engine ? engine->searcher() : nullptr;
  });
  // fetch_add returns the old value, so adding 1 gives the value now stored: from 4 the counter
  // becomes 5 and this task holds 5. Raising it makes older tasks stop at their next check. It
  // happens after the arguments are read, so a call that throws on them leaves a running task
  // alone.
  task.generation = g_snippet_generation.fetch_add(1) + 1;
  VX_INFO(kTarget, "[APP] load_snippets task {} started: request_id={}, files={}, batch_size={}", task.generation,
          task.request_id, task.file_ids.size(), task.batch_size);
  // The lambda is mutable because the task is moved out of it; a const capture would be copied
  // instead. The command answers null right away and results arrive as events.
  command_runtime().spawn_blocking([task = std::move(task)]() mutable {
    panic::SupervisorScope owner("snippet_task");
    run_snippet_task(std::move(task));
  });
  return Answer(nullptr);
}

// Raising the counter without starting a task leaves no running task with a matching generation. A
// task notices at its next batch boundary, so the command does not wait for it to stop.
Result<Answer> cancel_load_snippets(Call&) {
  g_snippet_generation.fetch_add(1);
  return Answer(nullptr);
}

// ---- local folder listing ----

constexpr std::size_t kInChunk = 900;

// Builds the inside of an IN list: 3 gives "?,?,?". Zero gives an empty string, a case
// for_each_chunk does not reach because its loop needs at least one value.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Runs `sql_head` + "(?,...)" over `values` in chunks; a failing chunk adds nothing.
template <class Row>
void for_each_chunk(sql::Connection& conn, const std::string& sql_head, const sql::Params& values, Row&& on_row) {
  // SQLite limits the bound parameters of one statement, so 2000 values run as 900, 900 and 200.
  // Rows arrive chunk by chunk, so callers must not expect one order across the whole result;
  // those here collect into maps.
  for (std::size_t at = 0; at < values.size(); at += kInChunk) {
    const std::size_t n = std::min(kInChunk, values.size() - at);
    auto st = conn.prepare(sql_head + placeholders(n) + ")");
    if (!st.ok()) continue;
    sql::Params chunk(values.begin() + static_cast<std::ptrdiff_t>(at),
                      values.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (!st->bind_all(chunk).ok()) continue;
    for (;;) {
      auto more = st->step();
      if (!more.ok() || !*more) break;
      on_row(*st);
    }
  }
}

// Returns the part after the last dot, without the dot and in its original case: "a.tar.gz" gives
// "gz". A leading dot alone marks a hidden name, so ".profile" has no extension, and "name." also
// gives an empty string.
std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

struct Known {
  std::int64_t id = 0;
  std::optional<std::string> summary;
  std::vector<std::string> keywords;
  std::int64_t created_at = 0;
};

// Replaces placeholder ids with database ids and adds summary, keywords, creation time and snippet
// for files with an active row. Folders and unknown files stay as the disk listing made them.
// Without a connection the plain listing still stands.
void enrich(std::vector<FileInfo>& items, const StoredTextReader& stored_text) {
  auto conn = database::get_connection();
  if (!conn.ok()) return;
  sql::Params paths;
  for (const auto& f : items)
    if (!f.is_dir) paths.emplace_back(f.path);
  if (paths.empty()) return;
  std::unordered_map<std::string, Known> rows;
  // Linux paths are case-sensitive: a row matches its exact path.
  for_each_chunk(**conn, "SELECT id, path, summary, keywords, created_at FROM files WHERE status = 'active' AND path IN (",
                 paths, [&](sql::Statement& st) {
                   auto id = st.get_i64(0);
                   auto path = st.get_text(1);
                   // A row without a readable id or path cannot be matched and is skipped. The
                   // remaining columns are optional: one that cannot be read just keeps its
                   // default.
                   if (!id.ok() || !path.ok()) return;
                   Known k;
                   k.id = *id;
                   if (auto s = st.get_opt_text(2); s.ok()) k.summary = *s;
                   if (auto kw = st.get_opt_text(3); kw.ok()) k.keywords = q::parse_keywords(*kw);
                   if (auto cr = st.get_i64(4); cr.ok()) k.created_at = *cr;
                   rows[*path] = std::move(k);
                 });
  for (auto& f : items) {
    if (f.is_dir) continue;
    auto it = rows.find(f.path);
    if (it == rows.end()) continue;
    f.id = it->second.id;
    f.summary = it->second.summary;
    f.keywords = it->second.keywords;
    // Zero means no creation time was stored, so the time read from disk is kept.
    if (it->second.created_at != 0) f.created_at = it->second.created_at;
    // The reader takes a 32-bit id, so an id outside that range is skipped before the cast, which
    // would otherwise wrap to a different document.
    if (!stored_text || f.id < 0 || f.id > std::numeric_limits<std::uint32_t>::max()) continue;
    auto text = stored_text(static_cast<std::uint32_t>(f.id));
    if (!text) continue;
    std::string flat;
    std::size_t chars = 0;
    // The limit counts characters, not bytes: next_char moves i past one whole character and the
    // bytes from the old to the new position are copied, so no multi-byte character is split. Line
    // breaks become spaces to keep the snippet on one line.
    for (std::size_t i = 0; i < text->size() && chars < ix::kSnippetChars; ++chars) {
      const std::size_t from = i;
      const char32_t ch = support::text::next_char(*text, i);
      if (ch == U'\r' || ch == U'\n') flat += ' ';
      else flat.append(*text, from, i - from);
    }
    if (!flat.empty()) f.snippet = std::move(flat);
  }
}

// Blank entries match nothing. The others are trimmed and compared by is_within_root, so a folder
// such as /a/b is not taken to contain /a/bc.
bool in_any(const std::string& path, const std::vector<std::string>& dirs) {
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) {
    return !blank(d) && utils::path_utils::is_within_root(path, support::text::trim(d));
  });
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void apply_filters(std::vector<FileInfo>& items, const LocalListingRequest& req) {
  // An empty list counts the same as an absent one: no filter. Without this, an empty tag or
  // folder list from the page would be treated as a condition.
  auto given = [](const auto& v) { return v && !v->empty(); };
  if (!given(req.tag_ids) && !given(req.exclude_tag_ids) && !given(req.dir_paths) && !given(req.exclude_dir_paths))
    return;
  auto conn = database::get_connection();
  if (!conn.ok()) return;
  auto drop = [&](auto pred) { items.erase(std::remove_if(items.begin(), items.end(), pred), items.end()); };
  // Equal to or below a directory, on whole path components.
  if (given(req.dir_paths)) drop([&](const FileInfo& f) { return !in_any(f.path, *req.dir_paths); });
  if (given(req.exclude_dir_paths)) drop([&](const FileInfo& f) { return in_any(f.path, *req.exclude_dir_paths); });
  if ((!given(req.tag_ids) && !given(req.exclude_tag_ids)) || items.empty()) return;

  using Groups = std::vector<std::pair<q::TagGroupKey, std::vector<std::int64_t>>>;
  // Turns the chosen tag ids into groups and widens each group with expand_tag_ids. If widening
  // returns nothing, the original ids are kept, since an empty group could not be satisfied by any
  // file.
  auto groups_of = [&](const std::optional<std::vector<std::int64_t>>& ids) {
    Groups out;
    if (!given(ids)) return out;
    for (auto& [key, group] : q::resolve_tag_filters(**conn, *ids)) {
      auto widened = q::expand_tag_ids(**conn, group);
      out.emplace_back(key, widened.empty() ? group : widened);
    }
    return out;
  };
  const Groups include = groups_of(req.tag_ids), exclude = groups_of(req.exclude_tag_ids);
  std::set<std::int64_t> all_tags;
  for (const auto* gs : {&include, &exclude})
    for (const auto& [key, ids] : *gs) all_tags.insert(ids.begin(), ids.end());
  // Maps a tag id to its own name and its parent's name. Time filters are recognised by name, and
  // the LEFT JOIN with IFNULL keeps tags without a parent, whose parent name is then empty.
  std::unordered_map<std::int64_t, std::pair<std::string, std::string>> names;
  if (!all_tags.empty())
    for_each_chunk(**conn,
                   "SELECT t1.id, t1.name, IFNULL(t2.name, '') FROM tags t1 LEFT JOIN tags t2 ON t1.parent_id = t2.id "
                   "WHERE t1.id IN (",
                   sql::Params(all_tags.begin(), all_tags.end()), [&](sql::Statement& st) {
                     auto row = sql::read_columns<std::int64_t, std::string, std::string>(st);
                     if (row.ok()) names[std::get<0>(*row)] = {std::get<1>(*row), std::get<2>(*row)};
                   });
  // Entries not found in the database still have negative placeholder ids and are left out here,
  // so they have no tags to look up.
  sql::Params file_ids;
  for (const auto& f : items)
    if (f.id >= 0) file_ids.emplace_back(f.id);
  std::unordered_map<std::int64_t, std::unordered_set<std::int64_t>> tags_of;
  for_each_chunk(**conn, "SELECT file_id, tag_id FROM file_tags WHERE file_id IN (", file_ids, [&](sql::Statement& st) {
    auto row = sql::read_columns<std::int64_t, std::int64_t>(st);
    if (row.ok()) tags_of[std::get<0>(*row)].insert(std::get<1>(*row));
  });
  // A group is met by a single matching id (OR), and the final drop combines groups: every include
  // group must be met, and no exclude group may be. With groups {1,2} and {5} included, a file
  // tagged 2 and 5 stays, while one tagged only 2 goes.
  const auto satisfied = [&](const FileInfo& f, const Groups::value_type& g) {
    // Time groups are worked out from the file's own times instead of file_tags, so they also work
    // for entries that are not in the database.
    if (g.first.second.rfind("time_filter", 0) == 0) {
      for (auto id : g.second) {
        auto n = names.find(id);
        if (n == names.end()) continue;
        const auto& [own, parent] = n->second;
        std::int64_t t = 0;
        if (own == "修改时间" || parent == "修改时间") t = f.modified_at;
        else if (own == "创建时间" || parent == "创建时间") t = f.created_at;
        else continue;
        auto window = time_window_seconds(own);
        // A time of 0 means unknown and does not match. For "近3天" at now = 1000000000, the file
        // passes from 999740800 onward, since the window is 259200 seconds.
        if (window && t != 0 && t >= now_seconds() - *window) return true;
      }
      return false;
    }
    // Entries with placeholder ids meet no ordinary tag group. They therefore fail an include
    // group of that kind and pass an exclude group.
    auto it = f.id >= 0 ? tags_of.find(f.id) : tags_of.end();
    if (it == tags_of.end()) return false;
    return std::any_of(g.second.begin(), g.second.end(), [&](std::int64_t id) { return it->second.count(id) > 0; });
  };
  drop([&](const FileInfo& f) {
    for (const auto& g : include)
      if (!satisfied(f, g)) return true;
    for (const auto& g : exclude)
      if (satisfied(f, g)) return true;
    return false;
  });
}

Result<Answer> get_local_directory_contents(Call& c) {
  LocalListingRequest req;
  // The listing works on the path that the scope returns, not on the raw argument, so nothing is
  // read from disk before admission.
  VX_TRY_ASSIGN(req.path, admit_path(c, c.get_string("path")));
  req.show_hidden = c.get_bool("showHidden");
  req.tag_ids = c.opt<std::vector<std::int64_t>>("tagIds");
  req.exclude_tag_ids = c.opt<std::vector<std::int64_t>>("excludeTagIds");
  req.dir_paths = c.opt<std::vector<std::string>>("dirPaths");
  req.exclude_dir_paths = c.opt<std::vector<std::string>>("excludeDirPaths");
  auto engine = engine_of(c);
  // The reader is a callback, which keeps the listing code independent of the engine. With no
  // engine it returns nothing and the files simply get no snippet.
  VX_TRY_ASSIGN(auto items, list_local_directory(req, [engine](std::uint32_t id) -> std::optional<std::string> {
                  if (!engine) return std::nullopt;
                  return ix::read_stored_content(*engine, id);
                }));
  Answer out = Answer::array();
  for (const auto& f : items) out.push_back(Answer::parse(q::file_info_json(f)));
  return out;
}

// ---- search inside one file ----

Result<Answer> search_file_exact(Call& c) {
  VX_TRY_ASSIGN(const std::string path, admit_path(c, c.get_string("path")));
  const std::string query = c.get_string("query");
  if (query.empty()) return Answer::array();
  std::error_code ec;
  std::uint64_t size = fs::file_size(path, ec);
  // A size that cannot be read counts as 0, so the limit check passes and the extraction step
  // decides the result.
  if (ec) size = 0;
  if (size > kExactMaxFileBytes) return support::err("File too large for exact text search (> 50MB)");
  auto text = scanner::parsers::extract_text_legacy(path, size);
  if (!text) return support::err("Failed to extract text content from file");
  VX_TRY_ASSIGN(auto matches, find_text_lines(*text, query, c.get_bool("isRegex"), c.get_bool("caseInsensitive")));
  Answer out = Answer::array();
  for (const auto& m : matches) {
    Answer r = Answer::object();
    r["line_number"] = m.line_number;
    r["content"] = m.content;
    r["match_start"] = m.match_start;
    r["match_end"] = m.match_end;
    out.push_back(std::move(r));
  }
  return out;
}

// ---- opening ----

Result<Answer> open_external_url(Call& c) {
  VX_TRY_ASSIGN(auto url, validate_external_url(c.get_string("url")));
  VX_TRY_ASSIGN(auto opener, c.service<platform::Opener>());
  VX_TRY(opener->open(url));
  return Answer(nullptr);
}

// The path as written goes to the desktop (a link shows as the link), once the scope admits it.
Result<Answer> open_file_native(Call& c) {
  VX_TRY_ASSIGN(auto opener, c.service<platform::Opener>());
  const std::string path = plain_path_text(c.get_string("path"));
  // Here admission is only a gate and its returned path is dropped. The check runs on the same
  // plain text that is then opened, so the prefix must be removed before it, not after.
  VX_TRY(admit_path(c, path));
  VX_TRY(opener->open(path));
  return Answer(nullptr);
}

Result<Answer> show_in_folder(Call& c) {
  VX_TRY_ASSIGN(auto opener, c.service<platform::Opener>());
  const std::string path = plain_path_text(c.get_string("path"));
  VX_TRY(admit_path(c, path));
  VX_TRY(opener->reveal(path));
  return Answer(nullptr);
}

// ---- URL parsing (the WHATWG steps the two special schemes take) ----

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Works on bytes, so a two-byte "é" becomes %C3%A9. Control bytes, space, DEL and non-ASCII bytes
// are encoded, plus those in `extra`. No caller lists '%', so escapes already present pass through
// and are not encoded twice.
void percent_encode_into(std::string& out, std::string_view part, std::string_view extra) {
  for (unsigned char ch : part) {
    if (ch < 0x21 || ch > 0x7E || extra.find(static_cast<char>(ch)) != std::string_view::npos)
      out += fmt::format("%{:02X}", ch);
    else
      out += static_cast<char>(ch);
  }
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Decodes %XX and leaves incomplete or invalid escapes as they are: "%41" gives "A", while "%4"
// and "%zz" stay. The result may hold arbitrary bytes, so the caller checks UTF-8 afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Maps a host name to its lower-case ASCII form, with non-ASCII labels in Punycode. The ICU object
// is opened once and shared by later calls; if opening failed, the null is kept and every later
// host is refused too.
std::optional<std::string> domain_to_ascii(const std::string& host) {
  UErrorCode status = U_ZERO_ERROR;
  static const UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                             &status);
  if (!idna) return std::nullopt;
  // ICU functions return at once when they are handed a failure status, so it is reset before the
  // next call.
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // Punycode can be longer than the input, hence the spare room. If it still did not fit, ICU
  // would report an overflow as a failure status and the host would be refused, not truncated.
  std::string out(host.size() * 4 + 64, '\0');
  const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  // Hyphen placement and DNS lengths are not checked by browsers.
  const uint32_t tolerated = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                             UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // ICU reports name problems in info.errors, apart from the status, so both are tested. Masking
  // out the tolerated bits leaves the errors that reject a host.
  if (U_FAILURE(status) || (info.errors & ~tolerated) != 0 || n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    // The shortest bracketed address is "[::]", four characters. The brackets stay in the returned
    // host because the rebuilt URL needs them to separate the address from a port.
    if (raw.back() != ']' || raw.size() < 4) return std::nullopt;
    for (char ch : raw.substr(1, raw.size() - 2))
      if (hex_value(ch) < 0 && ch != ':' && ch != '.') return std::nullopt;
    return support::text::ascii_lower(raw);
  }
  // Escapes are decoded before the name is mapped, so "ex%61mple.com" becomes "example.com".
  // Decoding can also bring in delimiters: "a%2Fb" turns into "a/b", which the character check
  // after the mapping refuses.
  const std::string decoded = percent_decode(raw);
  if (!support::text::is_valid_utf8(decoded)) return std::nullopt;
  auto ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char ch : *ascii)
    if (ch <= 0x20 || ch == 0x7F || std::strchr("#%/:<>?@[\\]^|", ch)) return std::nullopt;
  return ascii;
}

// Resolves dot segments and encodes the rest, with the list of segments acting as a stack.
// "/a/../b" gives "/b", and an empty path gives "/". A ".." at the root has nothing to remove and
// is ignored.
std::string normalise_path(std::string_view raw) {
  std::vector<std::string> segments;
  std::size_t at = 0;
  // `raw` starts with '/' (or is empty).
  if (!raw.empty()) at = 1;
  while (true) {
    const std::size_t slash = raw.find('/', at);
    const std::string_view seg = raw.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    const std::string lower = support::text::ascii_lower(seg);
    const bool last = slash == std::string_view::npos;
    // Escaped dots count as dots, in either letter case. When the dot segment comes last, an empty
    // segment is added to keep the trailing slash: "/a/b/.." gives "/a/".
    if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (lower == "." || lower == "%2e") {
      if (last) segments.emplace_back();
    } else {
      std::string enc;
      percent_encode_into(enc, seg, "\"#<>?`{}");
      segments.push_back(std::move(enc));
    }
    if (last) break;
    at = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

Result<std::string> validate_external_url(std::string_view url) {
  std::string_view s = url;
  while (!s.empty() && is_c0_or_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_c0_or_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty() || !support::text::is_valid_utf8(s)) return support::err("INVALID_EXTERNAL_URL");
  // Browsers drop tabs and line breaks inside an address; handing one on is never intended.
  for (std::size_t i = 0; i < s.size();) {
    const char32_t ch = support::text::next_char(s, i);
    if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) return support::err("INVALID_EXTERNAL_URL");
  }
  const std::size_t colon = s.find(':');
  auto scheme_char = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '+' ||
           ch == '-' || ch == '.';
  };
  const bool alpha_first = !s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
  if (colon == std::string_view::npos || colon == 0 || !alpha_first ||
      !std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char))
    return support::err("INVALID_EXTERNAL_URL");
  const std::string scheme = support::text::ascii_lower(s.substr(0, colon));
  if (scheme != "http" && scheme != "https") return support::err("UNSUPPORTED_EXTERNAL_URL_SCHEME");

  std::string rest(s.substr(colon + 1));
  std::string fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment is cut off before the query, because a '?' after '#' belongs to the fragment.
  // Both flags record that the mark was present, so "?" or "#" with nothing behind it is kept in
  // the output.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash + 1);
    rest.resize(hash);
    has_fragment = true;
  }
  if (auto qm = rest.find('?'); qm != std::string::npos) {
    query = rest.substr(qm + 1);
    rest.resize(qm);
    has_query = true;
  }
  // For http and https a backslash separates like a slash. The query and fragment are already
  // split off, so backslashes in them stay unchanged.
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::size_t at = rest.find_first_not_of('/');
  if (at == std::string::npos) return support::err("INVALID_EXTERNAL_URL");
  const std::size_t path_at = rest.find('/', at);
  std::string_view authority = std::string_view(rest).substr(at, path_at == std::string::npos ? std::string::npos : path_at - at);
  const std::string_view path = path_at == std::string::npos ? std::string_view() : std::string_view(rest).substr(path_at);

  std::string userinfo;
  // The last '@' ends the user part, so the host is what follows it. In "a@b@host" the host is
  // "host" and the earlier '@' is written as %40.
  if (auto amp = authority.rfind('@'); amp != std::string_view::npos) {
    percent_encode_into(userinfo, authority.substr(0, amp), "\"#<>?`{}/:;=@[\\]^|");
    // The ':' between user and password stays a separator.
    const auto sep = authority.substr(0, amp).find(':');
    if (sep != std::string_view::npos) {
      userinfo.clear();
      percent_encode_into(userinfo, authority.substr(0, sep), "\"#<>?`{}/:;=@[\\]^|");
      userinfo += ':';
      percent_encode_into(userinfo, authority.substr(sep + 1, amp - sep - 1), "\"#<>?`{}/:;=@[\\]^|");
    }
    authority.remove_prefix(amp + 1);
  }
  std::string_view host_text = authority, port_text;
  const std::size_t bracket = authority.rfind(']');
  // Colons inside a bracketed address are not port marks, so the search starts at ']'.
  // "[::1]:8080" splits into "[::1]" and "8080".
  const std::size_t port_colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
  bool has_port = false;
  if (port_colon != std::string_view::npos) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
    has_port = true;
  }
  auto host = parse_host(host_text);
  if (!host) return support::err("INVALID_EXTERNAL_URL");
  std::string port;
  if (has_port && !port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return support::err("INVALID_EXTERNAL_URL");
    std::uint64_t value = 0;
    // The range is tested after each digit, so a very long run of digits is refused before the
    // value can overflow. Leading zeros vanish in the conversion back to text: "08080" becomes
    // "8080".
    for (char ch : port_text) {
      value = value * 10 + static_cast<std::uint64_t>(ch - '0');
      if (value > 65535) return support::err("INVALID_EXTERNAL_URL");
    }
    if (!((scheme == "http" && value == 80) || (scheme == "https" && value == 443))) port = std::to_string(value);
  }
  std::string out = scheme + "://";
  if (!userinfo.empty() && userinfo != ":") out += userinfo + "@";
  out += *host;
  if (!port.empty()) out += ":" + port;
  out += normalise_path(path);
  if (has_query) {
    out += '?';
    percent_encode_into(out, query, "\"#<>'");
  }
  if (has_fragment) {
    out += '#';
    percent_encode_into(out, fragment, "\"<>`");
  }
  return out;
}

// Single entry to the file scope for the commands above. A missing scope service is an error, so a
// path is not let through when the scope is unavailable.
Result<std::string> admit_path(const Call& c, std::string_view path) {
  VX_TRY_ASSIGN(auto scope, c.service<platform::FileScope>());
  return scope->admit(path);
}

// Removes the Windows long-path prefix: "\\?\C:\x" becomes "C:\x" and "\\?\UNC\srv\share" becomes
// "\\srv\share". The UNC form is tested first because it also begins with the shorter prefix.
std::string plain_path_text(std::string_view path) {
  if (path.size() >= 8 && path.substr(0, 8) == "\\\\?\\UNC\\") return "\\\\" + std::string(path.substr(8));
  if (path.size() >= 4 && path.substr(0, 4) == "\\\\?\\") return std::string(path.substr(4));
  return std::string(path);
}

std::optional<std::string> preview_text(std::string text) {
  if (blank(text)) return std::nullopt;
  if (text.size() > kPreviewBytes) {
    // The cut moves back to a character boundary so the preview stays valid UTF-8. The marker is
    // added after the cut, so the result can be longer than kPreviewBytes.
    text.resize(support::text::floor_char_boundary(text, kPreviewBytes));
    text += kPreviewTooLongMarker;
  }
  return text;
}

// Reports the first match on each matching line, until kExactMaxRecords is reached. Line numbers
// start at 1 and count lines without a match too. Match positions are byte offsets within the
// line.
Result<std::vector<ExactTextMatch>> find_text_lines(std::string_view text, std::string_view query, bool is_regex,
                                                    bool case_insensitive) {
  std::vector<ExactTextMatch> out;
  if (query.empty()) return out;
  std::unique_ptr<re2::RE2> re;
  // A plain case-sensitive query uses an ordinary substring search. A plain query that ignores
  // case goes through RE2 with its special characters quoted, so "a.b" does not match "axb". A bad
  // pattern is returned as an error before any line is read.
  if (is_regex || case_insensitive) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_case_sensitive(!case_insensitive);
    const std::string pattern = is_regex ? std::string(query) : re2::RE2::QuoteMeta(re2::StringPiece(query.data(), query.size()));
    re = std::make_unique<re2::RE2>(pattern, opts);
    if (!re->ok()) return support::err("Invalid regex: " + re->error());
  }
  std::uint64_t number = 0;
  std::size_t at = 0;
  while (at < text.size() && out.size() < kExactMaxRecords) {
    const std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    // The '\r' is removed only as part of a "\r\n" ending, so '$' in a pattern matches at the
    // visible end. A '\r' at the end of a last line without '\n' is kept as text.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    std::size_t start = 0, end = 0;
    if (re) {
      re2::StringPiece m;
      if (!re->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED, &m, 1)) continue;
      start = static_cast<std::size_t>(m.data() - line.data());
      end = start + m.size();
    } else {
      start = line.find(query);
      if (start == std::string_view::npos) continue;
      end = start + query.size();
    }
    ExactTextMatch r;
    r.line_number = number;
    r.content = std::string(support::text::truncate_utf8(line, kExactLineBytes));
    // The content is cut to kExactLineBytes, so the offsets are capped at the same limit. A match
    // wholly beyond the cut gets equal start and end values at the limit.
    r.match_start = std::min<std::uint64_t>(start, kExactLineBytes);
    r.match_end = std::min<std::uint64_t>(end, kExactLineBytes);
    out.push_back(std::move(r));
  }
  return out;
}

bool is_hidden_or_system_name(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  const std::string lower = support::text::ascii_lower(name);
  return lower == "$recycle.bin" || lower == "system volume information";
}

// Turns a tag name into a length in seconds, or nothing if the name is not a known window.
// Zero-width spaces (three bytes in UTF-8) are removed first, so a label containing them still
// matches.
std::optional<std::int64_t> time_window_seconds(std::string_view tag_name) {
  std::string name;
  for (std::size_t i = 0; i < tag_name.size();) {
    if (tag_name.compare(i, 3, "\u200b") == 0) {
      i += 3;
      continue;
    }
    name += tag_name[i++];
  }
  // The lengths are fixed numbers of 86400-second days: 近3天 is 3 × 86400 = 259200, a month is 30
  // days, half a year 180 and a year 365.
  static const std::pair<const char*, std::int64_t> kWindows[] = {
      {"近3天", 259200},     {"近7天", 604800},     {"1个月内", 2592000}, {"3个月内", 7776000},
      {"半年内", 15552000},  {"1年内", 31536000},   {"3年内", 94608000},
  };
  for (const auto& [label, secs] : kWindows)
    if (name == label) return secs;
  return std::nullopt;
}

// Lists one level of a folder, without descending. A path to a regular file is accepted too and
// gives a listing of that file alone, with its parent as the directory.
Result<std::vector<FileInfo>> list_local_directory(const LocalListingRequest& req, const StoredTextReader& stored_text) {
  std::string path = req.path;
  if (path.empty()) return support::err("ERROR_PATH_NOT_FOUND");
  std::error_code ec;
  // A link to a folder lists the target under its own path.
  if (fs::is_symlink(fs::symlink_status(path, ec)) && fs::exists(path, ec)) {
    auto target = fs::canonical(path, ec);
    if (!ec) path = target.string();
  }
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return support::err("ERROR_PATH_NOT_FOUND");
  std::vector<std::string> entries;
  std::string directory_path;
  if (fs::is_regular_file(st)) {
    entries.push_back(path);
    const fs::path parent = fs::path(path).parent_path();
    directory_path = parent.empty() ? path : parent.string();
  } else if (fs::is_directory(st)) {
    fs::directory_iterator it(path, ec);
    if (ec) return support::err("ERROR_READ_DIR|" + ec.message());
    // A trailing slash is removed, except for the root itself, so joined paths have one separator:
    // "/home/u/" gives "/home/u/x" and "/" gives "/x". enrich matches paths exactly, and a doubled
    // slash would miss the database row.
    const std::string base = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
      entries.push_back((base == "/" ? "" : base) + "/" + it->path().filename().string());
    directory_path = base;
  } else {
    return support::err("ERROR_PATH_NOT_FOUND");
  }
  const auto registry = ext_registry::snapshot();
  std::vector<FileInfo> items;
  std::int64_t next_id = -1;
  for (const auto& entry : entries) {
    const std::string name = fs::path(entry).filename().string();
    if (!req.show_hidden && is_hidden_or_system_name(name)) continue;
    // A FIFO, a socket or a device is no document: the scan leaves them out, and opening one
    // (a FIFO) would wait for a writer.
    const auto status = fs::status(entry, ec);
    if (const auto t = status.type(); t == fs::file_type::fifo || t == fs::file_type::socket ||
                                      t == fs::file_type::block || t == fs::file_type::character)
      continue;
    FileInfo f;
    // Placeholder ids run -1, -2, -3 and so on, distinct within one listing. Being negative, they
    // cannot pass the id checks in enrich and apply_filters, which treat such entries as unknown
    // to the database.
    f.id = next_id--;
    f.path = entry;
    f.directory_path = directory_path;
    f.filename = name;
    f.is_dir = fs::is_directory(status);
    if (auto times = utils::path_utils::read_file_times(entry); times.ok()) {
      f.size = static_cast<std::int64_t>(times->size);
      f.created_at = static_cast<std::int64_t>(times->created_at);
      f.modified_at = static_cast<std::int64_t>(times->modified_at);
    }
    f.extension = extension_of(name);
    f.icon_type = ext_registry::kind_for(*registry, f.extension, f.is_dir);
    items.push_back(std::move(f));
  }
  // The key is 0 for folders and 1 for files, then the lower-case pinyin of the name, so folders
  // come first and Chinese names sort by sound among Latin ones. Keys are computed once per item
  // and carry its index; equal keys keep the order read from disk.
  std::vector<std::pair<std::pair<int, std::string>, std::size_t>> keys;
  for (std::size_t i = 0; i < items.size(); ++i)
    keys.push_back({{items[i].is_dir ? 0 : 1, support::text::to_lower(scanner::to_pinyin_text(items[i].filename))}, i});
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FileInfo> sorted;
  sorted.reserve(items.size());
  for (const auto& k : keys) sorted.push_back(std::move(items[k.second]));
  if (!sorted.empty()) {
    // enrich has to run first: it sets the real ids that tag filters look up and may replace the
    // creation time that time filters compare.
    enrich(sorted, stored_text);
    apply_filters(sorted, req);
  }
  return sorted;
}

// The strings are the names under which the page calls these handlers, so renaming one breaks its
// callers. The first failed bind returns its error and leaves the names after it unbound.
support::Status bind_file_commands() {
  VX_TRY(bind_async("get_file_content", get_file_content));
  VX_TRY(bind_async("get_file_fts_status", get_file_fts_status));
  VX_TRY(bind_async("get_file_fts_status_detail", get_file_fts_status_detail));
  VX_TRY(bind_async("load_snippets", load_snippets));
  VX_TRY(bind_async("cancel_load_snippets", cancel_load_snippets));
  VX_TRY(bind_async("get_local_directory_contents", get_local_directory_contents));
  VX_TRY(bind_async("search_file_exact", search_file_exact));
  VX_TRY(bind_async("open_external_url", open_external_url));
  VX_TRY(bind_async("open_file_native", open_file_native));
  VX_TRY(bind_async("show_in_folder", show_in_folder));
  return {};
}

}  // namespace tessaro_lib::commands::file_cmds
