/*
 * Reads a directory tree through the platform layer in two ways that share the same filter. The
 * walk hands out one event per call: a folder is announced, then read whole into a queue, and the
 * queue is drained before the next folder leaves the stack. The count spreads the same folders
 * over several threads with a locked queue and yields a total against which the walk's visits can
 * be measured. The two must keep the same idea of which folder counts, so a change to entry checks
 * in one belongs in the other too.
 */
#include "scanner/scan/walk.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::scanner::scan {

namespace {

// Reason codes go to the log under their own target, apart from the general scan messages.
constexpr const char* kRecoveryTarget = "tessaro_lib::scanner::scan::recovery";
// Past this length a folder is opened from its open parent: a lookup of the whole path costs
// each folder the depth of the tree, and a deep tree the square of it. At most so many parents
// stay open at a time (a handle each).
constexpr size_t kRelativeOpenLength = 1024;
// The limit counts waiting folders, not distinct handles: ten subfolders of one parent use ten
// places though they share one listing. Past it, a folder is opened by its whole path.
constexpr size_t kHeldParentLimit = 64;

// Asked before `allowed` is looked at, because rules that could not be evaluated are to be
// reported as an unread part, not taken as an exclusion.
bool rules_unavailable(const utils::path_utils::ScanPathDecision& d) { return d.evaluation_error; }

RangeFailure gitignore_range(const std::string& path) {
  RangeFailure r = io_unavailable_range(support::text::utf8_lossy(path), "filter");
  r.reason_code = "GITIGNORE_UNAVAILABLE";
  return r;
}

}  // namespace

// Adds no second slash below a root such as "/": "/" and "etc" give "/etc", "/a" and "b" give
// "/a/b".
std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The snapshot is captured by value, so the filter may outlive the argument.
WalkFilter filter_of(const gitignore::GitignoreContext& snapshot) {
  return [snapshot](std::string_view path, gitignore::IsDir is_dir) {
    return gitignore::match_path(snapshot, path, is_dir);
  };
}

// The OS code is recorded only when it is not zero.
RangeFailure io_error_range_reason(const std::string& path, const std::string& scope_kind, const std::string& stage,
                                   const platform::OsError& error) {
  RangeFailure r;
  r.path = path;
  r.scope_kind = scope_kind;
  r.failure_stage = stage;
  r.reason_code = scoped_recovery::reason_for_errno(error.code);
  if (error.code != 0) r.os_error_code = error.code;
  VX_DEBUG(kRecoveryTarget, "[SCAN] {} range path={} stage={}: {}", r.reason_code, path, stage, error.message);
  return r;
}

RangeFailure io_unavailable_range(const std::string& path, const std::string& stage) {
  return RangeFailure{path, "subtree", stage, "SCAN_IO_UNAVAILABLE", std::nullopt};
}

SubtreeWalk::SubtreeWalk(std::shared_ptr<platform::FileSystem> fs, WalkFilter filter, std::string root)
    : fs_(std::move(fs)), filter_(std::move(filter)) {
  // The root has no parent listing, so it is opened by its whole path however long that is.
  stack_.push_back(Folder{std::move(root), nullptr, {}});
}

std::optional<WalkEvent> SubtreeWalk::next() {
  for (;;) {
    if (!pending_.empty()) {
      WalkEvent e = std::move(pending_.front());
      pending_.pop_front();
      return e;
    }
    // The folder was announced by an earlier call and is read now. It is cleared before the read,
    // so an exception there does not make a later call read it again.
    if (current_) {
      Folder dir = std::move(*current_);
      current_.reset();
      read_directory(std::move(dir));
      continue;
    }
    if (stack_.empty()) return std::nullopt;
    // Taken from the back, so the subfolders just found come before older siblings; this makes the
    // walk depth-first.
    current_ = std::move(stack_.back());
    stack_.pop_back();
    if (current_->parent) --held_parents_;
    return WalkEvent(DirectoryVisited{});
  }
}

