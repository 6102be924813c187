/*
 * Answers directory listings, metadata, identity and open checks from a map of full paths to
 * nodes. The add methods build the tree through ensure, which keeps each node's name in its
 * parent's children. open_directory copies those names into a listing, and the listing sends
 * metadata requests back through the file system by full path. Injected faults are looked up
 * before the tree, so a path can fail even when it was not added.
 */
#include "platform/fake/fake_directory_enum.h"

#include <cerrno>

namespace tessaro_lib::platform {

namespace {

std::string parent_of(const std::string& p) {
  auto i = p.rfind('/');
  // "/a" has its only slash at 0 and gives "/", where the substr below would give an empty string;
  // "/a/b" gives "/a".
  if (i == std::string::npos || i == 0) return "/";
  return p.substr(0, i);
}
std::string name_of(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// Entries are a snapshot taken at open, while stat_entry asks the live tree, so a file removed or
// made to vanish after the open is still listed but its metadata read gives ENOENT. It holds a
// reference to the file system, which must outlive it.
class FakeListing final : public DirectoryListing {
 public:
  FakeListing(FakeFileSystem& fs, std::string dir, std::vector<DirEntry> entries, uint64_t dev,
              std::optional<FakeFileSystem::EntryFault> fault)
      : fs_(fs), dir_(std::move(dir)), entries_(std::move(entries)), dev_(dev), fault_(fault) {}
  uint64_t device() const override { return dev_; }
  // The same answers and faults as the entry's full path.
  std::variant<EntryStat, OsError> stat_entry(const std::string& name) override {
    return fs_.stat_no_follow(dir_ == "/" ? "/" + name : dir_ + "/" + name);
  }
  std::optional<std::variant<DirEntry, OsError>> next() override {
    // With entries a, b, c and a fault at position 1, a one-off fault gives a, error, c. A
    // repeating one leaves pos_ in place and gives a, error, error and so on without reaching the
    // end, so the caller has to limit its retries.
    if (fault_ && pos_ == fault_->position) {
      const int code = fault_->code;
      if (!fault_->repeat) {
        fault_.reset();
        ++pos_;  // a one-off fault loses that entry
      }
      return std::variant<DirEntry, OsError>(os_error(code));
    }
    if (pos_ >= entries_.size()) return std::nullopt;
    return std::variant<DirEntry, OsError>(entries_[pos_++]);
  }

 private:
  FakeFileSystem& fs_;
  std::string dir_;
  std::vector<DirEntry> entries_;
  size_t pos_ = 0;
  uint64_t dev_;
  std::optional<FakeFileSystem::EntryFault> fault_;
};

}  // namespace

// The caller holds mu_. An existing node comes back unchanged, even when its kind differs from the
// one asked for. For a new one, missing parents are made first: on an empty tree "/a/b" creates
// "/" with inode 100, "/a" with 101 and "/a/b" with 102. The name joins the parent's children just
// once, at creation.
FakeFileSystem::Node& FakeFileSystem::ensure(const std::string& path, EntryKind kind) {
  auto it = nodes_.find(path);
  if (it != nodes_.end()) return it->second;
  if (path != "/") {
    const std::string parent = parent_of(path);
    if (!nodes_.count(parent)) ensure(parent, EntryKind::Directory);
    nodes_[parent].children.push_back(name_of(path));
  }
  Node& n = nodes_[path];
  n.stat.kind = kind;
  n.stat.inode = next_inode_++;
  // Taken from the parent at creation, so nodes made below a directory on device 2 are on device 2
  // too; changing a directory's device later leaves its existing children as they were.
  n.stat.device = path == "/" ? 1 : nodes_[parent_of(path)].stat.device;
  return n;
}

void FakeFileSystem::add_dir(const std::string& path, uint64_t device, std::optional<bool> mount_root) {
  std::lock_guard lk(mu_);
  Node& n = ensure(path, EntryKind::Directory);
  n.stat.device = device;
  n.stat.mount_root = mount_root;
}
void FakeFileSystem::add_file(const std::string& path, uint64_t size, int64_t mtime) {
  std::lock_guard lk(mu_);
  Node& n = ensure(path, EntryKind::Regular);
  n.stat.size = size;
  n.stat.modified_sec = n.stat.changed_sec = n.stat.accessed_sec = mtime;
  n.stat.birth_sec = mtime;
}
void FakeFileSystem::add_special(const std::string& path, EntryKind kind) {
  std::lock_guard lk(mu_);
  ensure(path, kind);
}

int FakeFileSystem::open_count() const {
  std::lock_guard lk(mu_);
  return opens_;
}

std::variant<std::unique_ptr<DirectoryListing>, OsError> FakeFileSystem::open_directory(const std::string& path) {
  std::lock_guard lk(mu_);
  // Counted before the fault checks, so refused and failed opens count as well.
  ++opens_;
  if (auto r = refused_.find(path); r != refused_.end()) return os_error(r->second);
  if (auto f = failed_.find(path); f != failed_.end()) return os_error(f->second);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return os_error(ENOENT);
  if (it->second.stat.kind != EntryKind::Directory) return os_error(ENOTDIR);
  std::vector<DirEntry> entries;
  for (const auto& c : it->second.children) {
    const std::string child = path == "/" ? "/" + c : path + "/" + c;
    entries.push_back(DirEntry{c, nodes_[child].stat.kind});
  }
  std::optional<EntryFault> fault;
  if (auto f = entry_faults_.find(path); f != entry_faults_.end()) fault = f->second;
  return std::unique_ptr<DirectoryListing>(new FakeListing(*this, path, std::move(entries), it->second.stat.device, fault));
}

std::variant<EntryStat, OsError> FakeFileSystem::stat_no_follow(const std::string& path) {
  std::lock_guard lk(mu_);
  if (auto f = failed_.find(path); f != failed_.end()) return os_error(f->second);
  if (vanished_.count(path)) return os_error(ENOENT);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return os_error(ENOENT);
  return it->second.stat;
}

std::variant<FileIdentity, OsError> FakeFileSystem::read_identity(const std::string& path, bool is_directory) {
  std::lock_guard lk(mu_);
  if (vanished_.count(path)) return os_error(ENOENT);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return os_error(ENOENT);
  const EntryStat& st = it->second.stat;
  const bool dir = st.kind == EntryKind::Directory;
  // A symlink is refused whichever type the caller expects. Code 0 marks a refusal by type, not by
  // an errno.
  if (st.kind == EntryKind::Symlink || dir != is_directory) return OsError{0, "unsupported directory entry"};
  return FileIdentity{path, st.device, st.inode};
}

std::optional<OsError> FakeFileSystem::open_for_reading(const std::string& path) {
  std::lock_guard lk(mu_);
  if (auto f = failed_.find(path); f != failed_.end()) return os_error(f->second);
  if (vanished_.count(path)) return os_error(ENOENT);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return os_error(ENOENT);
  // As an open with O_NOFOLLOW answers for a link.
  if (it->second.stat.kind == EntryKind::Symlink) return os_error(ELOOP);
  return std::nullopt;
}

void FakeFileSystem::remove(const std::string& path) {
  std::lock_guard lk(mu_);
  // The trailing slash keeps siblings apart: removing "/a" drops "/a/x" but not "/ab".
  const std::string below = path + "/";
  for (auto it = nodes_.begin(); it != nodes_.end();)
    it = (it->first == path || it->first.rfind(below, 0) == 0) ? nodes_.erase(it) : std::next(it);
  auto parent = nodes_.find(parent_of(path));
  if (parent != nodes_.end()) std::erase(parent->second.children, name_of(path));
}

}  // namespace tessaro_lib::platform
