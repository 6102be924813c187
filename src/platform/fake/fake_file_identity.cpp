/*
 * Plays folders and files held in memory behind the open, identify and read steps of a file
 * identity source. An opened node keeps just names and a read position, and each later call looks
 * the file up again, so a test can replace or remove a file between steps and the open node sees
 * the change. Scripted failures are keyed by relative path alone, whatever the folder, and each is
 * used up by the first matching call.
 */
#include "platform/fake/fake_file_identity.h"

#include <algorithm>
#include <cstring>

namespace tessaro_lib::platform::fake {

namespace {

// The static_casts below rely on each node passed in having been made by this source. Two nodes
// opened on one file have separate positions.
struct FakeNode final : FileIdentitySource::Node {
  std::string directory;
  std::string relative;  // empty for the folder itself
  std::size_t position = 0;
};

std::optional<std::string> take(std::map<std::string, std::string>& failures, const std::string& key) {
  auto it = failures.find(key);
  if (it == failures.end()) return std::nullopt;
  // Moved out before the erase, which destroys the stored string.
  std::string code = std::move(it->second);
  failures.erase(it);
  return code;
}

}  // namespace

void FakeFileIdentitySource::add_directory(const std::string& path, std::uint64_t inode) {
  std::lock_guard lk(mu_);
  directories_[path] = inode;
}

void FakeFileIdentitySource::put(const std::string& directory, const std::string& relative, File file) {
  std::lock_guard lk(mu_);
  files_[{directory, relative}] = std::move(file);
}

void FakeFileIdentitySource::remove(const std::string& directory, const std::string& relative) {
  std::lock_guard lk(mu_);
  files_.erase({directory, relative});
}

void FakeFileIdentitySource::fail_open(const std::string& relative, std::string code) {
  std::lock_guard lk(mu_);
  open_failures_[relative] = std::move(code);
}
void FakeFileIdentitySource::fail_identify(const std::string& relative, std::string code) {
  std::lock_guard lk(mu_);
  identify_failures_[relative] = std::move(code);
}
void FakeFileIdentitySource::fail_read(const std::string& relative, std::string code) {
  std::lock_guard lk(mu_);
  read_failures_[relative] = std::move(code);
}

support::Result<std::unique_ptr<FileIdentitySource::Node>> FakeFileIdentitySource::open_directory(const std::string& path) {
  std::lock_guard lk(mu_);
  if (!directories_.count(path)) return support::err(std::string(file_code::kMissing));
  auto n = std::make_unique<FakeNode>();
  n->directory = path;
  return std::unique_ptr<Node>(std::move(n));
}

support::Result<std::unique_ptr<FileIdentitySource::Node>> FakeFileIdentitySource::open_below(Node& directory,
                                                                                             const std::string& relative,
                                                                                             OpenFor) {
  std::lock_guard lk(mu_);
  auto& dir = static_cast<FakeNode&>(directory);
  // Checked before the file is looked up, so a scripted failure is reported, and used up, even for
  // a file that was not put.
  if (auto code = take(open_failures_, relative)) return support::err(*code);
  if (!files_.count({dir.directory, relative})) return support::err(std::string(file_code::kMissing));
  auto n = std::make_unique<FakeNode>();
  n->directory = dir.directory;
  n->relative = relative;
  return std::unique_ptr<Node>(std::move(n));
}

support::Result<OpenedIdentity> FakeFileIdentitySource::identify(Node& file, Node& directory) {
  std::lock_guard lk(mu_);
  auto& f = static_cast<FakeNode&>(file);
  auto& d = static_cast<FakeNode&>(directory);
  if (auto code = take(identify_failures_, f.relative)) return support::err(*code);
  auto it = files_.find({f.directory, f.relative});
  if (it == files_.end()) return support::err(std::string(file_code::kMissing));
  OpenedIdentity id;
  // final_path lets a test make the opened file appear to lie outside the folder; without it the
  // path is the folder, a slash and the relative path.
  id.file = {it->second.final_path.value_or(f.directory + "/" + f.relative), 1, it->second.inode};
  // The folder is the one passed in, not the one the file was opened from. Its inode is 0 when it
  // was not added.
  id.directory = {d.directory, 1, directories_.count(d.directory) ? directories_[d.directory] : 0};
  id.regular = it->second.regular;
  id.links = it->second.links;
  id.size = it->second.content.size();
  id.modified_ns = it->second.modified_ns;
  id.changed_ns = it->second.modified_ns;
  return id;
}

support::Result<std::size_t> FakeFileIdentitySource::read(Node& file, char* buffer, std::size_t capacity) {
  std::lock_guard lk(mu_);
  auto& f = static_cast<FakeNode&>(file);
  if (auto code = take(read_failures_, f.relative)) return support::err(*code);
  auto it = files_.find({f.directory, f.relative});
  // A file removed after its open fails here as an I/O error, whereas identify reports it missing.
  if (it == files_.end()) return support::err(std::string(file_code::kIoFailed));
  const auto& c = it->second.content;
  // The inner min stops the unsigned subtraction from wrapping when the content was replaced by
  // something shorter: at position 8 with 5 bytes left in the file, 5 - 5 gives 0. Ten bytes read
  // with capacity 4 come as 4, 4, 2 and then 0, which marks the end.
  const std::size_t n = std::min(capacity, c.size() - std::min(c.size(), f.position));
  if (n) std::memcpy(buffer, c.data() + f.position, n);
  f.position += n;
  return n;
}

}  // namespace tessaro_lib::platform::fake
