#include "core/log/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace qlm::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level)
{
    switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::err;
}

// The level in five columns, right-aligned; spdlog's own names are lower case and longer.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(spdlog::details::log_msg const& msg, std::tm const&, spdlog::memory_buf_t& dest) override
    {
        std::string_view text = name(msg.level);
        dest.append(text.data(), text.data() + text.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }

private:
    static std::string_view name(spdlog::level::level_enum level)
    {
        switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        default: return "ERROR";
        }
    }
};

std::unique_ptr<spdlog::formatter> make_formatter()
{
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    formatter->add_flag<LevelFlag>('*');
    // %^ and %$ mark the part a console colours: the level.
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    return formatter;
}

// Each line goes out in one write() on a file opened for appending, so lines of other processes
// on the same file never interleave with ours mid-line; base_sink's lock orders our own threads.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FileSink(fs::File file)
        : m_file(std::move(file))
    {
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        // A log line that cannot be written has nowhere else to be reported.
        (void)m_file.write_all({line.data(), line.size()});
    }

    void flush_() override { }

private:
    fs::File m_file;
};

std::atomic<Logger const*> g_logger {nullptr};

} // namespace

Logger::Logger(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink)
    : m_filter(std::move(filter))
    , m_sink(std::move(sink))
{
    m_sink->set_formatter(make_formatter());
}

Logger Logger::to_file(Filter filter, fs::File file)
{
    return Logger(std::move(filter), std::make_shared<FileSink>(std::move(file)));
}

Logger Logger::to_stdout(Filter filter, bool colour)
{
    using Sink = spdlog::sinks::ansicolor_stdout_sink_mt;
    auto sink = std::make_shared<Sink>(colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink->set_color(spdlog::level::trace, sink->magenta);
    sink->set_color(spdlog::level::debug, sink->blue);
    sink->set_color(spdlog::level::info, sink->green);
    sink->set_color(spdlog::level::warn, sink->yellow);
    sink->set_color(spdlog::level::err, sink->red);
    return Logger(std::move(filter), std::move(sink));
}

void Logger::write(
    Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) const
{
    if (!enabled(level, target))
        return;
    try {
        std::string text(message);
        for (auto const& field : fields)
            fmt::format_to(std::back_inserter(text), " {}={}", field.name, field.value);
        spdlog::details::log_msg msg(target, to_spdlog(level), text);
        m_sink->log(msg);
    } catch (...) {
        // Logging must never take its caller down; a lost line is the lesser harm.
    }
}

bool install(Filter filter, std::optional<fs::File> file)
{
    if (g_logger.load(std::memory_order_acquire))
        return false;
    auto logger = std::make_unique<Logger>(file ? Logger::to_file(std::move(filter), std::move(*file))
                                                : Logger::to_stdout(std::move(filter), colour_wanted()));
    Logger const* none = nullptr;
    if (!g_logger.compare_exchange_strong(none, logger.get(), std::memory_order_acq_rel))
        return false;
    // Kept for the life of the process: threads may log until the very end.
    (void)logger.release();
    return true;
}

bool colour_wanted()
{
    char const* value = std::getenv("NO_COLOR");
    return value == nullptr || *value == '\0';
}

bool enabled(Level level, std::string_view target)
{
    Logger const* logger = g_logger.load(std::memory_order_acquire);
    return logger && logger->enabled(level, target);
}

void write(
    Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    if (Logger const* logger = g_logger.load(std::memory_order_acquire))
        logger->write(level, target, message, fields);
}

} // namespace qlm::log
