// Small selection and conversion steps of the scan coordinator, scanner, watcher, OCR and phone
// operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "records/mobile_access.h"
#include "records/scan_scope.h"
#include "support/result.h"

namespace tessaro_lib::records {

struct DueJobCandidate {
  std::int64_t id = 0;
  std::string kind;
  std::optional<std::int64_t> dir_id;
  std::int64_t next_run_at = 0;  // seconds (<= 99,999,999,999) or milliseconds
  std::int64_t priority = 0;
};
// Milliseconds of a stored time: values up to 99,999,999,999 are seconds (an overflow, only for
// very negative values, becomes the smallest value).
std::int64_t normalize_run_at_ms(std::int64_t v);
// Earliest time, then highest priority, then highest id; a full tie keeps the earlier row.
// Nothing for an empty list.
std::optional<std::size_t> select_next_due_job(const std::vector<DueJobCandidate>& rows);

// Text test: `path` equals `scope` or lies below it (backslashes read as slashes).
bool path_is_within(std::string_view path, std::string_view scope);
std::vector<std::int64_t> scope_directory_ids(const std::vector<ScanDirectory>& dirs, std::string_view scope_path);
// Each enabled managed directory's path with the flag true, in list order.
std::vector<std::pair<std::string, bool>> rule_source_roots(const std::vector<ScanDirectory>& dirs);

// Drops blank texts and texts whose key equals that of one kept before; kept texts unchanged.
std::vector<std::string> clean_watched_paths(const std::vector<std::string>& paths);
// The watched list made from the defaults (minus disabled ones) followed by the custom paths.
std::vector<std::string> migrate_watched_paths(const std::vector<std::string>& watched_by_default,
                                               const std::vector<std::string>& disabled_defaults,
                                               const std::vector<std::string>& custom_paths);
// True when an enabled managed directory has the Desktop folder's key.
bool desktop_overlaps_managed(const std::vector<ScanDirectory>& dirs, std::string_view desktop_key);

// The managed directories whose id was requested, as {id, path}, in managed-list order.
std::vector<AuthorizedDirectory> select_granted_directories(const std::vector<ScanDirectory>& dirs,
                                                            const std::vector<std::int64_t>& requested_ids);

// Batch entries keyed by their path text with a leading "\\?\" prefix removed; a later entry
// with an equal key replaces the earlier one.
template <class Entry, class PathOf>
std::map<std::string, Entry> batch_path_map(const std::vector<Entry>& entries, PathOf&& path_of) {
  std::map<std::string, Entry> out;
  for (const Entry& e : entries) {
    std::string_view p = path_of(e);
    if (p.substr(0, 4) == "\\\\?\\") p.remove_prefix(4);
    out.insert_or_assign(std::string(p), e);
  }
  return out;
}

// Each record, in order, numbered from `start` upwards.
template <class Rec>
std::vector<std::pair<std::int64_t, Rec>> number_candidates(std::vector<Rec> records, std::int64_t start) {
  std::vector<std::pair<std::int64_t, Rec>> out;
  out.reserve(records.size());
  for (Rec& r : records) out.emplace_back(start++, std::move(r));
  return out;
}

// The first segment whose id, written as text, equals `id` byte for byte.
template <class Segment, class IdText>
const Segment* find_segment_by_id(const std::vector<Segment>& segments, std::string_view id, IdText&& id_text) {
  for (const Segment& s : segments)
    if (id_text(s) == id) return &s;
  return nullptr;
}

// Folder paths as texts for the front end (bytes that are not UTF-8 become U+FFFD), in order.
std::vector<std::string> folder_texts(const std::vector<std::string>& paths);

// The first queued item whose identifier no in-flight item holds.
template <class Item, class IdOf>
const Item* pick_free_item(const std::vector<Item>& queued, const std::unordered_set<std::string>& in_flight_ids,
                           IdOf&& id_of) {
  for (const Item& item : queued)
    if (!in_flight_ids.count(id_of(item))) return &item;
  return nullptr;
}

// The first peer (in list order) whose stored public key equals the presented one byte for byte.
template <class Peer, class KeyOf>
const Peer* find_trusted_peer(const std::vector<Peer>& peers, std::string_view presented_key, KeyOf&& key_of) {
  for (const Peer& p : peers)
    if (std::string_view(key_of(p)) == presented_key) return &p;
  return nullptr;
}

// Among qualified XML attribute names ("r:id", "id", ...), the index of the first whose local
// name is exactly "id" and that carries a namespace prefix.
std::optional<std::size_t> find_prefixed_id_attribute(const std::vector<std::string>& qualified_names);

// --- numeric pairing -------------------------------------------------------------------------

// A channel offered for the numeric pairing: its key and its source ("recovery" or another).
struct PairingCandidate {
  std::string key;
  std::string source;
};
// What the pairing state already holds.
struct PairingSelectionState {
  std::unordered_set<std::string> recorded_keys;
  bool holds_recovery = false;  // a recovery operation is open
  bool holds_ordinary = false;  // an ordinary (non-recovery) operation is open
};
// The first candidate, in list order, whose key is not recorded and that is admissible: a
// "recovery" one while no recovery operation is open; any other while no ordinary operation is
// open and `check_pairing_current` succeeds (a failure only skips that candidate). The check runs
// only for candidates that get that far.
std::optional<std::size_t> next_pairing_candidate(const std::vector<PairingCandidate>& candidates,
                                                  const PairingSelectionState& state,
                                                  const std::function<support::Status()>& check_pairing_current);

// --- OCR sources -------------------------------------------------------------------------------

enum class OcrSourceKind { Office, Pdf };

// One OCR source made from a page record of a PDF or a picture record of an Office file.
template <class Record>
struct OcrSourceOf {
  std::string source_id;
  std::string location;
  OcrSourceKind kind = OcrSourceKind::Office;
  Record record;
};

// Each record, in order, becomes a source holding copies of its two texts and itself.
template <class Record>
  requires requires(const Record& r) {
    std::string(r.source_id);
    std::string(r.location);
  }
std::vector<OcrSourceOf<Record>> ocr_source_list(const std::vector<Record>& records, OcrSourceKind kind) {
  std::vector<OcrSourceOf<Record>> out;
  out.reserve(records.size());
  for (const Record& r : records) out.push_back(OcrSourceOf<Record>{r.source_id, r.location, kind, r});
  return out;
}

// --- tokenizer and tag terms -------------------------------------------------------------------

inline constexpr std::string_view kTrieTermSource = "trie";

// A segmenter term with the source label it was produced under.
template <class Term>
struct LabelledTerm {
  Term term;
  std::string source;
};

// Each term, in order, keeps its text and other values and gets the label "trie".
template <class Term>
std::vector<LabelledTerm<Term>> label_trie_terms(std::vector<Term> terms) {
  std::vector<LabelledTerm<Term>> out;
  out.reserve(terms.size());
  for (Term& t : terms) out.push_back(LabelledTerm<Term>{std::move(t), std::string(kTrieTermSource)});
  return out;
}

// Every word of the list, copied, in a set.
template <class Words>
std::unordered_set<std::string> stop_word_set(const Words& words) {
  std::unordered_set<std::string> out;
  for (const auto& w : words) out.emplace(std::string_view(w));
  return out;
}

// --- incoming folders --------------------------------------------------------------------------

// The path of each watched folder (`path_of(folder)`); the folder's other text is dropped.
template <class Folder, class PathOf>
std::set<std::filesystem::path> watched_folder_set(const std::vector<Folder>& folders, PathOf&& path_of) {
  std::set<std::filesystem::path> out;
  for (const Folder& f : folders) out.insert(std::filesystem::path(path_of(f)));
  return out;
}

}  // namespace tessaro_lib::records
