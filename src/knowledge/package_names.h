// The names of knowledge-package members in memory, for the archive view: which packages hold a
// file named after one of an entity's aliases. Reading every member's name is that view's cost;
// the cache keeps one reading while the database is unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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

// Keeps the last reading while PRAGMA data_version of the cache's own connection stays the same
// (no commit anywhere in the database since), so its answer is the one a fresh reading would give.
class PackageNamesCache {
 public:
  static constexpr const char* kManagedKind = "knowledge_package_names";
  PackageNamesCache();
  ~PackageNamesCache();
  // The held reading, or a new one made on `reader` when the database changed.
  support::Result<std::shared_ptr<const PackageNames>> current(support::sqlite::Connection& reader);
  std::uint64_t readings() const;  // how many readings were made

 private:
  mutable std::mutex mu_;
  std::unique_ptr<support::sqlite::Connection> conn_;
  std::int64_t version_ = 0;
  std::shared_ptr<const PackageNames> names_;
  std::uint64_t readings_ = 0;
};

}  // namespace tessaro_lib::knowledge
