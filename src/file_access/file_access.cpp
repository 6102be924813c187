#include "file_access/file_access.h"

#include <mutex>
#include <optional>

#include "database/database.h"
#include "exclusion/exclusion_cache.h"
#include "support/sqlite.h"

namespace tessaro_lib::file_access {

namespace {

namespace sql = support::sqlite;

// The enabled managed folders as the database holds them at each decision, on a read-only
// connection of the scope's own (a pooled one costs more to take and give back than the query).
// That connection never writes, so its data version moves with every commit anyone makes: the
// list is read again only then.
class ManagedFolders {
 public:
  support::Result<std::vector<std::string>> read() {
    std::lock_guard lk(mu_);
    if (!conn_) {
      auto c = database::open_direct_connection();
      if (!c.ok()) return support::err(c.error());
      conn_.emplace(std::move(c).value());
    }
    auto version = sql::query_i64(*conn_, "PRAGMA data_version");
    if (version.ok() && folders_ && *version == version_) return *folders_;
    auto rows = sql::query_all<std::string>(*conn_, "SELECT path FROM scan_directories WHERE enabled = 1", {},
                                            [](sql::Statement& st) { return st.get_text(0); });
    if (!version.ok() || !rows.ok()) {
      conn_.reset();  // opened again next time
      folders_.reset();
      return support::err(version.ok() ? rows.error() : version.error());
    }
    version_ = *version;
    folders_ = std::move(rows).value();
    return *folders_;
  }

 private:
  std::mutex mu_;
  std::optional<sql::Connection> conn_;
  std::int64_t version_ = 0;
  std::optional<std::vector<std::string>> folders_;
};

}  // namespace

std::shared_ptr<platform::FileScope> make_file_scope(const std::filesystem::path& runtime_root) {
  namespace pu = utils::path_utils;
  platform::FileScopeSources s;
  s.managed_folders = [folders = std::make_shared<ManagedFolders>()] { return folders->read(); };
  s.excluded = [](std::string_view path, bool is_dir) {
    return !pu::check_exclusion(path, is_dir ? pu::PathKind::Directory : pu::PathKind::File).allowed;
  };
  s.runtime_root = runtime_root;
  return std::make_shared<platform::FileScope>(std::move(s));
}

}  // namespace tessaro_lib::file_access
