// The one logger: records carry a target (a module path such as "tessaro_lib::database") and a
// level; a filter of "target=level" directives decides what is kept; sinks write what passes.
// Keep this header light: it is included everywhere.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro_lib::support::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// True when a record of this level and target would be kept. Before `install` nothing is kept.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Replaces the filter ("info,tessaro_lib::scanner=debug,lumbra=warn") and the sinks. Returns
// an error text when a directive cannot be parsed (the valid directives still apply).
std::string install(std::string_view filter, std::vector<std::shared_ptr<Sink>> sinks);
void add_sink(std::shared_ptr<Sink> sink);
void set_filter(std::string_view filter);
// The error text `install` would return for this filter; "" when every directive parses.
std::string filter_error(std::string_view filter);
void flush();
// Drops sinks and filter: logging is off again (tests).
void uninstall();

}  // namespace tessaro_lib::support::log

#define VX_LOG(level, target, ...)                                                              \
  do {                                                                                          \
    if (::tessaro_lib::support::log::enabled(level, target))                                    \
      ::tessaro_lib::support::log::write(level, target, ::fmt::format(__VA_ARGS__));            \
  } while (0)
#define VX_ERROR(target, ...) VX_LOG(::tessaro_lib::support::log::Level::Error, target, __VA_ARGS__)
#define VX_WARN(target, ...) VX_LOG(::tessaro_lib::support::log::Level::Warn, target, __VA_ARGS__)
#define VX_INFO(target, ...) VX_LOG(::tessaro_lib::support::log::Level::Info, target, __VA_ARGS__)
#define VX_DEBUG(target, ...) VX_LOG(::tessaro_lib::support::log::Level::Debug, target, __VA_ARGS__)
#define VX_TRACE(target, ...) VX_LOG(::tessaro_lib::support::log::Level::Trace, target, __VA_ARGS__)
