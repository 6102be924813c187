#include "lumbra/src/directory/mmap_directory.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lumbra/base/crc32.h"
#include "lumbra/base/utf8.h"
#include "lumbra/src/common/log.h"
#include "lumbra/src/common/thread_name.h"
#include "lumbra/src/directory/file_syncs.h"

namespace lumbra {

namespace {
constexpr const char* kTarget = "lumbra::directory::mmap_directory";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The names of one directory's mapped files that were written to since they were mapped.
struct ChangedFiles {
  std::mutex mu;
  std::set<std::string> names;
  std::atomic<bool> pending{false};  // names is not empty: a search's look costs one load
  void add(const std::string& name) {
    std::lock_guard lk(mu);
    names.insert(name);
    pending.store(true, std::memory_order_release);
  }
  std::vector<Path> take() {
    if (!pending.load(std::memory_order_acquire)) return {};
    std::lock_guard lk(mu);
    pending.store(false, std::memory_order_relaxed);
    std::vector<Path> out(names.begin(), names.end());
    names.clear();
    return out;
  }
};

// A file cut while it is mapped faults (SIGBUS) on every read past its new end, and a disk that
// fails a read does the same: either would end the program. The mapped ranges are registered,
// and a fault inside one replaces the rest of that range with zero pages, which the reader takes
// for damage and the checks of the files find by its size. A fault elsewhere keeps the default
// behaviour.
namespace fault_guard {

// Slots come in chunks added as more files are mapped at once (never removed: the handler walks
// them without a lock), so every mapping is guarded however many there are.
constexpr std::size_t kChunkSlots = 4096;
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::size_t> len{0};
  std::atomic<bool> faulted{false};
};
struct Chunk {
  Slot slots[kChunkSlots];
  std::atomic<std::size_t> used{0};
  std::atomic<std::size_t> hint{0};  // where the last slot was taken: freed ones are found first
  std::atomic<Chunk*> next{nullptr};
};
Chunk g_first;
std::mutex g_grow;
std::atomic<std::uint64_t> g_faults{0};
struct sigaction g_previous {};

void on_fault(int sig, siginfo_t* info, void* ctx) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Chunk* c = &g_first; c; c = c->next.load(std::memory_order_acquire)) {
    for (auto& slot : c->slots) {
      const std::uintptr_t b = slot.begin.load(std::memory_order_acquire);
      const std::size_t n = slot.len.load(std::memory_order_acquire);
      if (b == 0 || at < b || at >= b + n) continue;
      const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      const std::uintptr_t from = at & ~(page - 1);
      if (::mmap(reinterpret_cast<void*>(from), b + n - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                 0) != MAP_FAILED) {
        slot.faulted.store(true, std::memory_order_release);
        g_faults.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      goto fallback;
    }
  }
fallback:
  // Not ours (or the zero pages failed): whatever was there before.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) return g_previous.sa_sigaction(sig, info, ctx);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler) {
    return g_previous.sa_handler(sig);
  }
  ::signal(sig, SIG_DFL);  // the faulting read runs again and ends the process as it would have
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous);
  });
}

Slot* take(Chunk& c, const void* addr, std::size_t len) {
  if (c.used.load(std::memory_order_relaxed) >= kChunkSlots) return nullptr;
  const std::size_t from = c.hint.load(std::memory_order_relaxed);
  for (std::size_t k = 0; k < kChunkSlots; ++k) {
    const std::size_t i = (from + k) % kChunkSlots;
    Slot& s = c.slots[i];
    std::size_t none = 0;
    if (s.len.load(std::memory_order_relaxed) != 0 || !s.len.compare_exchange_strong(none, len)) continue;
    s.faulted.store(false, std::memory_order_relaxed);
    s.begin.store(reinterpret_cast<std::uintptr_t>(addr), std::memory_order_release);
    c.used.fetch_add(1, std::memory_order_relaxed);
    c.hint.store((i + 1) % kChunkSlots, std::memory_order_relaxed);
    return &s;
  }
  return nullptr;
}

