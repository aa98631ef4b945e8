#include "core/base/log.hpp"

// Interim output to standard error until the file logger with its filter is installed.
namespace qlm::log {

bool enabled(Level level, std::string_view)
{
    return level >= Level::Info;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    static constexpr char const* names[] = { "TRACE", "DEBUG", "INFO", "WARN", "ERROR" };
    std::string line = fmt::format("{} {}: {}", names[static_cast<int>(level)], target, message);
    for (auto const& field : fields)
        line += fmt::format(" {}={}", field.name, field.value);
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

} // namespace qlm::log
