/*
 * Gives tests watchers whose adds and removes are recorded in a shared hub, while events pushed
 * into the hub go to the handler given at the latest successful creation. All watchers share one
 * record of watched paths, and the hub must outlive both the factory and its watchers.
 */
#include "platform/fake/fake_dir_watcher.h"

namespace tessaro_lib::platform {

class FakeDirWatcher final : public DirWatcher {
 public:
  explicit FakeDirWatcher(FakeDirWatcherHub& hub) : hub_(hub) {}
  support::Status add_watch(const std::string& path, bool recursive) override {
    std::lock_guard lk(hub_.mu_);
    hub_.calls_.push_back({"add", path, recursive});
    // A failing add is already in calls_ by now but does not enter watched_.
    if (auto it = hub_.failing_.find(path); it != hub_.failing_.end()) return support::err(it->second);
    hub_.watched_.insert(path);
    return support::ok_status();
  }
  support::Status remove_watch(const std::string& path) override {
    std::lock_guard lk(hub_.mu_);
    hub_.calls_.push_back({"remove", path, false});
    hub_.watched_.erase(path);
    return support::ok_status();
  }
  size_t watched_directory_count() const override {
    std::lock_guard lk(hub_.mu_);
    return hub_.watched_.size();
  }

 private:
  FakeDirWatcherHub& hub_;
};

DirWatcherFactory FakeDirWatcherHub::factory() {
  return [this](DirWatchHandler h) -> support::Result<std::unique_ptr<DirWatcher>> {
    std::lock_guard lk(mu_);
    if (!create_error_.empty()) return support::err(create_error_);
    handler_ = std::move(h);
    ++instances_;
    return std::unique_ptr<DirWatcher>(std::make_unique<FakeDirWatcher>(*this));
  };
}

void FakeDirWatcherHub::push(WatchEvent e) {
  DirWatchHandler h;
  {
    std::lock_guard lk(mu_);
    // Copied so that the handler runs with mu_ free: one that calls add_watch locks mu_ again and
    // would otherwise deadlock.
    h = handler_;
  }
  if (h.on_event) h.on_event(std::move(e));
}

void FakeDirWatcherHub::push_error(WatchError e) {
  DirWatchHandler h;
  {
    std::lock_guard lk(mu_);
    h = handler_;
  }
  if (h.on_error) h.on_error(std::move(e));
}

}  // namespace tessaro_lib::platform