// The slot of a new mapping; null only when no memory is left for another chunk.
Slot* add(const void* addr, std::size_t len) {
  install();
  for (Chunk* c = &g_first; c; c = c->next.load(std::memory_order_acquire)) {
    if (Slot* s = take(*c, addr, len)) return s;
  }
  std::lock_guard lk(g_grow);
  Chunk* last = &g_first;
  for (Chunk* c = &g_first; c; c = c->next.load(std::memory_order_acquire)) {
    if (Slot* s = take(*c, addr, len)) return s;  // freed or added while we waited
    last = c;
  }
  auto* grown = new (std::nothrow) Chunk;
  if (!grown) return nullptr;
  Slot* s = take(*grown, addr, len);
  last->next.store(grown, std::memory_order_release);
  return s;
}

Chunk* chunk_of(const Slot* s) {
  for (Chunk* c = &g_first; c; c = c->next.load(std::memory_order_acquire))
    if (s >= c->slots && s < c->slots + kChunkSlots) return c;
  return nullptr;
}

void remove(Slot* s) {
  if (!s) return;
  Chunk* c = chunk_of(s);
  s->begin.store(0, std::memory_order_release);
  s->len.store(0, std::memory_order_release);
  if (c) c->used.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t guarded() {
  std::size_t n = 0;
  for (Chunk* c = &g_first; c; c = c->next.load(std::memory_order_acquire)) n += c->used.load(std::memory_order_relaxed);
  return n;
}

}  // namespace fault_guard

// An index file never changes once written, so a write to one that is mapped for reading is
// damage (another program, a tool, a restore over a live index). Every mapped file is watched for
// writes (one inotify instance for the process, read by a thread of its own as the events come);
// the searches ask before they read, so a changed file is checked again before its bytes are used
// instead of at the next periodic check.
namespace change_watch {

struct Owner {
  std::weak_ptr<ChangedFiles> changes;
  std::string name;
};
// Never destroyed: the detached reader thread may still take them while the process runs its
// exit-time destructors. Made on first use, so no other file's start-up code can find them unmade.
struct Shared {
  std::mutex mu;
  std::unordered_map<int, std::vector<Owner>> by_wd;
};
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}
int g_fd = -1;
bool g_tried = false;
bool g_warned = false;
std::atomic<bool> g_reading{false};  // the thread reads the events; otherwise the searches do

void note_unwatched(const std::string& why) {
  if (g_warned) return;
  g_warned = true;
  log::warn(kTarget, "Index files are not watched for writes (" + why +
                         "): a file changed under the running program is found by the periodic check");
}

void drain_locked() {
  if (g_fd < 0) return;
  alignas(struct inotify_event) char buf[8192];
  while (true) {
    const ssize_t n = ::read(g_fd, buf, sizeof buf);
    if (n <= 0) return;  // EAGAIN: nothing more
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: every watched file counts as changed.
        for (auto& [wd, owners] : shared().by_wd)
          for (auto& o : owners)
            if (auto c = o.changes.lock()) c->add(o.name);
        continue;
      }
      auto it = shared().by_wd.find(ev->wd);
      if (it == shared().by_wd.end()) continue;
      if (ev->mask & IN_MODIFY)
        for (auto& o : it->second)
          if (auto c = o.changes.lock()) c->add(o.name);
      if (ev->mask & IN_IGNORED) shared().by_wd.erase(it);  // the watch is gone with its file
    }
  }
}

void read_events() {
  set_current_thread_name("lumbra-file-watch");
  struct pollfd p {};
  p.fd = g_fd;
  p.events = POLLIN;
  while (true) {
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      log::warn(kTarget, std::string("The watch of index files stopped: ") + std::strerror(errno));
      g_reading.store(false);
      return;
    }
    std::lock_guard lk(shared().mu);
    drain_locked();
  }
}

// The watch descriptor of the file, or -1 when it cannot be watched.
int add(const Path& full, const std::string& name, const std::shared_ptr<ChangedFiles>& changes) {
  std::lock_guard lk(shared().mu);
  if (!g_tried) {
    g_tried = true;
    g_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_fd < 0) {
      note_unwatched(std::string("inotify: ") + std::strerror(errno));
    } else {
      // For the life of the process, like the instance: without it each search reads the events.
      try {
        g_reading.store(true);
        std::thread(read_events).detach();
      } catch (const std::exception&) {
        g_reading.store(false);
      }
    }
  }
  if (g_fd < 0) return -1;
  const int wd = ::inotify_add_watch(g_fd, full.c_str(), IN_MODIFY);
  if (wd < 0) {
    note_unwatched(std::string("inotify watch: ") + std::strerror(errno));
    return -1;
  }
  shared().by_wd[wd].push_back(Owner{changes, name});
  return wd;
}

