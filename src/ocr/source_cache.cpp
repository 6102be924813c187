/*
 * Keeps unit lists in memory between two attempts at the same file, guarded by one mutex. park
 * appends a list with its cost and the caller's clock reading, after dropping expired entries and
 * any earlier one of that file. take removes the file's entry and hands its units over by move, so
 * a list is used at most once.
 */
#include "ocr/source_cache.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tessaro_lib::ocr::source_cache {
namespace {

using Clock = SourceCache::Clock;

Clock::duration age(Clock::time_point stored, Clock::time_point now) {
  // A reading taken before the entry was stored, as when another thread got the lock first, counts
  // as age zero instead of negative.
  return now > stored ? now - stored : Clock::duration::zero();
}

nlohmann::ordered_json kind_json(const OcrUnit& u) {
  nlohmann::ordered_json k;
  if (const auto* o = std::get_if<office::OfficeImageUnit>(&u.kind)) {
    k["Office"] = {{"target", o->target},
                   {"error", o->error ? nlohmann::ordered_json(*o->error) : nlohmann::ordered_json(nullptr)},
                   {"position", o->position},
                   {"crop", {o->crop.left, o->crop.top, o->crop.right, o->crop.bottom}},
                   {"quarter_turns", o->quarter_turns},
                   {"flip_h", o->flip_h},
                   {"flip_v", o->flip_v}};
  } else if (const auto* p = std::get_if<pdf::PdfUnitEntry>(&u.kind)) {
    k["Pdf"] = {{"page", p->page},
                {"object", p->object ? nlohmann::ordered_json(*p->object) : nlohmann::ordered_json(nullptr)},
                {"source_error",
                 p->source_error ? nlohmann::ordered_json(*p->source_error) : nlohmann::ordered_json(nullptr)}};
  } else {
    k = "Image";
  }
  return k;
}

}  // namespace

std::uint64_t entry_cost(const std::vector<OcrUnit>& units, std::uint64_t budget) {
  std::uint64_t cost = sizeof(OcrUnit) * units.size() + 2;  // the list's brackets
  for (const auto& u : units) {
    // Stops before the next unit is written out, so the sum is partial once it is above the
    // budget.
    if (cost > budget) break;
    nlohmann::ordered_json j = {{"source_id", u.source_id}, {"location", u.location}, {"anchor", u.anchor},
                                {"kind", kind_json(u)}};
    cost += j.dump().size() + 1;
  }
  return cost;
}

void SourceCache::expire_locked(Clock::time_point now) {
  std::erase_if(entries_, [&](const Entry& e) { return age(e.stored_at, now) > kMaxAge; });
}

void SourceCache::expire(Clock::time_point now) {
  std::lock_guard g(mu_);
  expire_locked(now);
}

std::optional<Parked> SourceCache::take(const SourceCacheKey& key, Clock::time_point now) {
  std::lock_guard g(mu_);
  expire_locked(now);
  // Searches by file_id alone, so that an entry with an outdated version or digest is found and
  // removed too.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key.file_id == key.file_id; });
  if (it == entries_.end()) return std::nullopt;
  Entry e = std::move(*it);
  entries_.erase(it);
  if (!(e.key == key) || age(e.stored_at, now) > kMaxAge) return std::nullopt;
  return Parked{std::move(e.units), e.resume};
}

void SourceCache::park(SourceCacheKey key, std::vector<OcrUnit> units, std::size_t resume, Clock::time_point now) {
  std::lock_guard g(mu_);
  expire_locked(now);
  // Comes before the cost check: a new list that is too costly still displaces the file's old one,
  // and the old one does not count towards the limits.
  std::erase_if(entries_, [&](const Entry& e) { return e.key.file_id == key.file_id; });
  const std::uint64_t cost = entry_cost(units);
  if (cost > kMaxCost) return;
  auto total = [&] {
    std::uint64_t t = 0;
    for (const auto& e : entries_) t += e.cost;
    return t;
  };
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || total() + cost > kMaxCost)) entries_.erase(entries_.begin());
  entries_.push_back({std::move(key), std::move(units), resume, now, cost});
}

void SourceCache::clear() {
  std::lock_guard g(mu_);
  entries_.clear();
}

std::optional<Clock::duration> SourceCache::oldest_age(Clock::time_point now) {
  std::lock_guard g(mu_);
  if (entries_.empty()) return std::nullopt;
  // The front is the oldest because park appends. Nothing is expired here, so the age can exceed
  // kMaxAge.
  return age(entries_.front().stored_at, now);
}

std::size_t SourceCache::size() {
  std::lock_guard g(mu_);
  return entries_.size();
}

}  // namespace tessaro_lib::ocr::source_cache
