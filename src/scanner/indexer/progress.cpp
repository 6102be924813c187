#include "scanner/indexer/progress.h"

#include "platform/shell.h"
#include "support/json.h"

namespace tessaro_lib::scanner::indexer {

std::string progress_json(const FtsProgressPayload& p) { return support::json::write(p); }

std::variant<NoChange, FtsProgressPayload, std::string> merge_progress(const std::optional<FtsProgressPayload>& previous,
                                                                        const support::Result<ProgressSnapshot>& snapshot,
                                                                        std::string_view source, bool saving) {
  if (!snapshot.ok()) return snapshot.error();
  FtsProgressPayload p;
  p.total = snapshot->total;
  p.pending_total = snapshot->pending;
  p.current = snapshot->pending > snapshot->total ? 0 : snapshot->total - snapshot->pending;
  p.is_optimization = snapshot->optimization;
  p.source = std::string(source);
  if (saving) p.status = "saving";
  if (!previous) {
    p.batch_total = p.pending_total;
  } else if (p.pending_total == 0) {
    p.batch_total = 0;
  } else {
    const std::uint64_t grew = p.pending_total > previous->pending_total ? p.pending_total - previous->pending_total : 0;
    p.batch_total = previous->batch_total + grew;
  }
  if (previous && previous->current == p.current && previous->total == p.total &&
      previous->pending_total == p.pending_total && previous->filename.empty() &&
      previous->is_optimization == p.is_optimization && previous->source == p.source &&
      previous->batch_total == p.batch_total && previous->status == p.status)
    return NoChange{};
  return p;
}

FtsProgressPayload system_notice(std::string_view text, bool active) {
  FtsProgressPayload p;
  p.source = "system";
  p.batch_total = 1;
  p.total = 1;
  if (active) {
    p.pending_total = 1;
    p.is_optimization = true;
    p.status = std::string(text);
  } else {
    p.current = 1;
  }
  return p;
}

void emit_fts_progress(platform::Shell& app, std::string_view text, bool active) {
  (void)app.emit(kFtsProgressEvent, progress_json(system_notice(text, active)));
}

}  // namespace tessaro_lib::scanner::indexer
