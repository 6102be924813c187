// The engine's logging facade: records with a target (module path) and a level go to one
// installable sink. The application installs a sink that feeds its own logger; without one,
// warnings and errors go to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace lumbra::log {

enum class Level { Trace, Debug, Info, Warn, Error };
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

void set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view message);

inline void debug(std::string_view target, const std::string& m) { write(Level::Debug, target, m); }
inline void info(std::string_view target, const std::string& m) { write(Level::Info, target, m); }
inline void warn(std::string_view target, const std::string& m) { write(Level::Warn, target, m); }
inline void error(std::string_view target, const std::string& m) { write(Level::Error, target, m); }

}  // namespace lumbra::log
