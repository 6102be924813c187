/*
 * Keeps a private session bus connection together with the thread that serves its main context.
 * start() returns at once; the thread finds the address, attempts the handshake and records the
 * outcome under the mutex, which releases anyone waiting in connection(). After that it iterates
 * the context until the destructor stops it. Method calls use the connection from the caller's
 * thread, while run_sync queues work for the bus thread.
 */
#include "platform/linux/session_bus.h"

#include <future>

#include "support/thread.h"

namespace tessaro_lib::platform::linux_bus {

std::string error_text(GError* e) {
  if (!e) return "unknown D-Bus error";
  std::string text = e->message ? e->message : "unknown D-Bus error";
  g_error_free(e);
  constexpr std::string_view kPrefix = "GDBus.Error:";
  if (text.rfind(kPrefix, 0) == 0) text.erase(0, kPrefix.size());
  return text;
}

SessionBus::SessionBus() : context_(g_main_context_new()), cancel_(g_cancellable_new()) {}

std::shared_ptr<SessionBus> SessionBus::start(const std::string& thread_name, std::chrono::milliseconds connect_timeout) {
  std::shared_ptr<SessionBus> bus(new SessionBus());
  // The thread gets a raw pointer: owning a reference would keep the bus alive forever. The
  // destructor joins the thread, so the pointer stays valid.
  auto spawned = support::thread::spawn(thread_name, [b = bus.get(), connect_timeout] { b->loop(connect_timeout); });
  if (!spawned.ok()) {
    std::lock_guard lk(bus->mu_);
    bus->connect_error_ = spawned.error();
    // Without a thread nobody else would settle the attempt, and connection() would wait out its
    // timeout.
    bus->settled_ = true;
  } else {
    bus->thread_ = std::move(*spawned);
  }
  return bus;
}

SessionBus::~SessionBus() {
  // Cancelling ends a handshake in progress. The flag must be set before the wakeup, or the loop
  // could see it unset and go back to sleep.
  g_cancellable_cancel(cancel_);
  stop_.store(true);
  g_main_context_wakeup(context_);
  // The connection and context are released only after the thread that uses them has ended.
  if (thread_.joinable()) thread_.join();
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  g_object_unref(cancel_);
  g_main_context_unref(context_);
}

void SessionBus::loop(std::chrono::milliseconds connect_timeout) {
  // Makes asynchronous results, and signal handlers subscribed on this thread, arrive in this
  // context.
  g_main_context_push_thread_default(context_);
  GError* e = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel_, &e);
  // Publishes connection and error together under the lock, so a waiter that sees `settled_` sees
  // both.
  auto settle = [this](GDBusConnection* c, std::string error) {
    std::lock_guard lk(mu_);
    conn_ = c;
    connect_error_ = std::move(error);
    settled_ = true;
    cv_.notify_all();
  };
  if (!address) {
    settle(nullptr, "no session bus: " + error_text(e));
  } else {
    // The handshake runs asynchronously so a bus that never answers is given up after the timeout.
    struct Attempt {
      SessionBus* bus;
      decltype(settle)* done;
    } attempt{this, &settle};
    GSource* timer = g_timeout_source_new(static_cast<guint>(connect_timeout.count()));
    // The timeout works by cancelling: the handshake then finishes with an error, and its callback
    // settles the attempt.
    g_source_set_callback(
        timer, [](gpointer c) -> gboolean { g_cancellable_cancel(static_cast<GCancellable*>(c)); return G_SOURCE_REMOVE; },
        cancel_, nullptr);
    g_source_attach(timer, context_);
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel_,
        [](GObject*, GAsyncResult* res, gpointer data) {
          auto* a = static_cast<Attempt*>(data);
          GError* err = nullptr;
          GDBusConnection* c = g_dbus_connection_new_for_address_finish(res, &err);
          if (c) {
            // Losing the bus must not end the whole process.
            g_dbus_connection_set_exit_on_close(c, FALSE);
            (*a->done)(c, "");
          } else {
            (*a->done)(nullptr, "session bus unreachable: " + error_text(err));
          }
        },
        &attempt);
    g_free(address);
    // Until the attempt has settled `attempt` must stay alive: iterate here first.
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (settled_) break;
      }
      // Even when stopping, the loop waits for the cancelled handshake to report, as its callback
      // still uses `attempt`.
      if (stop_.load()) g_cancellable_cancel(cancel_);
      g_main_context_iteration(context_, TRUE);
    }
    // Left running after a quick success, the timer would later cancel `cancel_` for no reason.
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  while (!stop_.load()) g_main_context_iteration(context_, TRUE);
  g_main_context_pop_thread_default(context_);
}

// The pointer is borrowed: no reference is added, and the destructor drops the one there is, so
// the caller must keep the bus alive.
support::Result<GDBusConnection*> SessionBus::connection(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [this] { return settled_; })) return support::err("session bus did not answer in time");
  if (!conn_) return support::err(connect_error_);
  return conn_;
}

bool SessionBus::run_sync(const std::function<void()>& fn, std::chrono::milliseconds timeout) {
  // Queued from the bus thread itself, the job would wait for the very thread that is blocked
  // here.
  if (std::this_thread::get_id() == thread_.get_id()) {
    fn();
    return true;
  }
  struct Job {
    std::function<void()> fn;
    std::promise<void> done;
  };
  // On the heap because a job that timed out stays queued and may still run. The context deletes
  // it afterwards, and whatever `fn` refers to must live that long.
  auto* job = new Job{fn, {}};
  auto finished = job->done.get_future();
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer j) -> gboolean {
        auto* job = static_cast<Job*>(j);
        job->fn();
        job->done.set_value();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer j) { delete static_cast<Job*>(j); });
  return finished.wait_for(timeout) == std::future_status::ready;
}

support::Result<Variant> SessionBus::call(const char* dest, const char* path, const char* iface, const char* method,
                                          GVariant* params, const GVariantType* reply_type, int timeout_ms,
                                          bool auto_start) {
  // The timeout applies to each wait separately: with 1500 ms, a slow connection followed by a
  // slow reply can take about 3 s.
  auto conn = connection(std::chrono::milliseconds(timeout_ms));
  if (!conn.ok()) {
    // `params` usually arrives with a floating reference that the call would have taken over;
    // sinking and dropping it frees it on this path.
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return support::err(conn.error());
  }
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(*conn, dest, path, iface, method, params, reply_type,
                                                auto_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms,
                                                nullptr, &e);
  if (!reply) return support::err(error_text(e));
  return Variant(reply);
}

}  // namespace tessaro_lib::platform::linux_bus
