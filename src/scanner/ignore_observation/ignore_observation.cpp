#include "scanner/ignore_observation/ignore_observation.h"

#include <vector>

namespace tessaro_lib::scanner::ignore_observation {

bool path_within(std::string_view path, std::string_view base) {
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  return path.size() == base.size() || base == "/" || path[base.size()] == '/';
}

std::optional<std::string> parent_dir(std::string_view path) {
  const auto i = path.find_last_of('/');
  if (i == std::string_view::npos) return std::nullopt;
  if (i == 0) return path.size() > 1 ? std::optional<std::string>("/") : std::nullopt;
  return std::string(path.substr(0, i));
}

bool is_ignore_name(std::string_view path) {
  const auto i = path.find_last_of('/');
  const std::string_view name = i == std::string_view::npos ? path : path.substr(i + 1);
  return name == ".gitignore" || name == ".git";
}

bool observe_ignore_file_change(const Observations& observations, PendingResyncs& pending, std::string_view changed_path,
                                Instant due) {
  if (!is_ignore_name(changed_path)) return false;
  const auto dir = parent_dir(changed_path);
  if (!dir) return false;
  std::vector<std::pair<int64_t, std::string>> affected;
  for (const auto& [id, o] : observations) {
    if (path_within(*dir, o.root)) affected.emplace_back(id, *dir);
    // A change above the observed path (a repository top, say) reaches it while inside the bound.
    else if (path_within(o.root, *dir) && path_within(*dir, o.context)) affected.emplace_back(id, o.root);
  }
  for (auto& [id, scope] : affected) schedule_ignore_resync(pending, id, std::move(scope), due);
  return !affected.empty();
}

void schedule_ignore_resync(PendingResyncs& pending, int64_t dir_id, std::string scope, Instant due) {
  auto [it, fresh] = pending.try_emplace({dir_id, std::move(scope)}, due);
  if (!fresh && due < it->second) it->second = due;
}

}  // namespace tessaro_lib::scanner::ignore_observation
