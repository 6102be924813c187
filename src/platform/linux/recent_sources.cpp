/*
 * Reads the desktop's list of recently used files and reports its local entries, once on request
 * or again after each change. Both ways go through read_list, which checks the size, loads the
 * bytes and hands them to parse_xbel, where expat callbacks gather the entries. watch() blocks its
 * thread and calls back on it, sleeping on inotify and an event file together. stop() may come
 * from another thread: it sets a flag, wakes the sleepers and waits for them to leave.
 */
#include "platform/recent_sources.h"

#include <expat.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/dir_watcher.h"
#include "platform/known_folders.h"
#include "support/log.h"
#include "support/rfc3339.h"

namespace tessaro_lib::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tessaro_lib::recent";
constexpr const char* kListName = "recently-used.xbel";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a file URI; none for other schemes, other hosts, bad escapes or a NUL.
std::optional<std::string> local_path_of(std::string_view href) {
  constexpr std::string_view kScheme = "file://";
  if (href.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = href.substr(kScheme.size());
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out += rest[i];
      continue;
    }
    // Both digits must be there: in "/a%4" the percent sign is at index 2 of 4, and 2 + 2 reaches
    // the size, so the address is refused.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%20" becomes 2 * 16 + 0 = 32, a space.
    const char c = static_cast<char>(hi * 16 + lo);
    // A NUL would cut the path short in any C call and so name a different file.
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

// Shared with the expat callbacks through the user data pointer. `refused` tells a deliberate stop
// from a syntax error.
struct XbelParse {
  XML_Parser parser = nullptr;
  std::vector<RecentUse> uses;
  bool refused = false;
};

// Bookmarks without a usable local path or time are skipped one by one, without failing the list.
void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* p = static_cast<XbelParse*>(data);
  if (std::strcmp(name, "bookmark") != 0) return;
  const char *href = nullptr, *modified = nullptr, *added = nullptr;
  // expat passes names and values alternately, ending with a null name.
  for (int i = 0; attrs[i]; i += 2) {
    if (!std::strcmp(attrs[i], "href")) href = attrs[i + 1];
    else if (!std::strcmp(attrs[i], "modified")) modified = attrs[i + 1];
    else if (!std::strcmp(attrs[i], "added")) added = attrs[i + 1];
  }
  if (!href) return;
  auto path = local_path_of(href);
  if (!path) return;
  std::optional<support::rfc3339::Instant> at;
  if (modified) at = support::rfc3339::parse(modified);
  // The time of adding stands in when the modification time is absent or does not parse.
  if (!at && added) at = support::rfc3339::parse(added);
  if (!at) return;
  p->uses.push_back(RecentUse{*path, support::rfc3339::format_local(*at), "xdg_recent", "FILE_OPENED", 70});
}

// A list with a DOCTYPE is refused whole: no entity of any kind is expanded.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* p = static_cast<XbelParse*>(data);
  p->refused = true;
  XML_StopParser(p->parser, XML_FALSE);
}

fs::path list_path() {
  auto base = known_folder(KnownFolder::LocalAppData);
  return base ? *base / kListName : fs::path();
}

support::Result<std::vector<RecentUse>> read_list(const fs::path& path) {
  std::error_code ec;
  // No list yet is a normal state and gives an empty result, not an error.
  if (path.empty() || !fs::exists(path, ec)) return std::vector<RecentUse>{};
  const auto size = fs::file_size(path, ec);
  if (ec) return support::err("RECENT_LIST_UNREADABLE: " + ec.message());
  // Checked before reading, so an oversized file is never pulled into memory; parse_xbel checks
  // again for bytes from elsewhere and for a file that has grown meanwhile.
  if (size > kMaxXbelBytes) return support::err("RECENT_LIST_TOO_LARGE|bytes=" + std::to_string(size));
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return support::err("RECENT_LIST_UNREADABLE: read failed");
  return parse_xbel(bytes);
}

class XdgRecentSources final : public RecentSources {
 public:
  ~XdgRecentSources() override {
    if (wake_ >= 0) ::close(wake_);
  }

  support::Result<std::vector<RecentUse>> cold_scan() override { return read_list(list_path()); }

