#include "knowledge/package_names.h"

#include <algorithm>
#include <cstring>

#include <sqlite3.h>

#include "database/database.h"
#include "support/sqlite.h"

namespace tessaro_lib::knowledge {

namespace sql = support::sqlite;

support::Result<PackageNames> PackageNames::read(sql::Connection& conn) {
  // The names are lower-cased here as SQL's lower() does it (ASCII letters only, byte by byte),
  // which the view's matching has always used: asking SQL for it cost a third of the reading.
  VX_TRY_ASSIGN(auto st, conn.prepare("SELECT pf.package_id, f.filename FROM knowledge_package_files pf "
                                      "JOIN files f ON f.id = pf.file_id"));
  PackageNames out;
  for (;;) {
    VX_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 1));
    if (sqlite3_column_type(st.raw(), 0) != SQLITE_INTEGER || !name) continue;
    const std::size_t from = out.text_.size();
    out.text_.append(name, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 1)));
    for (std::size_t i = from; i < out.text_.size(); ++i)
      if (out.text_[i] >= 'A' && out.text_[i] <= 'Z') out.text_[i] = static_cast<char>(out.text_[i] - 'A' + 'a');
    out.ends_.push_back(out.text_.size());
    out.packages_.push_back(sqlite3_column_int64(st.raw(), 0));
  }
  return out;
}

std::vector<std::int64_t> PackageNames::packages_matching(const std::vector<std::string>& needles) const {
  // One search of each needle over all names at once; a find is kept when it lies inside one name
  // and starts where instr() would try it.
  std::vector<char> hit(packages_.size(), 0);
  for (const auto& n : needles) {
    if (n.empty()) {
      std::fill(hit.begin(), hit.end(), 1);
      break;
    }
    std::size_t from = 0;
    while (from + n.size() <= text_.size()) {
      const void* found = memmem(text_.data() + from, text_.size() - from, n.data(), n.size());
      if (!found) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
      const auto i = static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), at) - ends_.begin());
      const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
      if (at + n.size() <= ends_[i] && (at == begin || (static_cast<unsigned char>(text_[at]) & 0xC0) != 0x80)) {
        hit[i] = 1;
        from = ends_[i];
      } else {
        from = at + 1;
      }
    }
  }
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < hit.size(); ++i)
    if (hit[i]) out.push_back(packages_[i]);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

PackageNamesCache::PackageNamesCache() = default;
PackageNamesCache::~PackageNamesCache() = default;

support::Result<std::shared_ptr<const PackageNames>> PackageNamesCache::current(sql::Connection& reader) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!conn_) {
    VX_TRY_ASSIGN(auto opened, database::open_direct_connection());
    conn_ = std::make_unique<sql::Connection>(std::move(opened));
  }
  // The version is that of the cache's own connection, which only ever asks for it; the reading
  // is made on the caller's (warm) connection. A commit between the two only makes the reading
  // newer than the version: the next call sees another version and reads again.
  VX_TRY_ASSIGN(auto version, sql::query_i64(*conn_, "PRAGMA data_version"));
  if (names_ && version == version_) return names_;
  VX_TRY_ASSIGN(auto tx, sql::begin_unless_nested(reader));
  VX_TRY_ASSIGN(auto read, PackageNames::read(reader));
  if (tx) VX_TRY(tx->commit());
  names_ = std::make_shared<const PackageNames>(std::move(read));
  version_ = version;
  ++readings_;
  return names_;
}

std::uint64_t PackageNamesCache::readings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return readings_;
}

}  // namespace tessaro_lib::knowledge
