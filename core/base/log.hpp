#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/base/result.hpp"

// One line per event: UTC time, level, target, message and fields. Targets are the module paths
// the system names ("zk_core::engine", "zk_server::api", "quillmere_lib").
namespace qlm::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
    std::string_view name;
    std::string value;
};

// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message,
    std::initializer_list<Field> fields = {});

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
