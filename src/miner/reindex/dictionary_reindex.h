// Whether a file was indexed under an older custom-dictionary version and is done indexing.
#pragma once

#include <cstdint>

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::miner::reindex {

bool needs_dictionary_reindex(support::sqlite::Connection& db, std::int64_t file_id, std::int64_t dict_version);

}  // namespace tessaro_lib::miner::reindex
