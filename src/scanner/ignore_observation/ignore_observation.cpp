/*
 * Decides which observed folders need a new scan when an ignore file changes, and reduces the rule
 * files that govern a folder to a comparable text. An observation has a root and a context, the
 * outermost directory whose rules still reach that root. A changed path is matched against the
 * observations and becomes entries in the pending map, one per folder and scope. The state text is
 * remembered with its observation as JSON, and decoding accepts that JSON whole or not at all.
 */
#include "scanner/ignore_observation/ignore_observation.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "platform/long_path.h"
#include "support/hash.h"

namespace tessaro_lib::scanner::ignore_observation {

bool path_within(std::string_view path, std::string_view base) {
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  // The next character must be a slash, so /a/bc is not within /a/b. The root directory needs its
  // own case because its slash is already part of the prefix. Any other base must come without a
  // trailing slash.
  return path.size() == base.size() || base == "/" || path[base.size()] == '/';
}

std::optional<std::string> parent_dir(std::string_view path) {
  const auto i = path.find_last_of('/');
  if (i == std::string_view::npos) return std::nullopt;
  // /a has the parent /, while / itself and a name without a slash have none.
  if (i == 0) return path.size() > 1 ? std::optional<std::string>("/") : std::nullopt;
  return std::string(path.substr(0, i));
}

bool is_ignore_name(std::string_view path) {
  const auto i = path.find_last_of('/');
  const std::string_view name = i == std::string_view::npos ? path : path.substr(i + 1);
  // Only the last component counts: a change to /r/.git/config does not match.
  return name == ".gitignore" || name == ".git";
}

bool observe_ignore_file_change(const Observations& observations, PendingResyncs& pending, std::string_view changed_path,
                                Instant due) {
  if (!is_ignore_name(changed_path)) return false;
  const auto dir = parent_dir(changed_path);
  if (!dir) return false;
  std::vector<std::pair<int64_t, std::string>> affected;
  for (const auto& [id, o] : observations) {
    // The change lies inside the observed tree, so only the directory holding the ignore file
    // needs a new scan.
    if (path_within(*dir, o.root)) affected.emplace_back(id, *dir);
    // A change above the observed path (a repository top, say) reaches it while inside the bound.
    else if (path_within(o.root, *dir) && path_within(*dir, o.context)) affected.emplace_back(id, o.root);
  }
  for (auto& [id, scope] : affected) schedule_ignore_resync(pending, id, std::move(scope), due);
  return !affected.empty();
}

void schedule_ignore_resync(PendingResyncs& pending, int64_t dir_id, std::string scope, Instant due) {
  auto [it, fresh] = pending.try_emplace({dir_id, std::move(scope)}, due);
  // A repeated request can only bring the time forward, so a steady run of changes cannot put the
  // scan off for ever.
  if (!fresh && due < it->second) it->second = due;
}

namespace {

// Gives - for a missing file or a symbolic link, ! and the error number for a failure, and
// otherwise size:hash. An unreadable file thus differs from an absent one.
std::string rule_file_state(const std::string& dir) {
  const std::string path = (dir == "/" ? "" : dir) + "/.gitignore";
  struct ::stat st;
  const platform::AtPath at(path);
  if (!at.ok()) return "!" + std::to_string(at.error());
  if (::fstatat(at.dirfd(), at.rest(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR ? "-" : "!" + std::to_string(errno);
  if (S_ISLNK(st.st_mode)) return "-";
  // O_NOFOLLOW covers a link put in place after the check above; the open then fails and the state
  // is an error.
  const int fd = ::openat(at.dirfd(), at.rest(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "!" + std::to_string(errno);
  uint64_t h = support::hash::kFnvOffset64, size = 0;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return "!" + std::to_string(e);
    }
    if (n == 0) break;
    // The hash so far is the seed for the next block, so the result does not depend on how the
    // reads split the file.
    h = support::hash::fnv1a64(std::string_view(buf, static_cast<size_t>(n)), h);
    size += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return std::to_string(size) + ":" + std::to_string(h);
}

}  // namespace

std::string rule_chain_state(const Observation& o) {
  std::vector<std::string> dirs;
  for (std::string d = o.root;;) {
    dirs.push_back(d);
    // Stops after the context has been added. A root outside its context gives a chain of the root
    // alone.
    if (d == o.context || !path_within(d, o.context)) break;
    auto up = parent_dir(d);
    if (!up || *up == d) break;
    d = *up;
  }
  std::string out;
  // Outermost directory first: root /r/a with context /r gives the state of /r, a space, then that
  // of /r/a. An absent file still takes a place as -, so positions stay tied to directories.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out += rule_file_state(*it);
  }
  return out;
}

std::string encode_remembered(const RememberedObservations& r) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [id, m] : r)
    j[std::to_string(id)] = {{"root", m.observation.root}, {"context", m.observation.context}, {"rules", m.rules}};
  return j.dump();
}

std::optional<RememberedObservations> decode_remembered(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  RememberedObservations out;
  for (const auto& [key, v] : j.items()) {
    if (!v.is_object() || !v.contains("root") || !v.contains("context") || !v.contains("rules") ||
        !v["root"].is_string() || !v["context"].is_string() || !v["rules"].is_string())
      return std::nullopt;
    int64_t id = 0;
    try {
      size_t used = 0;
      id = std::stoll(key, &used);
      // stoll stops at the first character that is not a digit, so 12x would pass as 12 without
      // this check. An empty or overflowing key throws and is refused below.
      if (used != key.size()) return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
    out[id] = Remembered{{v["root"].get<std::string>(), v["context"].get<std::string>()}, v["rules"].get<std::string>()};
  }
  return out;
}

}  // namespace tessaro_lib::scanner::ignore_observation
