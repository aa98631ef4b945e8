#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/base/result.hpp"
#include "core/fs/fs.hpp"
#include "core/log/log_filter.hpp"

namespace spdlog::sinks {
class sink;
}

// One line per event:
//
//   2026-12-16T18:55:00.123456Z  WARN zk_core::engine: compaction of chat 1: boom chat=1
//
// the UTC time with microseconds, the level right-aligned in five columns, the target, ": ", the
// message and the fields as " name=value". Targets are the module paths the system names
// ("zk_core::engine", "zk_server::api", "quillmere_lib").
//
// Until install() has run, every event is dropped: nothing is enabled, so nothing is formatted.
// Start-up reports what fails before that on standard error itself.
namespace qlm::log {

struct Field {
    std::string_view name;
    std::string value;
};

// A filter and one output. The process-wide logging is one of these; tests make their own.
class Logger {
public:
    // Lines go to the file alone, appended, without colour; writes are serialised.
    static Logger to_file(Filter filter, fs::File file);
    // Lines go to standard output, the level coloured when `colour` is set.
    static Logger to_stdout(Filter filter, bool colour);

    bool enabled(Level level, std::string_view target) const { return m_filter.enabled(level, target); }

    // Writes the event when the filter lets it through. A failing output is not reported.
    void write(Level level, std::string_view target, std::string_view message,
        std::initializer_list<Field> fields = {}) const;

private:
    Logger(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink);

    Filter m_filter;
    std::shared_ptr<spdlog::sinks::sink> m_sink;
};

// Installs the process-wide logging with exactly one output: the file when one is given, else
// standard output, coloured unless NO_COLOR is set to a non-empty value. Only the first call
// installs; a later one is dropped without a message and returns false.
bool install(Filter filter, std::optional<fs::File> file);

// Whether standard output gets colour: NO_COLOR unset or empty.
bool colour_wanted();

// Whether an event of this level and target passes the installed filter. Cheap: callers check it
// before formatting anything.
bool enabled(Level level, std::string_view target);

void write(
    Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

template <typename... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> text, Args&&... args)
{
    if (enabled(level, target))
        write(level, target, fmt::format(text, std::forward<Args>(args)...));
}

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> text, Args&&... args)
{
    event(Level::Trace, target, text, std::forward<Args>(args)...);
}

template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> text, Args&&... args)
{
    event(Level::Debug, target, text, std::forward<Args>(args)...);
}

template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> text, Args&&... args)
{
    event(Level::Info, target, text, std::forward<Args>(args)...);
}

template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> text, Args&&... args)
{
    event(Level::Warn, target, text, std::forward<Args>(args)...);
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> text, Args&&... args)
{
    event(Level::Error, target, text, std::forward<Args>(args)...);
}

} // namespace qlm::log