void SubtreeWalk::read_directory(Folder folder) {
  using gitignore::IsDir;
  const std::string& dir = folder.path;
  // A subfolder was judged when it was queued, but the root has not been judged before this point.
  const auto self = filter_(dir, IsDir::Yes);
  if (rules_unavailable(self)) {
    pending_.push_back(Incomplete{gitignore_range(dir)});
    return;
  }
  if (!self.allowed) return;
  const std::string dir_text = support::text::utf8_lossy(dir);
  std::optional<std::variant<std::unique_ptr<platform::DirectoryListing>, platform::OsError>> opened;
  // An error from the parent's open is final: the whole path is tried only when there was no
  // parent to open from.
  if (folder.parent) opened = folder.parent->open_subdirectory(folder.name);
  // Dropped before the listing is read, so a deep chain does not keep its ancestors' handles open
  // through this folder.
  folder.parent.reset();
  if (!opened) opened = fs_->open_directory(dir);
  if (auto* e = std::get_if<platform::OsError>(&*opened)) {
    pending_.push_back(Incomplete{io_error_range_reason(dir_text, "subtree", "read_dir", *e)});
    return;
  }
  std::shared_ptr<platform::DirectoryListing> listing =
      std::move(std::get<std::unique_ptr<platform::DirectoryListing>>(*opened));
  const uint64_t dir_device = listing->device();
  uint32_t invalid = 0;
  bool last_failed = false;
  std::vector<std::string> subdirs;
  while (auto item = listing->next()) {
    if (auto* e = std::get_if<platform::OsError>(&*item)) {
      // An enumeration that fails again without progress ends this folder.
      if (last_failed) break;
      last_failed = true;
      pending_.push_back(Incomplete{io_error_range_reason(dir_text, "subtree", "read_entry", *e)});
      continue;
    }
    last_failed = false;
    const auto& entry = std::get<platform::DirEntry>(*item);
    if (!support::text::is_valid_utf8(entry.name)) {
      ++invalid;
      continue;
    }
    const std::string path = join_path(dir, entry.name);
    switch (entry.kind) {
      case platform::EntryKind::Directory: {
        // The kind in the listing may be out of date, so the entry is looked at again before it is
        // queued.
        auto probe = listing->stat_entry(entry.name);
        if (std::holds_alternative<platform::OsError>(probe)) {
          pending_.push_back(Incomplete{io_unavailable_range(path, "reparse_probe")});
          break;
        }
        const auto& st = std::get<platform::EntryStat>(probe);
        // A link that replaced the folder, or another mount, is never entered.
        const bool foreign = st.kind != platform::EntryKind::Directory || platform::is_another_mount(st, dir_device);
        // For a foreign entry the answer matters only if the rules could not be evaluated. It
        // yields no visit, just as the count leaves it out.
        const auto d = filter_(path, foreign ? IsDir::No : IsDir::Yes);
        if (rules_unavailable(d)) {
          pending_.push_back(Incomplete{gitignore_range(path)});
          break;
        }
        if (foreign) break;
        if (d.allowed) {
          // Size is in bytes: a path of 1023 is opened whole, one of 1024 from its parent while
          // places remain.
          const bool relative = path.size() >= kRelativeOpenLength && held_parents_ < kHeldParentLimit;
          if (relative) ++held_parents_;
          // Pushed with the shared listing, which stays open until the last waiting child lets go
          // of it. A refused folder is announced in the branch below instead, since the count
          // includes it as well.
          stack_.push_back(Folder{path, relative ? listing : nullptr, relative ? entry.name : std::string()});
        } else
          pending_.push_back(DirectoryVisited{});
        break;
      }
      case platform::EntryKind::Regular: {
        const auto d = filter_(path, IsDir::No);
        if (rules_unavailable(d))
          pending_.push_back(Incomplete{gitignore_range(path)});
        else if (d.allowed)
          pending_.push_back(FileFound{path, listing->stat_entry(entry.name)});
        break;
      }
      case platform::EntryKind::Symlink: {
        // A link is not admitted whatever the filter says; it is asked so that unreadable rules
        // are still reported.
        const auto d = filter_(path, IsDir::No);
        if (rules_unavailable(d)) pending_.push_back(Incomplete{gitignore_range(path)});
        break;
      }
      case platform::EntryKind::Other:
        // FIFOs, sockets and devices are not files a person keeps.
        break;
    }
  }
  listing.reset();
  if (invalid > 0) {
    VX_WARN(kLogTarget, "[SCANNER] Skipped {} names that are not valid UTF-8 in {}", invalid, dir_text);
    pending_.push_back(InvalidNames{dir_text, invalid});
  }
}

std::optional<WalkEvent> traverse_subtree(SubtreeWalk& walk) { return walk.next(); }

// Examples: 0 gives 4, 6 stays 6, 16 gives 8.
unsigned counting_workers(unsigned reported) {
  if (reported == 0) return 4;
  return reported > 8 ? 8 : reported;
}

