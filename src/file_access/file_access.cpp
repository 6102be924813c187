#include "file_access/file_access.h"

#include <mutex>
#include <optional>

#include "database/database.h"
#include "exclusion/exclusion_cache.h"
#include "support/sqlite.h"

namespace tessaro_lib::file_access {

namespace {

namespace sql = support::sqlite;

// The enabled managed folders, read fresh for every decision on a read-only connection of the
// scope's own: a pooled one costs more to take and give back than the query itself.
class ManagedFolders {
 public:
  support::Result<std::vector<std::string>> read() {
    std::lock_guard lk(mu_);
    if (!conn_) {
      auto c = database::open_direct_connection();
      if (!c.ok()) return support::err(c.error());
      conn_.emplace(std::move(c).value());
    }
    auto rows = sql::query_all<std::string>(*conn_, "SELECT path FROM scan_directories WHERE enabled = 1", {},
                                            [](sql::Statement& st) { return st.get_text(0); });
    if (!rows.ok()) {
      conn_.reset();  // opened again next time
      return support::err(rows.error());
    }
    return std::move(rows).value();
  }

 private:
  std::mutex mu_;
  std::optional<sql::Connection> conn_;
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
