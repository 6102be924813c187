// inotify behind the directory-watch interface. One reader thread per instance reads events,
// keeps the wd <-> path map (rewritten when a watched directory moves), pairs renames by cookie
// and watches new directories as they appear; directories that could not be watched are tried
// again every 5 seconds.
#include "platform/dir_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/linux/subdirectory_links.h"
#include "support/thread.h"

namespace tessaro_lib::platform {

const char* watch_event_kind_name(WatchEventKind k) {
  switch (k) {
    case WatchEventKind::Any: return "Any";
    case WatchEventKind::Access: return "Access";
    case WatchEventKind::Create: return "Create";
    case WatchEventKind::ModifyAny: return "Modify(Any)";
    case WatchEventKind::ModifyData: return "Modify(Data)";
    case WatchEventKind::ModifyMetadataAny: return "Modify(Metadata(Any))";
    case WatchEventKind::ModifyMetadataWriteTime: return "Modify(Metadata(WriteTime))";
    case WatchEventKind::ModifyMetadataAccessTime: return "Modify(Metadata(AccessTime))";
    case WatchEventKind::ModifyMetadataPermissions: return "Modify(Metadata(Permissions))";
    case WatchEventKind::ModifyNameTo: return "Modify(Name(To))";
    case WatchEventKind::ModifyNameFrom: return "Modify(Name(From))";
    case WatchEventKind::ModifyNameBoth: return "Modify(Name(Both))";
    case WatchEventKind::ModifyNameAny: return "Modify(Name(Any))";
    case WatchEventKind::ModifyOther: return "Modify(Other)";
    case WatchEventKind::Remove: return "Remove";
    case WatchEventKind::Other: return "Other";
  }
  return "Other";
}

// ENOSPC from inotify_add_watch is the per-user watch limit, not a full disk: say so, with the
// limit, so the person knows which setting to raise.
std::string inotify_watch_error_text(int err) {
  if (err != ENOSPC) return std::strerror(err);
  std::string limit = "?";
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
    char buf[32] = {};
    if (std::fgets(buf, sizeof buf, f)) {
      limit = buf;
      while (!limit.empty() && (limit.back() == '\n' || limit.back() == ' ')) limit.pop_back();
    }
    std::fclose(f);
  }
  return "inotify watch limit reached (fs.inotify.max_user_watches = " + limit + ")";
}

