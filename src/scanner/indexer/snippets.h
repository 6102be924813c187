// Excerpts of a file's stored text around the searched words, for result lists. Marked excerpts
// are escaped HTML; the three placeholder markers are the only literal markup.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scanner/query/highlight.h"

namespace lumbra::index {
class Searcher;
}
namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::scanner::indexer {

inline constexpr const char* kIndexUnavailableMarker = "<i>[_SYS_INDEX_UNAVAILABLE_]</i>";
inline constexpr const char* kWaitingQueueMarker = "<i>[_SYS_WAITING_QUEUE_]</i>";
inline constexpr const char* kEmptyContentMarker = "<i>[_SYS_EMPTY_CONTENT_]</i>";
// In place of the waiting marker for a file whose text could not be read: it waits for nothing.
inline constexpr const char* kUnreadableContentMarker = "<i>[_SYS_CORRUPTED_]</i>";
inline constexpr std::size_t kSnippetChars = 150;

// The index holds no text for a file that is still queued nor for one whose reading failed; the
// second would say "preparing" for good, so its task's state turns its waiting marker into the
// unreadable one. Unread, the marker stays.
void mark_unreadable(support::sqlite::Connection& conn, std::map<std::int64_t, std::string>& snippets);

// The searcher of the main index's last commit; null while the engine is not running.
using SearcherSource = std::function<std::shared_ptr<const lumbra::index::Searcher>()>;

std::map<std::uint32_t, std::string> generate_snippets(const lumbra::index::Searcher* searcher,
                                                       const std::vector<std::uint32_t>& file_ids,
                                                       std::string_view search_term, bool with_markers);
// The query module's form: i64 ids (ids that do not fit 32 bits get no snippet).
query::SnippetGenerator snippet_generator(SearcherSource source);

// The excerpt of one text, marked or plain, with "..." where it is cut.
std::string excerpt(std::string_view text, std::string_view search_term, const std::vector<std::string>& patterns,
                    bool with_markers);
// Byte offsets into the lower-cased copy of `text` -> character indices of `text`.
std::vector<std::pair<std::size_t, std::size_t>> map_lowercase_offsets_to_chars(
    std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& offsets);

}  // namespace tessaro_lib::scanner::indexer
