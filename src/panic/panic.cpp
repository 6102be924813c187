/*
 * Brings exceptions to one process-wide hook. dispatch turns the exception into a PanicInfo and
 * runs a copy of the hook, and the terminate handler sends uncaught exceptions the same way before
 * aborting. The scope classes set marks on the current thread that a hook can read, so a scope
 * must enclose the place that catches and dispatches: one inside the failing call has already been
 * unwound.
 */
#include "panic/panic.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "support/thread.h"

namespace tessaro_lib::panic {
namespace {

thread_local std::optional<PanicBoundaryContext> t_boundary;
thread_local std::optional<std::string> t_owner;
thread_local bool t_in_hook = false;

std::mutex& hook_mu() {
  static std::mutex mu;
  return mu;
}
Hook& hook_slot() {
  static Hook* h = new Hook(default_hook);  // never destroyed: panics may come during exit
  return *h;
}

[[noreturn]] void on_terminate() {
  if (auto e = std::current_exception()) {
    try {
      dispatch(e);
    } catch (...) {
    }
  }
  // Reached when the hook returns or there was no exception; a terminate handler must not return.
  std::abort();
}

}  // namespace

void raise(std::string message, SourceLocation loc) {
  throw Panic(std::move(message), Location{loc.file_name(), loc.line(), loc.column()}, capture_backtrace());
}

std::string capture_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += std::to_string(i) + ": ";
    out += syms ? syms[i] : "?";
    out += '\n';
  }
  // backtrace_symbols allocates one block for all strings, so a single free releases them. It may
  // return null, which the loop and free both accept.
  std::free(syms);
  return out;
}

PanicInfo info_from(std::exception_ptr e) {
  PanicInfo info;
  info.location = Location{"unknown", 0, 0};
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    info.message = p.what();
    info.location = p.where();
    info.backtrace = p.backtrace();
  } catch (const std::exception& x) {
    info.message = x.what();
  } catch (const std::string& s) {
    info.message = s;
  } catch (const char* s) {
    info.message = s ? std::string(s) : std::string();
  } catch (...) {
  }
  // For exceptions not thrown by raise, this is the stack of the code handling the exception, not
  // of the throw.
  if (info.backtrace.empty()) info.backtrace = capture_backtrace();
  return info;
}

std::optional<PanicBoundaryContext> boundary_context() { return t_boundary; }
std::optional<std::string> supervisor_owner() { return t_owner; }

// The previous mark is saved and later restored, so scopes can nest but must end in reverse order.
BoundaryScope::BoundaryScope(std::string incident_id, std::string phase) : saved_(t_boundary) {
  t_boundary = PanicBoundaryContext{std::move(incident_id), std::move(phase)};
}
BoundaryScope::~BoundaryScope() { t_boundary = saved_; }

SupervisorScope::SupervisorScope(std::string owner) : saved_(t_owner) { t_owner = std::move(owner); }
SupervisorScope::~SupervisorScope() { t_owner = saved_; }

Hook take_hook() {
  std::lock_guard lk(hook_mu());
  return hook_slot();
}

void set_hook(Hook hook) {
  std::lock_guard lk(hook_mu());
  // An empty hook means the default, so dispatch has a callable target.
  hook_slot() = hook ? std::move(hook) : Hook(default_hook);
}

void default_hook(const PanicInfo& info) {
  auto name = support::thread::current_thread_name();
  std::fprintf(stderr, "thread '%s' panicked at %s:%u:%u:\n%s\n", name ? name->c_str() : "<unnamed>",
               info.location.file.c_str(), info.location.line, info.location.column,
               info.message.value_or("Box<dyn Any>").c_str());
  std::fflush(stderr);
}

void dispatch(std::exception_ptr e) {
  if (t_in_hook) return;  // a panic inside the hook itself is not reported again
  PanicInfo info = info_from(e);
  // The copy lets the hook run without the mutex held, so it may itself call set_hook or
  // take_hook.
  Hook h = take_hook();
  t_in_hook = true;
  try {
    h(info);
  } catch (...) {
  }
  t_in_hook = false;
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

}  // namespace tessaro_lib::panic