namespace {

constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr auto kRetryEvery = std::chrono::seconds(5);
constexpr int kPairWaitMs = 20;
// Every write(2) to a file is an IN_MODIFY, every close after writing an IN_CLOSE_WRITE: copying
// one large file into a folder gave a thousand events, and a file appended to ten times a second
// two hundred in ten seconds, enough to make the folder count as churning and hold its changes
// back for minutes. A file's data changes are reported about once a second (a write and the
// close that ends it), and once more a second after its last one.
constexpr auto kWriteEvery = std::chrono::milliseconds(1000);
// How often held writes are looked at while there are any.
constexpr int kWrittenLookMs = 100;

bool is_under(const std::string& path, const std::string& base) {
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  return path.size() == base.size() || base == "/" || path[base.size()] == '/';
}

std::string join(const std::string& dir, const char* name) { return dir == "/" ? "/" + std::string(name) : dir + "/" + name; }

std::string trimmed(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool is_real_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where the root's file system counts subdirectories in links: its device, to tell mounts below.
bool counts_subdirectory_links(const std::string& path, dev_t& dev) {
  struct statfs fs {};
  struct stat st {};
  if (::statfs(path.c_str(), &fs) != 0 || ::lstat(path.c_str(), &st) != 0) return false;
  dev = st.st_dev;
  return links_count_subdirectories(fs);
}

class InotifyWatcher final : public DirWatcher {
 public:
  InotifyWatcher(int fd, int wake, DirWatchHandler h) : fd_(fd), wake_(wake), h_(std::move(h)) {}
  ~InotifyWatcher() override {
    stop_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    ::close(wake_);
  }

  support::Status start() {
    auto t = support::thread::spawn("dir-watcher", [this] { run(); });
    if (!t.ok()) return support::err(t.error());
    reader_ = std::move(t).value();
    return support::ok_status();
  }

  support::Status add_watch(const std::string& raw, bool recursive) override {
    const std::string path = trimmed(raw);
    std::vector<std::string> failed;
    {
      std::lock_guard lk(mu_);
      int err = add_one(path, recursive);
      if (err != 0)
        return support::err("WATCH_ADD_FAILED|path=" + path + "|errno=" + std::to_string(err) + ": " +
                            inotify_watch_error_text(err));
      Root& r = roots_[path];
      r.recursive = recursive;
      if (recursive) {
        add_below(path, r, nullptr);
        failed.assign(r.failed.begin(), r.failed.end());
      }
    }
    if (!failed.empty()) report_add_failure(path, failed);
    return support::ok_status();
  }

  support::Status remove_watch(const std::string& raw) override {
    const std::string path = trimmed(raw);
    std::lock_guard lk(mu_);
    roots_.erase(path);
    for (const auto& [root, _] : roots_)
      if (is_under(path, root)) return support::ok_status();  // still covered by an outer root
    drop_below(path);
    return support::ok_status();
  }

  size_t watched_directory_count() const override {
    std::lock_guard lk(mu_);
    return path_wd_.size();
  }

 private:
  struct Root {
    bool recursive = true;
    std::set<std::string> failed;
    // Folders the program may not read: nothing in them can be listed or indexed, by the watch or
    // by a walk, so they are no gap in the watch to report (an ext4 drive's root-owned
    // lost+found would keep the health degraded for good). They are tried again with the failed
    // ones and watched once they can be read.
    std::set<std::string> denied;
    bool reported = false;
  };
  void note_failure(Root& r, const std::string& dir, int err) {
    if (err == EACCES) {
      r.denied.insert(dir);
      return;
    }
    r.failed.insert(dir);
    last_errno_ = err;
  }
  static void note_watched(Root& r, const std::string& dir) {
    r.failed.erase(dir);
    r.denied.erase(dir);
  }
  // A file whose data change was reported within kWriteEvery; `held` when a later write has not
  // been reported yet, `closed` when the report was of a close. Only files are written to.
  struct Written {
    std::chrono::steady_clock::time_point at;
    bool held = false, closed = false;
  };

  // Reports the writes held back for a second, and forgets files quiet as long.
  void flush_written(std::chrono::steady_clock::time_point now) {
    for (auto it = written_.begin(); it != written_.end();) {
      if (now - it->second.at < kWriteEvery) {
        ++it;
        continue;
      }
      if (it->second.held) {
        it->second = {now, false, false};
        emit(WatchEventKind::ModifyData, {it->first}, false);
        ++it;
      } else {
        it = written_.erase(it);
      }
    }
  }

  // Any other event of the path comes after the write it follows; an event of a directory after
  // those of the files below it, which a move or removal would leave under a path that is gone.
  void settle_written(const std::string& path, bool is_dir) {
    if (written_.empty()) return;
    if (!is_dir) {
      auto it = written_.find(path);
      if (it == written_.end()) return;
      const bool held = it->second.held;
      written_.erase(it);
      if (held) emit(WatchEventKind::ModifyData, {path}, false);
      return;
    }
    std::vector<std::string> held;
    for (auto it = written_.begin(); it != written_.end();) {
      if (!is_under(it->first, path)) {
        ++it;
        continue;
      }
      if (it->second.held) held.push_back(it->first);
      it = written_.erase(it);
    }
    for (auto& p : held) emit(WatchEventKind::ModifyData, {std::move(p)}, false);
  }

  struct PendingFrom {
    uint32_t cookie;
    std::string path;
    bool dir;
    std::chrono::steady_clock::time_point at;
  };

  // Under mu_. 0 or the errno of inotify_add_watch.
  int add_one(const std::string& path, bool recursive) {
    int wd = ::inotify_add_watch(fd_, path.c_str(), kDirMask);
    if (wd < 0) return errno;
    auto old = wd_path_.find(wd);
    if (old != wd_path_.end() && old->second.path != path) path_wd_.erase(old->second.path);
    wd_path_[wd] = Entry{path, recursive};
    path_wd_[path] = wd;
    return 0;
  }

  void forget(int wd) {
    auto it = wd_path_.find(wd);
    if (it == wd_path_.end()) return;
    auto p = path_wd_.find(it->second.path);
    if (p != path_wd_.end() && p->second == wd) path_wd_.erase(p);
    wd_path_.erase(it);
  }

  Root* root_of(const std::string& path) {
    Root* best = nullptr;
    size_t len = 0;
    for (auto& [p, r] : roots_)
      if (is_under(path, p) && p.size() >= len) {
        best = &r;
        len = p.size();
      }
    return best;
  }

  // Under mu_: watches every directory below `dir`; with `found` set, also collects what is in
  // them (files and directories) so the caller can report them as created.
  void add_below(const std::string& dir, Root& root, std::vector<std::pair<std::string, bool>>* found) {
    // Most directories of a big tree hold only files: one with no subdirectory is not listed.
    // Its watch is in place before its links are counted, so a subdirectory made after the
    // count still arrives as an event.
    dev_t dev = 0;
    const bool by_links = !found && counts_subdirectory_links(dir, dev);
    std::vector<std::string> stack{dir};
    while (!stack.empty()) {
      std::string d = std::move(stack.back());
      stack.pop_back();
      if (by_links) {
        struct stat st {};
        if (::lstat(d.c_str(), &st) == 0 && st.st_dev == dev && subdirectories_by_links(true, st.st_nlink) == 0) continue;
      }
      DIR* h = ::opendir(d.c_str());
      if (!h) continue;
      while (dirent* e = ::readdir(h)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        std::string child = join(d, e->d_name);
        bool is_dir = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && is_real_directory(child));
        if (found) found->emplace_back(child, is_dir);
        if (!is_dir) continue;
        if (int err = add_one(child, true); err != 0) {
          note_failure(root, child, err);
          continue;
        }
        note_watched(root, child);
        stack.push_back(child);
      }
      ::closedir(h);
    }
  }

  void report_add_failure(const std::string& root, const std::vector<std::string>& failed) {
    WatchError e;
    e.kind = WatchErrorKind::AddFailed;
    e.os_error = last_errno_;
    e.message = std::string("cannot watch ") + std::to_string(failed.size()) + " directories: " +
                inotify_watch_error_text(last_errno_);
    e.paths.push_back(root);
    e.paths.insert(e.paths.end(), failed.begin(), failed.end());
    {
      std::lock_guard lk(mu_);
      if (auto it = roots_.find(root); it != roots_.end()) it->second.reported = true;
    }
    if (h_.on_error) h_.on_error(std::move(e));
  }

  void emit(WatchEventKind k, std::vector<std::string> paths, bool dir) {
    if (h_.on_event) h_.on_event(WatchEvent{k, std::move(paths), dir});
  }

  // Under mu_: watches the directory and every one below it; one that cannot be watched joins the
  // root's failed ones.
  void watch_tree(const std::string& dir, Root& r, std::vector<std::pair<std::string, bool>>* found) {
    if (int err = add_one(dir, true); err != 0) {
      note_failure(r, dir, err);
    } else {
      add_below(dir, r, found);
    }
  }

  // Under mu_: the path a root is kept under.
  std::string path_of(const Root* r) const {
    for (const auto& [p, rr] : roots_)
      if (&rr == r) return p;
    return {};
  }

  // A directory that came into a recursive root: watch it, then report what it already holds.
  void adopt_directory(const std::string& path) {
    std::vector<std::pair<std::string, bool>> found;
    std::vector<std::string> failed;
    std::string root_path;
    {
      std::lock_guard lk(mu_);
      Root* r = root_of(path);
      if (!r || !r->recursive) return;
      watch_tree(path, *r, &found);
      root_path = path_of(r);
      if (!r->failed.empty() && !r->reported) failed.assign(r->failed.begin(), r->failed.end());
    }
    for (auto& [p, d] : found) emit(WatchEventKind::Create, {p}, d);
    if (!failed.empty()) report_add_failure(root_path, failed);
  }

  void moved_directory(const std::string& from, const std::string& to) {
    std::lock_guard lk(mu_);
    std::vector<std::pair<std::string, int>> moved;
    for (const auto& [p, wd] : path_wd_)
      if (is_under(p, from)) moved.emplace_back(p, wd);
    for (auto& [p, wd] : moved) {
      std::string np = to + p.substr(from.size());
      path_wd_.erase(p);
      path_wd_[np] = wd;
      wd_path_[wd].path = np;
    }
  }

  void drop_directory(const std::string& path) {
    std::lock_guard lk(mu_);
    drop_below(path);
  }

  // Under mu_: every watch at or below the path ends.
  void drop_below(const std::string& path) {
    std::vector<int> drop;
    for (const auto& [p, wd] : path_wd_)
      if (is_under(p, path)) drop.push_back(wd);
    for (int wd : drop) {
      ::inotify_rm_watch(fd_, wd);
      forget(wd);
    }
  }

  // Renames whose second half did not come are moves out of the tree: those that waited since
  // `before` at least, or all of them.
  void flush_from(std::vector<PendingFrom>& pending,
                  std::optional<std::chrono::steady_clock::time_point> before = std::nullopt) {
    size_t done = 0;
    for (auto& f : pending) {
      if (before && f.at > *before) break;
      if (f.dir) drop_directory(f.path);
      emit(WatchEventKind::ModifyNameFrom, {f.path}, f.dir);
      ++done;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
  }

  // A watched directory whose file system went: when it is a drive's mount point below a root,
  // left bare on its parent's device, it is looked at until the drive is back. A managed root
  // that is a mount point ends its watch and is the manager's to look after.
  void note_unmounted(const std::string& dir) {
    std::lock_guard lk(mu_);
    if (roots_.count(dir)) return;
    const Root* r = root_of(dir);
    if (r && r->recursive && on_parents_device(dir) == true) away_mounts_.insert(dir);
  }

  // Whether a directory is on its parent's device (a mount point is not); none when it is not a
  // directory or either cannot be read.
  static std::optional<bool> on_parents_device(const std::string& dir) {
    const auto cut = dir.find_last_of('/');
    if (cut == std::string::npos) return std::nullopt;
    const std::string parent = cut == 0 ? "/" : dir.substr(0, cut);
    struct stat here {}, above {};
    if (::lstat(dir.c_str(), &here) != 0 || !S_ISDIR(here.st_mode) || ::lstat(parent.c_str(), &above) != 0)
      return std::nullopt;
    return above.st_dev == here.st_dev;
  }

  // The mount points whose drive is back (another device than their parent's again) are watched
  // again and reported.
  void look_for_returned_mounts() {
    std::vector<std::pair<std::string, std::string>> back;  // root, mount point
    std::vector<std::pair<std::string, std::vector<std::string>>> failed;
    {
      std::lock_guard lk(mu_);
      for (auto it = away_mounts_.begin(); it != away_mounts_.end();) {
        const std::string& dir = *it;
        Root* r = root_of(dir);
        if (!r || !r->recursive || !is_real_directory(dir)) {
          it = away_mounts_.erase(it);  // gone, or no longer below a root
          continue;
        }
        if (on_parents_device(dir) != false) {
          ++it;
          continue;
        }
        std::string root_path = path_of(r);
        watch_tree(dir, *r, nullptr);
        if (!r->failed.empty() && !r->reported) failed.emplace_back(root_path, std::vector<std::string>(r->failed.begin(), r->failed.end()));
        back.emplace_back(std::move(root_path), dir);
        it = away_mounts_.erase(it);
      }
    }
    for (auto& [root, dir] : back)
      if (h_.on_error) h_.on_error(WatchError{WatchErrorKind::MountReturned, "a drive is mounted here again", {root, dir}, 0});
    for (auto& [root, dirs] : failed) report_add_failure(root, dirs);
  }

  void retry_failed() {
    look_for_returned_mounts();
    std::vector<std::string> recovered;
    std::vector<std::pair<std::string, std::vector<std::string>>> unreported;
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, bool>>>> found;
    {
      std::lock_guard lk(mu_);
      for (auto& [root, r] : roots_) {
        if (r.failed.empty() && r.denied.empty()) continue;
        const bool had_failed = !r.failed.empty();
        std::vector<std::string> todo(r.failed.begin(), r.failed.end());
        todo.insert(todo.end(), r.denied.begin(), r.denied.end());
        std::vector<std::pair<std::string, bool>> entries;
        for (const auto& d : todo) {
          if (!is_real_directory(d)) {
            note_watched(r, d);
            continue;
          }
          const int err = add_one(d, true);
          note_watched(r, d);
          if (err != 0) {
            note_failure(r, d, err);  // a folder may have become unreadable, or readable but over the limit
            continue;
          }
          add_below(d, r, &entries);
        }
        if (!entries.empty()) found.emplace_back(root, std::move(entries));
        if (had_failed && r.failed.empty()) {
          r.reported = false;
          recovered.push_back(root);
        } else if (!r.failed.empty() && !r.reported) {
          unreported.emplace_back(root, std::vector<std::string>(r.failed.begin(), r.failed.end()));
        }
      }
    }
    for (auto& [root, entries] : found)
      for (auto& [p, d] : entries) emit(WatchEventKind::Create, {p}, d);
    for (auto& root : recovered)
      if (h_.on_error) h_.on_error(WatchError{WatchErrorKind::AddsRecovered, "", {root}, 0});
    for (auto& [root, dirs] : unreported) report_add_failure(root, dirs);
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    auto next_retry = std::chrono::steady_clock::now() + kRetryEvery;
    // A stream of events wakes the loop far more often than held writes need looking at.
    auto next_written = std::chrono::steady_clock::now();
    std::vector<PendingFrom> from;
    while (!stop_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // A rename's first half may end one read and its second half begin the next: it waits
      // a moment for its partner before it counts as a move out of the tree.
      int wait_ms = from.empty() ? 1000 : kPairWaitMs;
      if (!written_.empty() && wait_ms > kWrittenLookMs) wait_ms = kWrittenLookMs;
      int n = ::poll(fds, 2, wait_ms);
      if (stop_) break;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        ssize_t len = ::read(fd_, buf, sizeof buf);
        for (ssize_t off = 0; len > 0 && off < len;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          handle(*ev, from);
        }
        // A steady stream of renames out of the tree still ends each one's wait in time.
        flush_from(from, std::chrono::steady_clock::now() - std::chrono::milliseconds(kPairWaitMs));
      } else {
        flush_from(from);
      }
      if (!written_.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_written) {
          flush_written(now);
          next_written = now + std::chrono::milliseconds(kWrittenLookMs);
        }
      }
      if (std::chrono::steady_clock::now() >= next_retry) {
        retry_failed();
        next_retry = std::chrono::steady_clock::now() + kRetryEvery;
      }
    }
  }