void remove(int wd, const ChangedFiles* changes, const std::string& name) {
  if (wd < 0) return;
  std::lock_guard lk(shared().mu);
  drain_locked();  // a write seen before the file goes still counts
  auto it = shared().by_wd.find(wd);
  if (it == shared().by_wd.end()) return;
  auto& owners = it->second;
  auto o = std::find_if(owners.begin(), owners.end(),
                        [&](const Owner& x) { return x.name == name && x.changes.lock().get() == changes; });
  if (o != owners.end()) owners.erase(o);
  if (!owners.empty()) return;
  (void)::inotify_rm_watch(g_fd, wd);
  shared().by_wd.erase(it);
}

// Events not read yet are read now: for the searches when no thread reads them, and for a check
// that must see a write just made.
void drain(bool always) {
  if (!always && g_reading.load(std::memory_order_relaxed)) return;
  std::lock_guard lk(shared().mu);
  drain_locked();
}

}  // namespace change_watch

struct Mmap {
  void* addr = nullptr;
  size_t len = 0;
  fault_guard::Slot* guard = nullptr;
  int watch = -1;
  std::string name;
  std::shared_ptr<ChangedFiles> changes;
  ~Mmap() {
    change_watch::remove(watch, changes.get(), name);
    fault_guard::remove(guard);
    if (addr) ::munmap(addr, len);
  }
};

class MmapHandle final : public FileHandle {
 public:
  explicit MmapHandle(OwnedBytes b) : bytes_(std::move(b)) {}
  uint64_t len() const override { return bytes_.len(); }
  std::string debug() const override { return bytes_.debug(); }
  IoResult<OwnedBytes> read_bytes(uint64_t start, uint64_t end) const override {
    if (start > end || end > bytes_.len()) return fail(IoError(IoErrorKind::InvalidInput, "range out of bounds"));
    return bytes_.slice(start, end);
  }
  // Only whole pages inside the range: a neighbour's page stays mapped. The mapping is shared and
  // read-only, so the pages come back from the page cache when read again.
  void drop_pages(uint64_t start, uint64_t end) const override {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    end = std::min<uint64_t>(end, bytes_.len());
    if (start >= end) return;
    const uintptr_t base = reinterpret_cast<uintptr_t>(bytes_.data());
    const uintptr_t from = (base + start + page - 1) & ~(page - 1), to = (base + end) & ~(page - 1);
    if (from < to) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }

 private:
  OwnedBytes bytes_;
};

class PlainFileWriter final : public FileWriter {
 public:
  PlainFileWriter(Fd fd, std::shared_ptr<FileSyncs> syncs) : fd_(std::move(fd)), syncs_(std::move(syncs)) {}
  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    if (!fd_.ok()) return fail(IoError::from_os(EBADF));
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) return fail(IoError::last_os_error());
    written_ += static_cast<uint64_t>(n);
    // The disk starts on what is written while the rest is: the sync at the end has less left to
    // wait for. Only a hint; the sync reports any failure.
    if (written_ - started_ >= kWriteBehind) {
      (void)::sync_file_range(fd_.get(), static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                              SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
    return static_cast<size_t>(n);
  }
  IoResult<void> flush() override { return {}; }
  // Synced off this thread: the directory's next sync_directory() waits for it.
  IoResult<void> terminate() override {
    if (!fd_.ok()) return fail(IoError::from_os(EBADF));
    syncs_->submit(fd_.release());
    return {};
  }

 private:
  static constexpr uint64_t kWriteBehind = 1 << 20;
  Fd fd_;
  std::shared_ptr<FileSyncs> syncs_;
  uint64_t written_ = 0, started_ = 0;
};

class FileLock final : public HeldLock {
 public:
  FileLock(Path p, Fd fd) : path_(std::move(p)), fd_(std::move(fd)) {}
  ~FileLock() override { log::debug(kTarget, "Releasing lock " + quoted_path(path_)); }

 private:
  Path path_;
  Fd fd_;
};

IoResult<void> fsync_dir(const Path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.ok()) return fail(IoError::last_os_error());
  if (::fsync(d.get()) != 0 && errno != EINVAL) return fail(IoError::last_os_error());
  return {};
}

