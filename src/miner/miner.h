// The knowledge miner: the directory behind each context key, kept for the re-index pass.
#pragma once

#include <string_view>

#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::miner {

// Nothing is written when either text is empty after trimming.
support::Status upsert_context_registry(support::sqlite::Connection& conn, std::string_view context_key,
                                        std::string_view dir_path);

}  // namespace tessaro_lib::miner