  void handle(const inotify_event& ev, std::vector<PendingFrom>& from) {
    // Only a rename's second half may come between its halves; anything else ends the wait, so
    // events keep their order (a folder moved away and made again at once stays watched).
    if (!(ev.mask & (IN_MOVED_FROM | IN_MOVED_TO))) flush_from(from);
    if (ev.mask & IN_Q_OVERFLOW) {
      flush_from(from);
      WatchError e{WatchErrorKind::Overflow, "inotify event queue overflowed", {}, 0};
      {
        std::lock_guard lk(mu_);
        for (const auto& [p, _] : roots_) e.paths.push_back(p);
      }
      if (h_.on_error) h_.on_error(std::move(e));
      return;
    }
    std::string dir, ended;
    {
      std::lock_guard lk(mu_);
      auto it = wd_path_.find(ev.wd);
      if (it == wd_path_.end()) return;
      if (ev.mask & IN_IGNORED) {
        ended = it->second.path;
        forget(ev.wd);
        if (roots_.erase(ended) == 0) ended.clear();
      } else {
        dir = it->second.path;
      }
    }
    if (!ended.empty()) {
      if (h_.on_error) h_.on_error(WatchError{WatchErrorKind::WatchEnded, "watched directory is gone", {ended}, 0});
      return;
    }
    if (dir.empty()) return;
    // An unmounted file system deletes nothing; its directory's rows stay until a scan looks.
    if (ev.mask & IN_UNMOUNT) note_unmounted(dir);
    if (ev.mask & (IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) return;
    if (ev.len == 0 || ev.name[0] == '\0') return;
    const std::string path = join(dir, ev.name);
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      const auto now = std::chrono::steady_clock::now();
      const bool close = (ev.mask & IN_CLOSE_WRITE) != 0;
      auto [it, first] = written_.try_emplace(path, Written{now, false, false});
      Written& w = it->second;
      // A close ends a file's writing: the first one after a report goes out at once, so that a
      // file saved is not a second late.
      if (!first && now - w.at < kWriteEvery && !(close && !w.closed)) {
        w.held = true;
        return;
      }
      w = {now, false, close};
      emit(WatchEventKind::ModifyData, {path}, false);
      return;
    }
    settle_written(path, is_dir);
    if (ev.mask & IN_MOVED_FROM) {
      from.push_back({ev.cookie, path, is_dir, std::chrono::steady_clock::now()});
      return;
    }
    if (ev.mask & IN_MOVED_TO) {
      for (auto it = from.begin(); it != from.end(); ++it) {
        if (it->cookie != ev.cookie) continue;
        std::string old = it->path;
        from.erase(it);
        if (is_dir) moved_directory(old, path);
        emit(WatchEventKind::ModifyNameBoth, {old, path}, is_dir);
        return;
      }
      emit(WatchEventKind::ModifyNameTo, {path}, is_dir);
      if (is_dir) adopt_directory(path);
      return;
    }
    if (ev.mask & IN_CREATE) {
      emit(WatchEventKind::Create, {path}, is_dir);
      if (is_dir) adopt_directory(path);
      return;
    }
    if (ev.mask & IN_DELETE) {
      emit(WatchEventKind::Remove, {path}, is_dir);
      return;
    }
    if (ev.mask & IN_ATTRIB) emit(WatchEventKind::ModifyMetadataAny, {path}, is_dir);
  }

  struct Entry {
    std::string path;
    bool recursive = true;
  };

  int fd_;
  int wake_;
  DirWatchHandler h_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::unordered_map<int, Entry> wd_path_;
  std::map<std::string, int> path_wd_;
  std::map<std::string, Root> roots_;
  std::set<std::string> away_mounts_;  // mount points below a root whose drive is unplugged
  std::unordered_map<std::string, Written> written_;  // the reader thread's own
  int last_errno_ = 0;
};

}  // namespace

support::Result<std::unique_ptr<DirWatcher>> create_linux_dir_watcher(DirWatchHandler handler) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return support::err(std::string("inotify_init1: ") + std::strerror(errno));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return support::err(std::string("eventfd: ") + std::strerror(e));
  }
  auto w = std::make_unique<InotifyWatcher>(fd, wake, std::move(handler));
  VX_TRY(w->start());
  return std::unique_ptr<DirWatcher>(std::move(w));
}

}  // namespace tessaro_lib::platform
