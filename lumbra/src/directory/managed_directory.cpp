/*
 * Wraps another directory so that the files created through it, dot names aside, are listed and
 * can be collected once unused. Writes save the name in the list before the file itself is made;
 * open_read() checks version and checksum, then gives out the body without its footer. Copies
 * share one MetaInformation, so they see the same list and the same damage. Changes to the list
 * are numbered under mu, and save_managed() is called after mu is released and compares that
 * number with the one last saved. garbage_collect() deletes first and unlists afterwards.
 */
#include "lumbra/src/directory/managed_directory.h"

#include <algorithm>
#include <mutex>

#include "lumbra/base/utf8.h"
#include "lumbra/src/common/json.h"
#include "lumbra/src/common/log.h"
#include "lumbra/src/directory/footer.h"

namespace lumbra {

namespace {
constexpr const char* kTarget = "lumbra::directory::managed_directory";
const Path kManagedFile = ".managed.json";

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string lossy_utf8(std::span<const uint8_t> b) {
  std::string out;
  size_t i = 0;
  while (i < b.size()) {
    // The lead byte gives the length, or 0 if it can start no sequence. Bad bytes are replaced one
    // at a time: E2 82 at the end of the input lacks its third byte, so it becomes two U+FFFD, and
    // a good byte after a bad one is kept.
    size_t len = b[i] < 0x80 ? 1 : (b[i] & 0xE0) == 0xC0 ? 2 : (b[i] & 0xF0) == 0xE0 ? 3 : (b[i] & 0xF8) == 0xF0 ? 4 : 0;
    if (len && i + len <= b.size() && is_valid_utf8(b.subspan(i, len))) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}
}  // namespace

// A name that is not valid UTF-8 counts as managed even with a leading dot, and so does an empty
// one.
bool is_managed_name(const Path& path) {
  const std::string& s = path.native();
  if (!is_valid_utf8(s)) return true;
  return s.empty() || s[0] != '.';
}

// Refuses "a/b", "..", absolute paths and names with a backslash or a NUL byte; the last would end
// the name early in a system call.
bool is_flat_file_name(const Path& path) {
  const std::string& s = path.native();
  if (s.empty() || s == "." || s == "..") return false;
  if (path.is_absolute()) return false;
  return s.find('/') == std::string::npos && s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

LResult<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto meta = std::make_shared<MetaInformation>();
  auto r = directory->atomic_read(kManagedFile);
  if (r.ok()) {
    std::string text = lossy_utf8(*r);
    auto parsed = json::parse(text);
    bool ok = parsed.ok() && parsed->is_array();
    if (ok) {
      for (const auto& item : parsed->items()) ok = ok && item.is_string();
    }
    if (!ok) {
      // Picks what to report: the syntax error, else the wrong top-level type, else (below) the
      // first item that is not a string.
      json::Error e = parsed.ok() ? json::invalid_type(*parsed, "a sequence of strings") : parsed.error();
      if (parsed.ok() && parsed->is_array()) {
        for (const auto& item : parsed->items())
          if (!item.is_string()) {
            e = json::invalid_type(item, "a string");
            break;
          }
      }
      return fail(LumbraError::data_corruption(kManagedFile, "Managed file cannot be deserialized: " + e.debug() + ". "));
    }
    // Listed at change 0, where saved starts too, so registering one of these names again writes
    // nothing. A name that stands twice in the file is listed once.
    for (const auto& item : parsed->items()) meta->managed_paths.try_emplace(item.as_string(), 0);
  } else {
    const OpenReadError& e = r.error();
    if (e.is_file_does_not_exist()) {
      // A new index: nothing is written until the first managed file.
    } else if (auto* inc = std::get_if<OpenReadError::IncompatibleIndex>(&e.v)) {
      return fail(LumbraError(LumbraError::IncompatibleIndex{inc->incompatibility}));
    } else {
      return fail(LumbraError(e));
    }
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

// The list is shared, not copied: a clone with a list of its own would save over the names the
// other had added.
ManagedDirectory::ManagedDirectory(const ManagedDirectory& other)
    : directory_(other.directory_->box_clone()), meta_(other.meta_) {}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const { return std::make_unique<ManagedDirectory>(*this); }

std::string ManagedDirectory::debug() const {
  std::string paths;
  {
    std::shared_lock lk(meta_->mu);
    for (const auto& [p, change] : meta_->managed_paths) {
      if (!paths.empty()) paths += ", ";
      paths += quote_text(p);
    }
  }
  return "ManagedDirectory { directory: " + directory_->debug() + ", meta_informations: MetaInformation { managed_paths: {" +
         paths + "} } }";
}

std::vector<Path> ManagedDirectory::managed_paths() const {
  std::shared_lock lk(meta_->mu);
  std::vector<Path> out;
  out.reserve(meta_->managed_paths.size());
  for (const auto& [p, change] : meta_->managed_paths) out.emplace_back(p);
  return out;
}

IoResult<void> ManagedDirectory::save_managed(uint64_t change) const {
  std::lock_guard save(meta_->save_mu);
  // Another thread's save may have covered this change while we waited. Say three threads made
  // changes 1, 2 and 3 and the first took the list at 1: the second then writes all three and sets
  // saved to 3, and the third returns here.
  if (meta_->saved.load(std::memory_order_relaxed) >= change) return {};
  std::string text;
  uint64_t at;
  {
    std::shared_lock lk(meta_->mu);
    json::Value arr = json::Value::array();
    for (const auto& [p, listed] : meta_->managed_paths) {
      if (!is_valid_utf8(p)) return fail(IoError(IoErrorKind::InvalidData, "path contains invalid UTF-8 characters"));
      arr.items().push_back(json::Value::string(p));
    }
    text = json::write(arr) + "\n";
    // Read under the same lock as the names, so it counts exactly the changes that text holds.
    at = meta_->changes;
  }
  LUMBRA_TRY(directory_->atomic_write(kManagedFile, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  // Only after the write succeeded: on a failure saved stays behind, and the next call for this
  // change tries again.
  meta_->saved.store(at, std::memory_order_release);
  return {};
}

IoResult<void> ManagedDirectory::register_file(const Path& path) const { return register_files({path}); }

void ManagedDirectory::drop_resident_pages(const std::function<bool(const Path&)>& keep) const {
  directory_->drop_resident_pages(keep);
}

std::optional<uint64_t> ManagedDirectory::resident_bytes(const std::function<bool(const Path&)>& of) const {
  return directory_->resident_bytes(of);
}

// The list is rewritten whole at every change, so a segment's files go in with one save, not one
// each: with thousands of segments that save was most of a commit. The save runs outside the lock
// on the set: segments that start together (one per indexing thread) wait for the save in flight
// and then share one, rather than each waiting for all the saves before its own.
IoResult<void> ManagedDirectory::register_files(const std::vector<Path>& paths) const {
  bool was_empty, added = false;
  uint64_t change = 0;  // the latest that listed one of the names
  {
    std::unique_lock lk(meta_->mu);
    was_empty = meta_->managed_paths.empty();
    // One number for the whole batch: with changes at 7 its new names all get 8, and a batch of
    // known names leaves 7.
    const uint64_t next = meta_->changes + 1;
    for (const Path& p : paths) {
      // If no name is managed, change stays 0 and the call returns below without a save.
      if (!is_managed_name(p)) continue;
      const auto [it, inserted] = meta_->managed_paths.try_emplace(p.native(), next);
      added |= inserted;
      // Known names count with the latest of them: if they were listed at 3 and 5, both are on
      // disk only once saved reaches 5.
      change = std::max(change, it->second);
    }
    if (added) meta_->changes = next;
  }
  if (!added) {
    // Listed already, but perhaps not yet saved: the save that listed them may still be to come,
    // or may have failed. Saving here waits for one in flight and then finds the names on disk.
    if (meta_->saved.load(std::memory_order_acquire) >= change) return {};
    return save_managed(change);
  }
  LUMBRA_TRY(save_managed(change));
  if (was_empty) return directory_->sync_directory();
  return {};
}

Result<WritePtr, OpenWriteError> ManagedDirectory::open_write(const Path& path) const {
  // Listed and saved before the file exists: a crash in between leaves a name without a file,
  // which garbage_collect() clears. The other order could leave a file that no list names and no
  // collection deletes.
  if (auto r = register_file(path); !r.ok()) return fail(OpenWriteError::io(std::move(r).error(), path));
  auto w = directory_->open_write(path);
  if (!w.ok()) return fail(std::move(w).error());
  // The inner directory's buffer is taken off and a new one put outside the FooterWriter, so the
  // bytes are buffered once, ahead of the CRC.
  std::unique_ptr<FileWriter> file = (*w)->into_inner();
  return std::make_unique<BufferedWriter>(std::make_unique<FooterWriter>(std::move(file)));
}

IoResult<void> ManagedDirectory::atomic_write(const Path& path, std::span<const uint8_t> bytes) const {
  // No footer is added, so such a file is read back with atomic_read(); open_read() would look for
  // a trailer and refuse it.
  LUMBRA_TRY(register_file(path));
  return directory_->atomic_write(path, bytes);
}

Result<FileSlice, OpenReadError> ManagedDirectory::open_read(const Path& path) const {
  auto slice = directory_->open_read(path);
  if (!slice.ok()) return fail(std::move(slice).error());
  auto split = Footer::extract(*slice);
  if (!split.ok()) return fail(OpenReadError::io(std::move(split).error(), path));
  // Before the checksum: a file of another format is reported as that, without its body being
  // read.
  if (auto inc = split->first.is_compatible()) return fail(OpenReadError{OpenReadError::IncompatibleIndex{*inc}});
  // A damaged file is refused when it opens, never served: its body must give the footer's CRC.
  if (auto v = split->first.verify_body(split->second); !v.ok()) return fail(OpenReadError::io(std::move(v).error(), path));
  return std::move(split->second);
}

Result<void, OpenReadError> ManagedDirectory::verify_changed_files() const {
  // Taking the names clears them in the inner directory, so a failure must be kept in meta_: the
  // next call may not hear of the file again.
  for (const Path& p : directory_->take_changed_files()) {
    auto again = open_read(p);
    if (again.ok()) {
      log::warn(kTarget, "File " + quoted_path(p) + " was written to while open; its checksum still holds");
      continue;
    }
    if (again.error().is_file_does_not_exist()) continue;  // collected since: nothing reads it
    log::error(kTarget, "File " + quoted_path(p) + " changed while open: " + again.error().debug());
    std::lock_guard lk(meta_->damage_mu);
    if (!meta_->damage) meta_->damage = std::move(again).error();
    // Set after damage is filled, so whoever sees the flag finds the error there.
    meta_->damaged.store(true, std::memory_order_release);
  }
  // Spares the usual call the mutex.
  if (!meta_->damaged.load(std::memory_order_acquire)) return {};
  std::lock_guard lk(meta_->damage_mu);
  return fail(*meta_->damage);
}

namespace {
// Serves the body alone: its length and offsets leave out the footer that open_read() cut off.
class SliceHandle final : public FileHandle {
 public:
  explicit SliceHandle(FileSlice s) : s_(std::move(s)) {}
  uint64_t len() const override { return s_.len(); }
  std::string debug() const override { return s_.debug(); }
  IoResult<OwnedBytes> read_bytes(uint64_t start, uint64_t end) const override { return s_.read_bytes_slice(start, end); }

 private:
  FileSlice s_;
};
}  // namespace

Result<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::get_file_handle(const Path& path) const {
  auto s = open_read(path);
  if (!s.ok()) return fail(std::move(s).error());
  return std::shared_ptr<const FileHandle>(std::make_shared<SliceHandle>(std::move(s).value()));
}

// The name stays listed; a later collection finds the file gone and drops the name then.
Result<void, DeleteError> ManagedDirectory::remove(const Path& path) const { return directory_->remove(path); }
Result<bool, OpenReadError> ManagedDirectory::exists(const Path& path) const { return directory_->exists(path); }
Result<std::vector<uint8_t>, OpenReadError> ManagedDirectory::atomic_read(const Path& path) const {
  return directory_->atomic_read(path);
}
IoResult<void> ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }
Result<DirectoryLock, LockError> ManagedDirectory::acquire_lock(const Lock& lock) const {
  return directory_->acquire_lock(lock);
}
LResult<WatchHandle> ManagedDirectory::watch(WatchCallback cb) const { return directory_->watch(std::move(cb)); }

LResult<GarbageCollectionResult> ManagedDirectory::garbage_collect(
    const std::function<LivingFiles()>& living_files) const {
  log::info(kTarget, "Garbage collect");
  std::vector<Path> candidates;
  {
    // Held while living_files() runs, so that no name can be listed after the living files were
    // gathered and still become a candidate. living_files() must therefore not register files:
    // register_files() needs mu exclusively and could not get it.
    std::shared_lock lk(meta_->mu);
    // Released with the end of this block, before the files are deleted.
    auto lock = directory_->acquire_lock(meta_lock());
    if (!lock.ok()) {
      log::error(kTarget, "Failed to acquire lock for GC");
      return fail(LumbraError::lock_failure(std::move(lock).error()));
    }
    const LivingFiles living = living_files();
    for (const auto& [name, listed] : meta_->managed_paths) {
      if (living.count(name)) continue;
      Path p(name);
      // A hostile or damaged list must not make us delete outside the index directory.
      if (!is_flat_file_name(p)) {
        log::warn(kTarget, "Ignoring managed entry that is not a plain file name: " + quote_text(name));
        continue;
      }
      candidates.push_back(std::move(p));
    }
  }
  GarbageCollectionResult result;
  for (auto& p : candidates) {
    auto r = directory_->remove(p);
    if (r.ok()) {
      log::info(kTarget, "Deleted " + quoted_path(p));
      result.deleted_files.push_back(p);
    } else if (std::holds_alternative<DeleteError::FileDoesNotExist>(r.error().v)) {
      // Already gone, or listed and never created: counted as deleted so that its name leaves the
      // list.
      result.deleted_files.push_back(p);
    } else {
      // Stays listed, so the next collection tries it again.
      result.failed_to_delete_files.push_back(p);
    }
  }
  if (!result.deleted_files.empty()) {
    uint64_t change;
    {
      std::unique_lock lk(meta_->mu);
      for (const auto& p : result.deleted_files) meta_->managed_paths.erase(p.native());
      // Counted even if the save below fails: saved is then behind, and the save of a later change
      // writes the shorter list.
      change = ++meta_->changes;
    }
    // Makes the deletions durable before the shorter list is: the other way round, a crash could
    // bring back a file whose name is no longer listed.
    if (auto r = directory_->sync_directory(); !r.ok()) return fail(LumbraError(std::move(r).error()));
    if (auto r = save_managed(change); !r.ok()) return fail(LumbraError(std::move(r).error()));
  }
  return result;
}

}  // namespace lumbra
