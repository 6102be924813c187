// What the knowledge views would otherwise read in full on every call, held in memory while the
// database is unchanged: the names of package members (which packages hold a file named after an
// entity's alias) and which static relation rows point at an entity (the table's key starts with
// the other end).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::knowledge {

// Every (package, member name) pair with a `files` row, the name lower-cased as SQL lower()
// does it (ASCII letters only).
class PackageNames {
 public:
  static support::Result<PackageNames> read(support::sqlite::Connection& conn);
  // The packages, ascending and distinct, with a member whose lower-cased name holds one of the
  // needles where instr() > 0 finds it (a needle is matched literally; an empty one matches all).
  std::vector<std::int64_t> packages_matching(const std::vector<std::string>& needles) const;

 private:
  std::string text_;               // the names, one after the other
  std::vector<std::size_t> ends_;  // end of each name in text_
  std::vector<std::int64_t> packages_;
};

// The row ids of `static_relation_features` by `target_id`.
class RelationTargets {
 public:
  static support::Result<RelationTargets> read(support::sqlite::Connection& conn);
  std::vector<std::int64_t> rows_targeting(std::int64_t entity_id) const;  // ascending

 private:
  std::vector<std::pair<std::int64_t, std::int64_t>> rows_;  // (target_id, rowid), sorted
};

// Keeps the readings above while PRAGMA data_version of the cache's own read connection stays the
// same (no commit anywhere in the database since), so an answer is the one a fresh reading would
// give; any commit drops both, and each is read again when next asked for.
class ViewCache {
 public:
  static constexpr const char* kManagedKind = "knowledge_view_cache";
  ViewCache();
  ~ViewCache();
  // Each reading is made on `reader` when the held one is gone.
  support::Result<std::shared_ptr<const PackageNames>> package_names(support::sqlite::Connection& reader);
  support::Result<std::shared_ptr<const RelationTargets>> relation_targets(support::sqlite::Connection& reader);
  std::uint64_t readings() const;  // how many readings were made, of either kind

 private:
  template <class T>
  support::Result<std::shared_ptr<const T>> get(std::shared_ptr<const T>& slot, support::sqlite::Connection& reader);
  mutable std::mutex mu_;
  std::unique_ptr<support::sqlite::Connection> conn_;
  std::int64_t version_ = 0;
  std::shared_ptr<const PackageNames> names_;
  std::shared_ptr<const RelationTargets> targets_;
  std::uint64_t readings_ = 0;
};

}  // namespace tessaro_lib::knowledge
