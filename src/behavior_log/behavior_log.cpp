#include "behavior_log/behavior_log.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "database/database.h"
#include "platform/activity.h"
#include "processing_status/processing.h"
#include "support/channel.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/sqlite.h"
#include "support/thread.h"

namespace tessaro_lib::behavior_log {

namespace sql = support::sqlite;
namespace json = support::json;
using support::chan::RecvStatus;
using support::chan::SendStatus;

namespace {

constexpr const char* kTarget = "tessaro_lib::behavior_log";
constexpr const char* kDisconnected = "BEHAVIOR_LOG_QUEUE_DISCONNECTED";

std::uint32_t secure_random_u32() {
  std::uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = 0;  // no entropy: still a valid id
  return v;
}

std::string fresh_segment() {
  return make_work_segment_id(support::Clock::real()->unix_time_ms(), secure_random_u32());
}

std::mutex g_segment_mu;
std::optional<std::string> g_segment;

template <class Event>
struct Handle {
  std::mutex mu;  // the sender: offers from any thread, and its reset at the close
  std::optional<support::chan::Sender<Event>> sender;
  support::chan::Receiver<Event> watch;  // for the queue length only
  std::atomic<std::uint64_t> dropped_total{0};
  std::thread thread;  // joined at the close, while the pool it writes to still exists
};

struct Family {
  const char* thread_name;
  const char* start_line;
  const char* disconnect_line;
  std::uint32_t worker_bit;
};

constexpr Family kFileFamily{"behavior-event-logger", "[BEHAVIOR] Starting async event logger daemon",
                             "[BEHAVIOR] Event logger channel disconnected",
                             processing_status::BEHAVIOR_EVENT_LOG_WORKER_UNAVAILABLE};
constexpr Family kKnowledgeFamily{"behavior-knowledge-event-logger",
                                  "[BEHAVIOR] Starting async knowledge event logger daemon",
                                  "[BEHAVIOR] Knowledge event logger channel disconnected",
                                  processing_status::BEHAVIOR_KNOWLEDGE_LOG_WORKER_UNAVAILABLE};

template <class Event>
void logger_loop(const Family& f, support::chan::Receiver<Event> rx, void (*flush)(const std::vector<Event>&),
                 std::chrono::milliseconds idle) {
  VX_INFO(kTarget, "{}", f.start_line);
  std::vector<Event> batch;
  batch.reserve(kBatchSize);
  for (;;) {
    Event ev;
    const RecvStatus st = rx.recv_timeout(ev, idle);
    if (st == RecvStatus::Ok) {
      batch.push_back(std::move(ev));
      if (batch.size() < kBatchSize) continue;
    } else if (st != RecvStatus::Timeout) {
      break;
    }
    if (!batch.empty()) {
      flush(batch);
      batch.clear();
    }
  }
  VX_WARN(kTarget, "{}", f.disconnect_line);
  // Events queued before the close were accepted: write them rather than drop them.
  if (!batch.empty()) flush(batch);
}

template <class Event>
Handle<Event>* start_logger(const Family& f, void (*flush)(const std::vector<Event>&)) {
  auto* h = new Handle<Event>();  // lives for the process
  auto [tx, rx] = support::chan::bounded<Event>(kQueueCapacity);
  h->watch = rx;
  auto t = support::thread::spawn(f.thread_name, [&f, rx = std::move(rx), flush]() mutable {
    logger_loop<Event>(f, std::move(rx), flush, std::chrono::seconds(1));
  });
  if (!t.ok()) {
    VX_WARN(kTarget, "[BEHAVIOR] Failed to start {}: {}; events will be dropped", f.thread_name, t.error());
    processing_status::raise_worker_bit(false, f.worker_bit);
    h->watch = {};
    return h;
  }
  h->thread = std::move(*t);
  processing_status::clear_worker_bit(false, f.worker_bit);
  h->sender = std::move(tx);
  return h;
}

}  // namespace

void file_event_logger(support::chan::Receiver<FileEvent> rx, FileEventWriter write, std::chrono::milliseconds idle) {
  logger_loop<FileEvent>(kFileFamily, std::move(rx), write, idle);
}
void knowledge_event_logger(support::chan::Receiver<KnowledgeEvent> rx, KnowledgeEventWriter write,
                            std::chrono::milliseconds idle) {
  logger_loop<KnowledgeEvent>(kKnowledgeFamily, std::move(rx), write, idle);
}

namespace {

std::atomic<Handle<FileEvent>*> g_file_handle{nullptr};
std::atomic<Handle<KnowledgeEvent>*> g_knowledge_handle{nullptr};
std::once_flag g_file_once, g_knowledge_once;

Handle<FileEvent>& file_handle() {
  std::call_once(g_file_once, [] { g_file_handle = start_logger<FileEvent>(kFileFamily, &flush_file_events); });
  return *g_file_handle.load();
}
Handle<KnowledgeEvent>& knowledge_handle() {
  std::call_once(g_knowledge_once,
                 [] { g_knowledge_handle = start_logger<KnowledgeEvent>(kKnowledgeFamily, &flush_knowledge_events); });
  return *g_knowledge_handle.load();
}

template <class Event>
support::Status offer(Handle<Event>& h, Event ev) {
  std::lock_guard<std::mutex> g(h.mu);
  if (!h.sender) {
    h.dropped_total.fetch_add(1);
    return {};
  }
  switch (h.sender->try_send(std::move(ev))) {
    case SendStatus::Ok:
      return {};
    case SendStatus::Full:
      h.dropped_total.fetch_add(1);
      return {};
    default:
      return support::err(kDisconnected);
  }
}

template <class Event>
std::optional<LoggerStatus> status_of(Handle<Event>* h) {
  if (!h) return std::nullopt;
  std::lock_guard<std::mutex> g(h->mu);
  LoggerStatus s;
  s.initialized = h->sender.has_value();
  s.queue_len = h->sender ? h->watch.len() : 0;
  s.dropped_total = h->dropped_total.load();
  return s;
}

sql::Value opt(const std::optional<std::string>& v) { return v ? sql::Value(*v) : sql::Value(nullptr); }
sql::Value opt(const std::optional<std::int64_t>& v) { return v ? sql::Value(*v) : sql::Value(nullptr); }

// Writes rows with one prepared insert in one transaction; a failed row is logged and skipped.
template <class Row, class Bind>
void write_batch(const std::vector<Row>& rows, const char* insert_sql, const char* flush_fail, const char* row_fail,
                 Bind&& params) {
  auto conn = database::get_connection();
  if (!conn.ok()) {
    VX_ERROR(kTarget, "[BEHAVIOR] Failed to get db connection: {}", conn.error());
    return;
  }
  sql::Connection& db = conn->get();
  auto tx = sql::Transaction::begin(db, sql::TxBehavior::Immediate);
  if (!tx.ok()) {
    VX_ERROR(kTarget, "{}{}", flush_fail, tx.error());
    return;
  }
  auto st = db.prepare(insert_sql);
  if (!st.ok()) {
    tx->rollback();
    VX_ERROR(kTarget, "{}{}", flush_fail, st.error());
    return;
  }
  for (const Row& r : rows) {
    st->reset();
    if (auto done = st->execute(params(r)); !done.ok()) VX_ERROR(kTarget, "{}{}", row_fail, done.error());
  }
  if (auto c = tx->commit(); !c.ok()) {
    if (!db.is_autocommit()) tx->rollback();
    VX_ERROR(kTarget, "{}{}", flush_fail, c.error());
  }
}

}  // namespace

// The front end's event records ("EventPayload", "KnowledgeEventPayload" on the wire).
const json::RecordSpec<FileEvent>& json_record(const FileEvent*) {
  using S = FileEvent;
  static const auto spec = json::record<S>("EventPayload")
                               .req("file_path", &S::file_path)
                               .req("logical_group_id", &S::logical_group_id)
                               .req("event_kind", &S::event_kind)
                               .req("timestamp", &S::timestamp)
                               .req("session_id", &S::session_id)
                               .req("work_segment_id", &S::work_segment_id)
                               .req("search_session_id", &S::search_session_id)
                               .req("duration_ms", &S::duration_ms)
                               .req("target_app_name", &S::target_app_name)
                               .req("target_app_path", &S::target_app_path)
                               .req("target_window_title", &S::target_window_title)
                               .req("extra_json", &S::extra_json)
                               .opt("interaction_count", &S::interaction_count, 1u)
                               .build();
  return spec;
}

const json::RecordSpec<KnowledgeEvent>& json_record(const KnowledgeEvent*) {
  using S = KnowledgeEvent;
  static const auto spec = json::record<S>("KnowledgeEventPayload")
                               .req("entity_id", &S::entity_id)
                               .req("event_kind", &S::event_kind)
                               .req("timestamp", &S::timestamp)
                               .req("session_id", &S::session_id)
                               .req("work_segment_id", &S::work_segment_id)
                               .req("search_session_id", &S::search_session_id)
                               .req("extra_json", &S::extra_json)
                               .opt("interaction_count", &S::interaction_count, 1u)
                               .opt("event_seq", &S::event_seq, 0u)
                               .build();
  return spec;
}

std::string make_work_segment_id(std::int64_t unix_ms, std::uint32_t random) {
  return fmt::format("{:x}-{:x}", unix_ms < 0 ? 0 : unix_ms, random);
}

std::string stamp_work_segment(std::uint64_t idle_ms) {
  if (idle_ms > kSegmentIdleMs) {
    std::string fresh = fresh_segment();
    std::lock_guard<std::mutex> g(g_segment_mu);
    g_segment = std::move(fresh);
  }
  std::lock_guard<std::mutex> g(g_segment_mu);
  if (!g_segment) g_segment = fresh_segment();
  return *g_segment;
}

namespace {
template <class Event>
void close_handle(Handle<Event>& h) {
  {
    std::lock_guard<std::mutex> g(h.mu);
    h.sender.reset();  // the thread writes what is queued, then ends
  }
  if (h.thread.joinable()) h.thread.join();
}
}  // namespace

void close_loggers() {
  // A logger not started yet never starts: its handle is made without a thread.
  std::call_once(g_file_once, [] { g_file_handle = new Handle<FileEvent>(); });
  std::call_once(g_knowledge_once, [] { g_knowledge_handle = new Handle<KnowledgeEvent>(); });
  close_handle(*g_file_handle.load());
  close_handle(*g_knowledge_handle.load());
}

support::Status log_file_event(FileEvent event, platform::SystemActivityProbe& probe) {
  event.work_segment_id = stamp_work_segment(probe.idle_ms());
  return offer(file_handle(), std::move(event));
}

support::Status log_knowledge_event(KnowledgeEvent event, platform::SystemActivityProbe& probe) {
  if (!config::current_config().knowledge.ui_enabled) return support::err("KNOWLEDGE_DISABLED");
  event.work_segment_id = stamp_work_segment(probe.idle_ms());
  return offer(knowledge_handle(), std::move(event));
}

std::vector<FileEvent> merge_file_events(const std::vector<FileEvent>& batch) {
  std::vector<FileEvent> out;
  auto same_key = [](const FileEvent& a, const FileEvent& b) {
    return a.file_path == b.file_path && a.event_kind == b.event_kind && a.session_id == b.session_id &&
           a.search_session_id == b.search_session_id && a.target_app_path == b.target_app_path;
  };
  for (const FileEvent& e : batch) {
    FileEvent* row = nullptr;
    for (auto& r : out)
      if (same_key(r, e)) {
        row = &r;
        break;
      }
    if (!row) {
      out.push_back(e);
      continue;
    }
    row->interaction_count += e.interaction_count;
    if (row->duration_ms && e.duration_ms) *row->duration_ms += *e.duration_ms;
    else if (e.duration_ms) row->duration_ms = e.duration_ms;
    row->timestamp = e.timestamp;
    if (e.target_app_name) row->target_app_name = e.target_app_name;
    if (e.target_app_path) row->target_app_path = e.target_app_path;
    if (e.target_window_title) row->target_window_title = e.target_window_title;
    if (e.extra_json) row->extra_json = e.extra_json;
  }
  return out;
}

void flush_file_events(const std::vector<FileEvent>& batch) {
  if (batch.empty()) return;
  write_batch(merge_file_events(batch),
              "INSERT INTO file_event_log (file_path, logical_group_id, event_kind, timestamp, session_id, "
              "work_segment_id, search_session_id, duration_ms, target_app_name, target_app_path, "
              "target_window_title, interaction_count, extra_json) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
              "[BEHAVIOR] Failed to flush file events: ", "[BEHAVIOR] Failed to insert event: ",
              [](const FileEvent& e) -> sql::Params {
                return {e.file_path,
                        opt(e.logical_group_id),
                        std::int64_t{e.event_kind},
                        e.timestamp,
                        opt(e.session_id),
                        opt(e.work_segment_id),
                        opt(e.search_session_id),
                        opt(e.duration_ms),
                        opt(e.target_app_name),
                        opt(e.target_app_path),
                        opt(e.target_window_title),
                        std::int64_t{e.interaction_count},
                        opt(e.extra_json)};
              });
}

void flush_knowledge_events(const std::vector<KnowledgeEvent>& batch) {
  if (batch.empty()) return;
  write_batch(batch,
              "INSERT INTO knowledge_session_events (entity_id, event_kind, timestamp, session_id, "
              "work_segment_id, search_session_id, interaction_count, event_seq, extra_json) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
              "[BEHAVIOR] Failed to flush knowledge events: ", "[BEHAVIOR] Failed to insert knowledge event: ",
              [](const KnowledgeEvent& e) -> sql::Params {
                return {e.entity_id,
                        std::int64_t{e.event_kind},
                        e.timestamp,
                        opt(e.session_id),
                        opt(e.work_segment_id),
                        opt(e.search_session_id),
                        std::int64_t{e.interaction_count},
                        std::int64_t{e.event_seq},
                        opt(e.extra_json)};
              });
}

std::optional<LoggerStatus> file_logger_status() { return status_of(g_file_handle.load()); }
std::optional<LoggerStatus> knowledge_logger_status() { return status_of(g_knowledge_handle.load()); }

}  // namespace tessaro_lib::behavior_log
