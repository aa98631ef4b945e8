#include "core/runners/runners.hpp"

#include "core/base/time.hpp"
#include "core/config/data_dir.hpp"
#include "core/log/log.hpp"

#include <cstdint>
#include <cstring>
#include <latch>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qlm::runners {

namespace {

void append(RunnerTable::Logs& logs, std::string_view id, std::string line)
{
    if (id == MEDIA_ENGINE)
        log::info(LOG_TARGET, "engine: {}", line);
    std::lock_guard lock(logs.mutex);
    auto found = logs.lines.find(id);
    if (found == logs.lines.end())
        found = logs.lines.emplace(std::string(id), std::deque<std::string>()).first;
    found->second.push_back(std::move(line));
    while (found->second.size() > MAX_LOG_LINES)
        found->second.pop_front();
}

void set_exit(RunnerTable& table, std::string_view id, std::string text)
{
    std::lock_guard lock(table.exits_mutex);
    table.exits.insert_or_assign(std::string(id), std::move(text));
}

std::string start_line(config::RunnerConfig const& runner)
{
    return fmt::format("[started {} {}]", runner.command, fmt::join(runner.args, " "));
}

// The system's reason alone, without the process module's "failed to start '...'" in front.
std::string start_failure_reason(Error const& error)
{
    auto const& chain = error.chain();
    if (chain.size() < 2)
        return error.message();
    return fmt::format("{}", fmt::join(chain.begin() + 1, chain.end(), ": "));
}

// Hands each line to the log, once the start line is in it.
LineCallback line_reader(
    std::shared_ptr<RunnerTable::Logs> logs, std::string id, std::shared_ptr<std::latch> started)
{
    return [logs = std::move(logs), id = std::move(id), started = std::move(started)](OutputLine line) {
        started->wait();
        append(*logs, id, std::move(line.text));
    };
}

} // namespace

std::string exit_status_text(ExitStatus const& status)
{
    if (status.code) {
        auto const code = static_cast<std::uint32_t>(*status.code);
        if (code & 0x8000'0000U)
            return fmt::format("exit code: 0x{:x}", code);
        return fmt::format("exit code: {}", code);
    }
    int const signal = status.signal.value_or(0);
    if (char const* name = ::sigabbrev_np(signal))
        return fmt::format("signal: {} (SIG{})", signal, name);
    return fmt::format("signal: {}", signal);
}

Result<> start(RunnerTable& table, config::RunnerConfig const& runner)
{
    if (status(table, runner.id).running)
        return {};

    ProcessOptions options;
    options.program = runner.command;
    options.args = runner.args;
    if (runner.cwd)
        options.cwd = config::expand_home(*runner.cwd);
    options.env = runner.env;
    options.stdin_mode = Stdio::Null;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    options.max_line_bytes = MAX_LINE_BYTES;
    // The readers start with the process; their lines wait until the start line is written.
    auto started = std::make_shared<std::latch>(1);
    options.on_stdout_line = line_reader(table.logs, runner.id, started);
    options.on_stderr_line = line_reader(table.logs, runner.id, started);

    auto process = Process::create(std::move(options));
    if (!process) {
        started->count_down();
        return fail(Error::format(process.error().kind(), "could not start '{}': {}", runner.command,
            start_failure_reason(process.error())));
    }
    {
        std::lock_guard lock(table.exits_mutex);
        if (auto found = table.exits.find(runner.id); found != table.exits.end())
            table.exits.erase(found);
    }
    log_line(table, runner.id, start_line(runner));
    started->count_down();

    // A vector, not an optional: GCC's -O2 flow analysis misreads an optional of this record.
    std::vector<RunnerTable::Running> replaced;
    {
        std::lock_guard lock(table.children_mutex);
        RunnerTable::Running running {
            std::move(*process), time::now_rfc3339(time::Fraction::Auto, time::Offset::Numeric)};
        if (auto found = table.children.find(runner.id); found != table.children.end())
            replaced.push_back(std::exchange(found->second, std::move(running)));
        else
            table.children.emplace(runner.id, std::move(running));
    }
    // A start that raced this one loses its program here, outside the lock.
    replaced.clear();
    return {};
}

namespace {

// The running part of the status: a program that has ended is recorded and leaves the table.
void check_child(RunnerTable& table, std::string_view id, records::RunnerStatus& out)
{
    // A vector, not an optional: GCC's -O2 flow analysis misreads an optional of this record.
    std::vector<RunnerTable::Running> ended;
    {
        std::lock_guard lock(table.children_mutex);
        if (auto found = table.children.find(id); found != table.children.end()) {
            auto& process = found->second.process;
            auto state = process.try_wait();
            if (state && !*state) {
                out.running = true;
                out.pid = static_cast<std::uint32_t>(process.pid());
                out.started_at = found->second.started_at;
            } else {
                set_exit(table, id,
                    state ? "exited: " + exit_status_text(**state) : "lost: " + state.error().full_text());
                ended.push_back(std::move(found->second));
                table.children.erase(found);
            }
        }
    }
    // Releasing the ended program hands out what it wrote last, so the log shows it.
    ended.clear();
}

} // namespace

bool running(RunnerTable& table, std::string_view id)
{
    records::RunnerStatus out;
    check_child(table, id, out);
    return out.running;
}

records::RunnerStatus status(RunnerTable& table, std::string_view id)
{
    records::RunnerStatus out;
    check_child(table, id, out);
    {
        std::lock_guard lock(table.logs->mutex);
        if (auto found = table.logs->lines.find(id); found != table.logs->lines.end())
            out.log.assign(found->second.begin(), found->second.end());
    }
    {
        std::lock_guard lock(table.exits_mutex);
        if (auto found = table.exits.find(id); found != table.exits.end())
            out.exit = found->second;
    }
    return out;
}

void stop(RunnerTable& table, std::string_view id)
{
    stop(table, id, {});
}

void stop(RunnerTable& table, std::string_view id, std::stop_token hurry)
{
    std::optional<RunnerTable::Running> entry;
    {
        std::lock_guard lock(table.children_mutex);
        auto found = table.children.find(id);
        if (found == table.children.end())
            return;
        entry.emplace(std::move(found->second));
        table.children.erase(found);
    }
    {
        // Ends the grace at once: the group is killed and the wait below returns.
        std::stop_callback const kill_now(hurry, [&] { (void)entry->process.kill(); });
        // A group that cannot be signalled is not waited for; the drop below kills it all the same.
        (void)entry->process.terminate(STOP_GRACE);
    }
    // Its last lines go into the log before the stop line.
    entry.reset();
    log_line(table, id, "[stopped]");
    set_exit(table, id, "stopped");
}

void stop_every(RunnerTable& table, std::stop_token hurry)
{
    std::vector<std::string> ids;
    {
        std::lock_guard lock(table.children_mutex);
        for (auto const& [id, running] : table.children)
            ids.push_back(id);
    }
    // All at once, so that the whole stop takes one grace, not one per program.
    std::vector<std::jthread> stopping;
    for (auto const& id : ids)
        stopping.emplace_back([&table, &id, hurry] { stop(table, id, hurry); });
}

void stop_all(RunnerTable& table)
{
    std::map<std::string, RunnerTable::Running, std::less<>> taken;
    {
        std::lock_guard lock(table.children_mutex);
        for (auto& [id, running] : table.children) {
            // Already gone or not ours any more: nothing to kill.
            (void)running.process.kill();
        }
        taken = std::exchange(table.children, {});
    }
}

void log_line(RunnerTable& table, std::string_view id, std::string line)
{
    append(*table.logs, id, std::move(line));
}

} // namespace qlm::runners
