#include "platform/opener.h"


#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/session_bus.h"
#include "platform/linux/spawn_settle.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tessaro_lib::platform::opener";
constexpr const char* kFileManager = "org.freedesktop.FileManager1";
// A file manager that has not answered by then is taken as absent.
constexpr int kShowItemsTimeoutMs = 1500;
// A handler that is still running after this is taken as started (a browser may not return).
constexpr auto kSettleTime = std::chrono::seconds(10);

Spawned run(const std::vector<std::string>& argv) {
  return spawn_and_settle(argv, "", std::chrono::duration_cast<std::chrono::milliseconds>(kSettleTime));
}

class LinuxOpener final : public Opener {
 public:
  support::Status open(const std::string& target) override {
    if (target.empty()) return support::err("nothing to open");
    // A leading '-' would be read as an option by the handler.
    const std::string arg = target.front() == '-' ? "./" + target : target;
    const auto r = run({"xdg-open", arg});
    if (r.spawn_error == ENOENT) return support::err("no default handler: xdg-open is not installed");
    if (r.spawn_error != 0) return support::err(fmt::format("cannot start the default handler: {}", std::strerror(r.spawn_error)));
    // xdg-open's own statuses: 2 when the file is not there, 4 when the handler it chose failed.
    if (r.exit_status == 2) return support::err(fmt::format("{}: {}", target, std::strerror(ENOENT)));
    if (r.exit_status == 4) return support::err(fmt::format("the default handler failed to open {} (xdg-open exit status 4)", target));
    if (r.exit_status > 0) return support::err(fmt::format("no default handler could open {} (xdg-open exit status {})", target, r.exit_status));
    return {};
  }

  support::Status reveal(const std::string& path) override {
    std::error_code ec;
    const fs::path full = fs::canonical(path, ec);
    if (ec) return support::err(fmt::format("{}: {}", path, ec.message()));
    const std::string uri = file_url_from_path(full);
    const char* uris[] = {uri.c_str(), nullptr};
    auto shown = file_manager_bus()->call(kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems",
                                          g_variant_new("(^ass)", uris, ""), G_VARIANT_TYPE_UNIT, kShowItemsTimeoutMs);
    if (shown.ok()) return {};
    // No file manager on the session bus (or none that answered): the containing folder instead.
    VX_DEBUG(kTarget, "[OPENER] ShowItems unavailable, opening the folder: {}", shown.error());
    return open(full.has_parent_path() ? full.parent_path().string() : full.string());
  }

 private:
  std::shared_ptr<linux_bus::SessionBus> file_manager_bus() {
    std::lock_guard lk(mu_);
    if (!bus_) bus_ = linux_bus::SessionBus::start("opener-dbus");
    return bus_;
  }

  std::mutex mu_;
  std::shared_ptr<linux_bus::SessionBus> bus_;
};

}  // namespace

std::shared_ptr<Opener> make_opener() { return std::make_shared<LinuxOpener>(); }

std::string file_url_from_path(const fs::path& path) {
  // A file URL names bytes, so a name that is not UTF-8 keeps its own. In a native path (it starts
  // with '/') a backslash is a letter of a name; only Windows-form text separates at it.
  std::string text = path.string();
  if (!text.empty() && text.front() != '/')
    for (char& c : text)
      if (c == '\\') c = '/';
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':' || c == '/')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  // An absolute Linux path brings its own first slash: file:///home/...
  return (!out.empty() && out.front() == '/' ? "file://" : "file:///") + out;
}

}  // namespace tessaro_lib::platform