IoResult<void> write_all_fd(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os_error());
    }
    if (n == 0) return fail(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Polls meta.json every 500 ms and broadcasts when its checksum changes (the first check counts).
struct MetaFileWatcher {
  std::shared_ptr<const Path> path;
  std::shared_ptr<WatchEventRouter> router = std::make_shared<WatchEventRouter>();
  std::shared_ptr<std::atomic<int>> state = std::make_shared<std::atomic<int>>(0);

  ~MetaFileWatcher() { state->store(2); }

  WatchHandle watch(WatchCallback cb) {
    WatchHandle h = router->subscribe(std::move(cb));
    int expected = 0;
    if (state->compare_exchange_strong(expected, 1)) {
      std::thread t([path = path, router = router, state = state] {
        set_current_thread_name("thread-lumbra-meta-file-watcher");
        std::optional<uint32_t> last;
        while (state->load() == 1) {
          auto sum = meta_file_checksum(*path);
          if (sum.ok() && (!last || *last != *sum)) {
            log::info("lumbra::directory::mmap_directory::file_watcher",
                      "Meta file " + quoted_path(*path) + " was modified");
            (void)router->broadcast().wait();
            last = *sum;
          }
          for (int i = 0; i < 10 && state->load() == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      t.detach();
    }
    return h;
  }
};

}  // namespace

IoResult<uint32_t> meta_file_checksum(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    IoError e = IoError::last_os_error();
    log::warn("lumbra::directory::mmap_directory::file_watcher", "Failed to open meta file " + quoted_path(path) + ": " + e.debug());
    return fail(std::move(e));
  }
  Crc32 crc;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return fail(invalid_data("stream did not contain valid UTF-8"));
    crc.update({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  }
  if (in.bad()) return fail(IoError::from_os(EIO));
  return crc.finalize();
}

struct MmapDirectory::Inner {
  Path root;
  mutable std::mutex cache_mu;
  std::unordered_map<std::string, std::weak_ptr<const Mmap>> cache;
  std::size_t sweep_at = 64;  // cache size at which the entries no reader holds are dropped
  CacheCounters counters;
  MetaFileWatcher watcher;
  std::shared_ptr<ChangedFiles> changes = std::make_shared<ChangedFiles>();
  std::atomic<std::uint64_t> faults_seen{0};
  std::shared_ptr<FileSyncs> syncs = std::make_shared<FileSyncs>();
};

std::uint64_t mapped_read_faults() { return fault_guard::g_faults.load(std::memory_order_relaxed); }
std::size_t guarded_mappings() { return fault_guard::guarded(); }

Result<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const Path& directory) {
  struct stat st;
  if (::stat(directory.c_str(), &st) != 0) return fail(OpenDirectoryError{OpenDirectoryError::DoesNotExist{directory}});
  std::error_code ec;
  Path root = std::filesystem::canonical(directory, ec);
  if (ec) {
    if (ec.value() == EPERM && ::stat(directory.c_str(), &st) == 0) {
      root = directory;
    } else {
      return fail(OpenDirectoryError{OpenDirectoryError::IoError{share(IoError::from_os(ec.value())), directory}});
    }
  }
  if (!std::filesystem::is_directory(root, ec)) {
    return fail(OpenDirectoryError{OpenDirectoryError::NotADirectory{directory}});
  }
  auto inner = std::make_shared<Inner>();
  inner->root = root;
  inner->watcher.path = std::make_shared<const Path>(root / "meta.json");
  return MmapDirectory(std::move(inner));
}

std::unique_ptr<Directory> MmapDirectory::box_clone() const { return std::make_unique<MmapDirectory>(*this); }
std::string MmapDirectory::debug() const { return "MmapDirectory(" + quoted_path(inner_->root) + ")"; }
const Path& MmapDirectory::root() const { return inner_->root; }

void MmapDirectory::drop_resident_pages(const std::function<bool(const Path&)>& keep) const {
  std::vector<std::shared_ptr<const Mmap>> live;
  {
    std::lock_guard lk(inner_->cache_mu);
    for (auto& [key, weak] : inner_->cache)
      if (auto m = weak.lock()) live.push_back(std::move(m));
  }
  // Whole shared read-only mappings: a reader on another thread faults its pages back in.
  for (const auto& m : live)
    if (m->addr && !(keep && keep(Path(m->name)))) (void)::madvise(m->addr, m->len, MADV_DONTNEED);
}

std::optional<uint64_t> MmapDirectory::resident_bytes(const std::function<bool(const Path&)>& of) const {
  std::vector<std::shared_ptr<const Mmap>> live;
  {
    std::lock_guard lk(inner_->cache_mu);
    for (auto& [key, weak] : inner_->cache)
      if (auto m = weak.lock(); m && m->addr) live.push_back(std::move(m));
  }
  // The mappings' own ranges, in pagemap: the process's list of mappings (/proc/self/maps) would
  // have to be written out and read for every one of its hundreds of mappings.
  const long page = ::sysconf(_SC_PAGESIZE);
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0 || page <= 0) {
    if (pagemap >= 0) ::close(pagemap);
    return std::nullopt;
  }
  const uint64_t size = static_cast<uint64_t>(page);
  uint64_t pages = 0;
  bool failed = false;
  for (const auto& m : live) {
    if (!of(Path(m->name))) continue;
    uint64_t entries[512];
    const uint64_t start = reinterpret_cast<uintptr_t>(m->addr) / size, end = start + (m->len + size - 1) / size;
    for (uint64_t at = start; at < end && !failed;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(512, end - at));
      const ssize_t got = ::pread(pagemap, entries, n * sizeof entries[0], static_cast<off_t>(at * sizeof entries[0]));
      if (got <= 0) {
        failed = true;
        break;
      }
      const size_t read = static_cast<size_t>(got) / sizeof entries[0];
      for (size_t k = 0; k < read; ++k) pages += entries[k] >> 63;
      at += read;
    }
  }
  ::close(pagemap);
  if (failed) return std::nullopt;
  return pages * size;
}

CacheCounters MmapDirectory::cache_counters() const {
  std::lock_guard lk(inner_->cache_mu);
  CacheCounters c = inner_->counters;
  c.entries = inner_->cache.size();
  return c;
}

Result<std::shared_ptr<const FileHandle>, OpenReadError> MmapDirectory::get_file_handle(const Path& path) const {
  log::debug(kTarget, "Open Read " + quoted_path(path));
  Path full = inner_->root / path;
  std::lock_guard lk(inner_->cache_mu);
  std::string key = full.string();
  auto it = inner_->cache.find(key);
  if (it != inner_->cache.end()) {
    // A file cut or grown under its mapping is mapped again: reading the old mapping past the
    // new end would fault, and the footer check of the new length finds the damage instead.
    struct stat now;
    const bool same_size = [&] {
      auto m = it->second.lock();
      return m && ::stat(full.c_str(), &now) == 0 && static_cast<size_t>(now.st_size) == m->len;
    }();
    if (!same_size) it->second.reset();
    if (auto m = it->second.lock()) {
      ++inner_->counters.hits;
      return std::shared_ptr<const FileHandle>(std::make_shared<MmapHandle>(
          OwnedBytes(m, static_cast<const uint8_t*>(m->addr), m->len)));
    }
    inner_->cache.erase(it);
  }
  ++inner_->counters.misses;
  Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return fail(OpenReadError::does_not_exist(full));
    return fail(OpenReadError::io(IoError::last_os_error(), full));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(OpenReadError::io(IoError::last_os_error(), full));
  if (st.st_size == 0) return std::shared_ptr<const FileHandle>(std::make_shared<MmapHandle>(OwnedBytes()));
  void* addr = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) return fail(OpenReadError::io(IoError::last_os_error(), full));
  auto m = std::make_shared<Mmap>();
  m->addr = addr;
  m->len = static_cast<size_t>(st.st_size);
  m->guard = fault_guard::add(addr, m->len);
  m->name = path.string();
  m->changes = inner_->changes;
  m->watch = change_watch::add(full, m->name, m->changes);
  std::shared_ptr<const Mmap> cm = m;
  // Every segment writes files of new names, and an entry stays until its name is opened again:
  // with its block (a weak pointer keeps it), about 1.6 KB a commit was never given back. Dropped
  // once the cache has doubled since the last sweep, so a lookup stays constant on average.
  if (inner_->cache.size() >= inner_->sweep_at) {
    std::erase_if(inner_->cache, [](const auto& entry) { return entry.second.expired(); });
    inner_->sweep_at = std::max<std::size_t>(64, 2 * inner_->cache.size());
  }
  inner_->cache[key] = cm;
  return std::shared_ptr<const FileHandle>(
      std::make_shared<MmapHandle>(OwnedBytes(cm, static_cast<const uint8_t*>(m->addr), m->len)));
}

