#pragma once

#include "core/process/process.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

// The node (or a baseline program) as a child of a benchmark: started, its ready line waited for,
// its memory read from /proc.
namespace qlm::bench {

inline void put(std::filesystem::path const& path, std::string const& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A child whose first line matching `ready` (the port as its first group) on standard output is
// waited for.
class Child {
public:
    using Clock = std::chrono::steady_clock;

    Child(ProcessOptions options, std::regex ready)
        : m_ready(std::move(ready))
    {
        options.stdout_mode = Stdio::Pipe;
        options.stderr_mode = Stdio::Null;
        options.on_stdout_line = [this](OutputLine line) {
            std::smatch found;
            std::lock_guard lock(m_mutex);
            if (!m_port && std::regex_search(line.text, found, m_ready)) {
                m_port = std::stoi(found[1]);
                m_changed.notify_all();
            }
        };
        m_started = Clock::now();
        m_process.emplace(QLM_MUST(Process::create(std::move(options))));
    }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child() { [[maybe_unused]] auto ended = m_process->terminate(std::chrono::seconds(5)); }

    // Seconds from the start to the ready line.
    double wait_ready()
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_port.has_value(); })) {
            std::fprintf(stderr, "no ready line\n");
            std::exit(1);
        }
        return std::chrono::duration<double>(Clock::now() - m_started).count();
    }
    int port() const { return *m_port; }
    int pid() const { return m_process->pid(); }
    Clock::time_point started() const { return m_started; }

private:
    std::regex m_ready;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<int> m_port;
    Clock::time_point m_started;
    std::optional<Process> m_process;
};

// `quillmere --headless` on a data root whose log folder is a file: the lines then come on standard
// output, where the ready line is read as soon as it is written.
inline ProcessOptions node_options(std::filesystem::path const& root)
{
    ProcessOptions options;
    options.program = QLM_PROGRAM;
    options.args = {"--headless"};
    options.env
        = {{"ZK_DATA_DIR", root.string()}, {"NO_COLOR", "1"}, {"QLM_RUNTIME_CHECK_FIRST_MS", "86400000"}};
    options.env_remove = {"QLM_LOG", "DISPLAY", "WAYLAND_DISPLAY"};
    return options;
}

// The node's ready line when it listens on loopback, its port as the first group.
inline std::regex const& node_ready()
{
    static std::regex const ready(R"(listening on http://127\.0\.0\.1:(\d+))");
    return ready;
}

// The same program run by taskset on the given processors ("6,7"), which it keeps, children
// included.
inline ProcessOptions pinned(ProcessOptions options, std::string const& cores)
{
    options.args.insert(options.args.begin(), {"-c", cores, options.program});
    options.program = "taskset";
    return options;
}

// A line of /proc/<pid>/status in KiB: "VmRSS" now, "VmHWM" the peak so far.
inline double status_kib(int pid, std::string_view field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stod(line.substr(field.size() + 1));
    }
    return 0;
}

} // namespace qlm::bench
