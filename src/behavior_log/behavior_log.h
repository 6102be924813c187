// What the user does with files and knowledge entities, as the front end reports it: each event
// is stamped with the current work segment and offered to a bounded queue without waiting; one
// logger thread per family writes batches into file_event_log / knowledge_session_events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tessaro_lib::platform {
class SystemActivityProbe;
}
namespace tessaro_lib::support::chan {
template <class T>
class Receiver;
}

namespace tessaro_lib::behavior_log {

// Decoded from the front end's payload; unknown keys are skipped, null is absent.
struct FileEvent {
  std::string file_path;
  std::optional<std::string> logical_group_id;
  std::uint16_t event_kind = 0;
  std::int64_t timestamp = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> work_segment_id;
  std::optional<std::string> search_session_id;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> target_app_name;
  std::optional<std::string> target_app_path;
  std::optional<std::string> target_window_title;
  std::uint32_t interaction_count = 1;
  std::optional<std::string> extra_json;
};

struct KnowledgeEvent {
  std::int64_t entity_id = 0;
  std::uint16_t event_kind = 0;
  std::int64_t timestamp = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> work_segment_id;
  std::optional<std::string> search_session_id;
  std::uint32_t interaction_count = 1;
  std::uint32_t event_seq = 0;
  std::optional<std::string> extra_json;
};

const support::json::RecordSpec<FileEvent>& json_record(const FileEvent*);
const support::json::RecordSpec<KnowledgeEvent>& json_record(const KnowledgeEvent*);

inline constexpr std::size_t kQueueCapacity = 5000;
inline constexpr std::size_t kBatchSize = 100;
inline constexpr std::uint64_t kSegmentIdleMs = 900000;

// Never blocks; a full queue drops and counts the event. Errors: "BEHAVIOR_LOG_QUEUE_DISCONNECTED",
// and for knowledge events "KNOWLEDGE_DISABLED" (the knowledge switch is off).
support::Status log_file_event(FileEvent event, platform::SystemActivityProbe& probe);
support::Status log_knowledge_event(KnowledgeEvent event, platform::SystemActivityProbe& probe);

// One batch each, in one transaction; failures are logged.
void flush_file_events(const std::vector<FileEvent>& batch);
void flush_knowledge_events(const std::vector<KnowledgeEvent>& batch);

// The bodies of the two logger threads: a write per kBatchSize events, a partial batch after `idle`
// without a new event, and what is still batched when the queue closes (so nothing queued is lost
// at a close). They return when every sender is gone. Writers log their own failures.
using FileEventWriter = void (*)(const std::vector<FileEvent>&);
using KnowledgeEventWriter = void (*)(const std::vector<KnowledgeEvent>&);
void file_event_logger(support::chan::Receiver<FileEvent> rx, FileEventWriter write = &flush_file_events,
                       std::chrono::milliseconds idle = std::chrono::seconds(1));
void knowledge_event_logger(support::chan::Receiver<KnowledgeEvent> rx,
                            KnowledgeEventWriter write = &flush_knowledge_events,
                            std::chrono::milliseconds idle = std::chrono::seconds(1));

// Repeated events of one (path, kind, session, search session, target app path) become one row,
// in the order of their first event.
std::vector<FileEvent> merge_file_events(const std::vector<FileEvent>& batch);

// "<unix ms hex>-<random hex>".
std::string make_work_segment_id(std::int64_t unix_ms, std::uint32_t random);
// The segment events are stamped with now (rotated first after more than 15 minutes idle).
std::string stamp_work_segment(std::uint64_t idle_ms);

struct LoggerStatus {
  bool initialized = false;  // a sender is present
  std::size_t queue_len = 0;
  std::size_t queue_capacity = kQueueCapacity;
  std::uint64_t dropped_total = 0;
};
// Shutdown: writes what both queues hold and joins the logger threads; events offered after it are
// dropped and counted. Called before the database pool goes.
void close_loggers();

// None until the family's first event made its handle.
std::optional<LoggerStatus> file_logger_status();
std::optional<LoggerStatus> knowledge_logger_status();

}  // namespace tessaro_lib::behavior_log
