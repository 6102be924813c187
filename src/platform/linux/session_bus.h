// The session D-Bus through GDBus, for the desktop parts that talk to it (tray, file manager,
// shortcut portal). Each user owns one connection and one thread running its main context, so
// exported objects and signal handlers run there; every method call carries a timeout, so a peer
// that never answers cannot hold a caller. Internal to platform/linux.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/result.h"

namespace tessaro_lib::platform::linux_bus {

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

class SessionBus {
 public:
  // Starts the thread, which connects in the background (a bus that does not answer the
  // handshake within `connect_timeout` counts as absent).
  static std::shared_ptr<SessionBus> start(const std::string& thread_name,
                                           std::chrono::milliseconds connect_timeout = std::chrono::seconds(2));
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The connection once made, waiting up to `timeout`; an error text when there is none.
  support::Result<GDBusConnection*> connection(std::chrono::milliseconds timeout);
  GMainContext* context() const { return context_; }
  // Runs `fn` on the bus thread; false when it did not finish within `timeout`.
  bool run_sync(const std::function<void()>& fn, std::chrono::milliseconds timeout);
  // A bounded method call from any thread: the reply, or "<error>" text.
  // `auto_start` lets the bus start an activatable service that is not running yet.
  support::Result<Variant> call(const char* dest, const char* path, const char* iface, const char* method,
                                GVariant* params, const GVariantType* reply_type, int timeout_ms,
                                bool auto_start = false);

 private:
  SessionBus();
  void loop(std::chrono::milliseconds connect_timeout);

  GMainContext* context_ = nullptr;
  std::atomic<bool> stop_{false};
  GCancellable* cancel_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::string connect_error_;
  bool settled_ = false;  // the connection attempt ended (either way)
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

// "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: ..." without the GDBus prefix; frees `e`.
std::string error_text(GError* e);

}  // namespace tessaro_lib::platform::linux_bus
