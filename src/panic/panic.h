// Panics: an exception that escapes what it was thrown for. One process-wide hook sees every
// panic. Inside a handled-panic boundary a panic is contained and becomes an error; on a thread
// owned by a supervisor it is reported and handed back to the supervisor; anywhere else it is
// reported and the process ends.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#if __has_include(<source_location>)
#include <source_location>
#endif
#include <type_traits>
#include <utility>

#include "support/result.h"

namespace tessaro_lib::panic {

struct Location {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct PanicInfo {
  std::optional<std::string> message;  // none when the payload was not text
  Location location;
  std::string backtrace;  // captured where the panic was raised when known
};

using Hook = std::function<void(const PanicInfo&)>;

// The exception `raise` throws: it keeps where it was raised and the stack at that moment.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, Location where, std::string backtrace)
      : std::runtime_error(std::move(message)), where_(std::move(where)), backtrace_(std::move(backtrace)) {}
  const Location& where() const { return where_; }
  const std::string& backtrace() const { return backtrace_; }

 private:
  Location where_;
  std::string backtrace_;
};

// The caller's position. clang 14 with libstdc++ 12 has no std::source_location (the fuzz builds
// use clang), so fall back to the compiler builtins there.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  const char* file_ = "";
  unsigned line_ = 0;
  static constexpr SourceLocation current(const char* f = __builtin_FILE(), unsigned l = __builtin_LINE()) {
    return SourceLocation{f, l};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  constexpr unsigned column() const { return 0; }
};
#endif
[[noreturn]] void raise(std::string message, SourceLocation loc = SourceLocation::current());

std::string capture_backtrace();
// What the hook is told about an exception.
PanicInfo info_from(std::exception_ptr e);

// Per-thread marks.
struct PanicBoundaryContext {
  std::string incident_id;
  std::string phase;
};
std::optional<PanicBoundaryContext> boundary_context();
std::optional<std::string> supervisor_owner();

class BoundaryScope {
 public:
  BoundaryScope(std::string incident_id, std::string phase);
  ~BoundaryScope();
  BoundaryScope(const BoundaryScope&) = delete;
  BoundaryScope& operator=(const BoundaryScope&) = delete;

 private:
  std::optional<PanicBoundaryContext> saved_;
};

class SupervisorScope {
 public:
  explicit SupervisorScope(std::string owner);
  ~SupervisorScope();
  SupervisorScope(const SupervisorScope&) = delete;
  SupervisorScope& operator=(const SupervisorScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The installed hook (the default one, which prints to standard error, until replaced).
Hook take_hook();
void set_hook(Hook hook);
void default_hook(const PanicInfo& info);

// Hands the current exception to the hook. Returns when the hook lets the panic unwind.
void dispatch(std::exception_ptr e);

// Uncaught exceptions (std::terminate) go through the hook, then the process aborts.
void install_terminate_handler();

// Runs `fn`; a panic goes through the hook and comes back as the error "panic: <message>". Use it
// where the thread is a boundary or has a supervisor; elsewhere the hook ends the process.
template <class F>
auto catch_panic(F&& fn) -> support::Result<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<T>) {
      std::forward<F>(fn)();
      return support::Result<void>();
    } else {
      return support::Result<T>(std::forward<F>(fn)());
    }
  } catch (...) {
    auto e = std::current_exception();
    dispatch(e);
    PanicInfo i = info_from(e);
    return support::err("panic: " + i.message.value_or("Unknown panic"));
  }
}

}  // namespace tessaro_lib::panic