std::vector<Path> MmapDirectory::take_changed_files() const {
  change_watch::drain(false);
  // A mapping that faulted holds zero pages now, not the file: it counts as changed.
  const std::uint64_t faults = fault_guard::g_faults.load(std::memory_order_relaxed);
  if (inner_->faults_seen.exchange(faults) != faults) {
    std::lock_guard lk(inner_->cache_mu);
    for (const auto& [key, weak] : inner_->cache)
      if (auto m = weak.lock(); m && m->guard && m->guard->faulted.load(std::memory_order_acquire))
        inner_->changes->add(m->name);
  }
  return inner_->changes->take();
}

void MmapDirectory::read_change_events() { change_watch::drain(true); }

Result<void, DeleteError> MmapDirectory::remove(const Path& path) const {
  Path full = inner_->root / path;
  if (::unlink(full.c_str()) != 0) {
    if (errno == ENOENT) return fail(DeleteError{DeleteError::FileDoesNotExist{path}});
    return fail(DeleteError{DeleteError::IoError{share(IoError::last_os_error()), path}});
  }
  return {};
}

Result<bool, OpenReadError> MmapDirectory::exists(const Path& path) const {
  Path full = inner_->root / path;
  struct stat st;
  if (::stat(full.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(OpenReadError::io(IoError::last_os_error(), path));
}

Result<WritePtr, OpenWriteError> MmapDirectory::open_write(const Path& path) const {
  log::debug(kTarget, "Open Write " + quoted_path(path));
  Path full = inner_->root / path;
  Fd fd(::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.ok()) {
    if (errno == EEXIST) return fail(OpenWriteError{OpenWriteError::FileAlreadyExists{path}});
    return fail(OpenWriteError::io(IoError::last_os_error(), path));
  }
  return std::make_unique<BufferedWriter>(std::make_unique<PlainFileWriter>(std::move(fd), inner_->syncs));
}

Result<std::vector<uint8_t>, OpenReadError> MmapDirectory::atomic_read(const Path& path) const {
  Path full = inner_->root / path;
  Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return fail(OpenReadError::does_not_exist(path));
    return fail(OpenReadError::io(IoError::last_os_error(), path));
  }
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OpenReadError::io(IoError::last_os_error(), path));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

IoResult<void> MmapDirectory::atomic_write(const Path& path, std::span<const uint8_t> bytes) const {
  log::debug(kTarget, "Atomic Write " + quoted_path(path));
  Path full = inner_->root / path;
  Path parent = full.parent_path();
  if (parent.empty()) {
    return fail(IoError(IoErrorKind::InvalidInput, "Path " + quoted_path(full) + " does not have parent directory."));
  }
  static const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 rng(std::random_device{}());
  Fd fd;
  Path tmp;
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(kAlnum[rng() % 62]);
    tmp = parent / name;
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.ok()) break;
    if (errno != EEXIST) return fail(IoError::last_os_error());
  }
  if (!fd.ok()) return fail(IoError(IoErrorKind::AlreadyExists, "too many temporary files exist"));
  auto cleanup = [&](IoError e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return IoResult<void>(fail(std::move(e)));
  };
  if (auto r = write_all_fd(fd.get(), bytes); !r.ok()) return cleanup(std::move(r).error());
  if (::fdatasync(fd.get()) != 0) return cleanup(IoError::last_os_error());
  if (::close(fd.release()) != 0) return cleanup(IoError::last_os_error());
  if (::rename(tmp.c_str(), full.c_str()) != 0) return cleanup(IoError::last_os_error());
  // The rename is only durable once the directory entry is.
  return fsync_dir(parent);
}

IoResult<void> MmapDirectory::sync_directory() const {
  if (auto r = inner_->syncs->wait(); !r.ok()) return r;
  return fsync_dir(inner_->root);
}

Result<DirectoryLock, LockError> MmapDirectory::acquire_lock(const Lock& lock) const {
  Path full = inner_->root / lock.filepath;
  Fd fd(::open(full.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.ok()) return fail(LockError{LockError::IoError{share(IoError::last_os_error())}});
  if (lock.is_blocking) {
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(LockError{LockError::IoError{share(IoError::last_os_error())}});
    }
  } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(LockError::busy());
  }
  return DirectoryLock(std::make_unique<FileLock>(lock.filepath, std::move(fd)));
}

LResult<WatchHandle> MmapDirectory::watch(WatchCallback cb) const { return inner_->watcher.watch(std::move(cb)); }

}  // namespace lumbra