  // Blocks until stop(), and a stop is final: a watch begun afterwards returns without waiting for
  // changes. The list is not delivered at the start, so existing entries must come from
  // cold_scan().
  support::Status watch(const std::function<void(std::vector<RecentUse>)>& changed) override {
    const fs::path path = list_path();
    if (path.empty()) return support::err("RECENT_LIST_UNAVAILABLE: no data folder");
    std::error_code ec;
    // The folder is what gets watched, so it has to exist even before the first list is written. A
    // failure here shows up when the watch is added.
    fs::create_directories(path.parent_path(), ec);
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return support::err(std::string("RECENT_WATCH_FAILED: ") + std::strerror(errno));
    // GLib writes the list to a temporary file and renames it over the old one.
    if (inotify_add_watch(fd, path.parent_path().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
      const std::string e = inotify_watch_error_text(errno);
      ::close(fd);
      return support::err("RECENT_WATCH_FAILED: " + e);
    }
    VX_DEBUG(kTarget, "[RECENT] Watching {}", path.string());
    {
      std::lock_guard lk(mu_);
      ++watching_;
    }
    // Counts the watch out on every way out of the loop, even if `changed` throws, so stop() does
    // not wait for a watch that is gone.
    struct Done {
      XdgRecentSources* self;
      ~Done() {
        std::lock_guard lk(self->mu_);
        if (--self->watching_ == 0) self->ended_.notify_all();
      }
    } done{this};
    alignas(inotify_event) char buf[8192];
    while (!stop_) {
      // Should no event file have been made for the stop, its flag is looked at every 250 ms.
      pollfd pfd[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      // A wake by stop() leaves no inotify input, so `continue` goes back to the loop condition,
      // which ends the watch.
      if (::poll(pfd, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 250) <= 0 || !(pfd[0].revents & POLLIN)) continue;
      bool ours = false;
      // Drains the queue until the non-blocking read has nothing more, so a burst of events leads
      // to one reading of the list.
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->len && std::strcmp(ev->name, kListName) == 0) ours = true;
          // The queue overflowed and events were lost, perhaps one for the list, so it is read
          // again to be sure.
          if (ev->mask & IN_Q_OVERFLOW) ours = true;
          // Records vary in length: `len` counts the name with its padding, which follows the
          // fixed part.
          p += sizeof(inotify_event) + ev->len;
        }
      }
      if (!ours) continue;
      auto uses = read_list(path);
      if (!uses.ok()) {
        VX_WARN(kTarget, "[RECENT] Skipped the recent list: {}", uses.error());
        // An unreadable list costs this one update; the watch goes on.
        continue;
      }
      changed(std::move(*uses));
    }
    ::close(fd);
    return {};
  }

  // Returns once every watch has ended (at most 2 s), so no change is handed on after shutdown.
  void stop() override {
    // Set before the wake, so that a woken watch finds it true.
    stop_ = true;
    // Never read: it stays readable and wakes every watch, now and later.
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    std::unique_lock lk(mu_);
    // Called from inside `changed`, this would wait the full 2 s, since that watch is itself still
    // counted.
    ended_.wait_for(lk, std::chrono::seconds(2), [this] { return watching_ == 0; });
  }

 private:
  std::atomic<bool> stop_{false};
  // Is -1 if creation failed, and watches then poll with a timeout.
  int wake_ = ::eventfd(0, EFD_CLOEXEC);
  std::mutex mu_;
  std::condition_variable ended_;
  int watching_ = 0;  // under mu_
};

}  // namespace

support::Result<std::vector<RecentUse>> parse_xbel(std::string_view bytes) {
  if (bytes.size() > kMaxXbelBytes) return support::err("RECENT_LIST_TOO_LARGE|bytes=" + std::to_string(bytes.size()));
  XbelParse p;
  p.parser = XML_ParserCreate("UTF-8");
  if (!p.parser) return support::err("RECENT_LIST_UNREADABLE: no parser");
  XML_SetUserData(p.parser, &p);
  XML_SetStartElementHandler(p.parser, on_start);
  XML_SetStartDoctypeDeclHandler(p.parser, on_doctype);
  const auto st = XML_Parse(p.parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
  // Copied out before the parser that holds the error code is freed.
  std::string error = st == XML_STATUS_OK ? "" : XML_ErrorString(XML_GetErrorCode(p.parser));
  XML_ParserFree(p.parser);
  // Looked at before the error text, because stopping the parser makes XML_Parse fail as well.
  if (p.refused) return support::err("RECENT_LIST_REFUSED: a DOCTYPE");
  if (!error.empty()) return support::err("RECENT_LIST_MALFORMED: " + error);
  return std::move(p.uses);
}

std::shared_ptr<RecentSources> make_recent_sources() { return std::make_shared<XdgRecentSources>(); }

}  // namespace tessaro_lib::platform
