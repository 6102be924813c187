// Mending a damaged full-text index: the damaged directory moved aside (kept until the new index
// is complete), a new index opened in its place, every active row queued again; once the queue
// has drained the aside copy goes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "support/result.h"

namespace tessaro_lib::fts_engine {
class FtsEngineHandle;
}

namespace tessaro_lib::scanner::scan {

// Only for a handle whose open failed on damage; the index directory and the schema marker are
// those of the installed locations. `wake` tells the full-text daemon about the queued rows.
// Answers the aside path. The watch for the drained queue runs on a thread of its own.
support::Result<std::filesystem::path> repair_damaged_index(const std::shared_ptr<fts_engine::FtsEngineHandle>& fts,
                                                            const std::function<void()>& wake = {});

}  // namespace tessaro_lib::scanner::scan
