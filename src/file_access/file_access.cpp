#include "file_access/file_access.h"

#include "db_ops/exclusions.h"
#include "exclusion/exclusion_cache.h"

namespace tessaro_lib::file_access {

std::shared_ptr<platform::FileScope> make_file_scope(const std::filesystem::path& runtime_root) {
  namespace pu = utils::path_utils;
  platform::FileScopeSources s;
  s.managed_folders = db_ops::database_exclusion_sources().enabled_roots;
  s.excluded = [](std::string_view path, bool is_dir) {
    return !pu::check_exclusion(path, is_dir ? pu::PathKind::Directory : pu::PathKind::File).allowed;
  };
  s.runtime_root = runtime_root;
  return std::make_shared<platform::FileScope>(std::move(s));
}

}  // namespace tessaro_lib::file_access