// The filter and the file system are called from several threads at once, so both must bear that.
// Failures do not stop the count; they clear `complete`, and the total is then what could be
// reached.
DirectoryProgressPlan count_directories_parallel(const std::shared_ptr<platform::FileSystem>& fs,
                                                 const WalkFilter& filter, const std::string& root,
                                                 unsigned workers) {
  using Folder = SubtreeWalk::Folder;
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Folder> paths;
    // Folders queued or being read, starting with the root. An empty queue alone does not mean the
    // end, because a busy worker may still add children.
    uint64_t pending = 1;
    bool done = false;
  } q;
  q.paths.push_back(Folder{root, nullptr, {}});
  std::atomic<size_t> held_parents{0};
  std::atomic<uint64_t> count{1};
  std::atomic<bool> complete{true};

  auto release = [&](std::vector<Folder>&& children) {
    std::lock_guard lk(q.mu);
    for (auto& c : children) q.paths.push_back(std::move(c));
    // The children are added and their folder is taken off under one lock: a root with three
    // subfolders gives 1 + 3 - 1 = 3. Zero is reached only when no folder is queued or in work.
    q.pending = q.pending + children.size() - 1;
    if (q.pending == 0) {
      q.done = true;
      q.cv.notify_all();
    } else if (!children.empty()) {
      q.cv.notify_all();
    }
  };
  auto read_one = [&](Folder folder, std::vector<Folder>& children) {
    const std::string& dir = folder.path;
    const auto self = filter(dir, gitignore::IsDir::Yes);
    if (self.evaluation_error) complete = false;
    if (!self.allowed) return;
    std::optional<std::variant<std::unique_ptr<platform::DirectoryListing>, platform::OsError>> opened;
    if (folder.parent) opened = folder.parent->open_subdirectory(folder.name);
    folder.parent.reset();
    if (!opened) opened = fs->open_directory(dir);
    if (std::holds_alternative<platform::OsError>(*opened)) {
      complete = false;
      return;
    }
    std::shared_ptr<platform::DirectoryListing> listing =
        std::move(std::get<std::unique_ptr<platform::DirectoryListing>>(*opened));
    const uint64_t dev = listing->device();
    uint64_t local = 0;
    bool last_failed = false;
    while (auto item = listing->next()) {
      if (std::holds_alternative<platform::OsError>(*item)) {
        complete = false;
        if (last_failed) break;
        last_failed = true;
        continue;
      }
      last_failed = false;
      const auto& e = std::get<platform::DirEntry>(*item);
      if (e.kind != platform::EntryKind::Directory || !support::text::is_valid_utf8(e.name)) continue;
      const std::string path = join_path(dir, e.name);
      auto probe = listing->stat_entry(e.name);
      if (std::holds_alternative<platform::OsError>(probe)) {
        complete = false;
        continue;
      }
      const auto& st = std::get<platform::EntryStat>(probe);
      if (st.kind != platform::EntryKind::Directory || platform::is_another_mount(st, dev)) continue;
      // Counted before the filter is asked, so a refused folder is included, as the walk announces
      // it too.
      ++local;
      const auto d = filter(path, gitignore::IsDir::Yes);
      if (d.evaluation_error) complete = false;
      // A folder with no subfolder adds nothing more: it is not listed.
      if (d.allowed && !d.evaluation_error && st.subdirectories != std::optional<uint64_t>(0)) {
        // Taken before it is tested, so that workers side by side cannot pass the limit together.
        bool relative = path.size() >= kRelativeOpenLength && held_parents.fetch_add(1) < kHeldParentLimit;
        if (!relative && path.size() >= kRelativeOpenLength) held_parents.fetch_sub(1);
        children.push_back(Folder{path, relative ? listing : nullptr, relative ? e.name : std::string()});
      }
    }
    count += local;
  };
  auto worker = [&] {
    for (;;) {
      Folder dir;
      {
        std::unique_lock lk(q.mu);
        // Wakes for work or for the end; an empty queue after the wait therefore means the end.
        q.cv.wait(lk, [&] { return !q.paths.empty() || q.done; });
        if (q.paths.empty()) return;
        dir = std::move(q.paths.front());
        q.paths.pop_front();
      }
      if (dir.parent) --held_parents;
      std::vector<Folder> children;
      try {
        read_one(std::move(dir), children);
      } catch (...) {
        // A worker that fails still releases its directory so the others can end.
        complete = false;
        children.clear();
      }
      release(std::move(children));
    }
  };
  std::vector<std::thread> threads;
  const unsigned n = workers == 0 ? 1 : workers;
  for (unsigned i = 0; i < n; ++i) {
    // If a thread cannot be started, those already running do the work, or the calling thread when
    // there are none.
    try {
      threads.emplace_back(worker);
    } catch (...) {
      complete = false;
      break;
    }
  }
  if (threads.empty()) worker();
  // The workers use this function's locals by reference, so they must end before it returns.
  for (auto& t : threads) t.join();
  const uint64_t c = count.load();
  // A total beyond 32 bits is held at 4294967295 instead of wrapping.
  return DirectoryProgressPlan{static_cast<uint32_t>(c > 0xFFFFFFFFull ? 0xFFFFFFFFull : (c == 0 ? 1 : c)),
                               complete.load()};
}

}  // namespace tessaro_lib::scanner::scan
