#pragma once

#include "core/http/http_client.hpp"
#include "core/process/process.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
    // A destructor has nobody to report to; the node is killed at the end of the time.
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

// Brings a node on loopback to where a person's idle node stands: its first sync round made and
// the page's look at backups served.
inline void make_first_rounds(int port)
{
    auto const base = "http://127.0.0.1:" + std::to_string(port);
    // Only the work they start matters; their answers are not needed.
    (void)http::send(http::Request {.method = "POST", .url = base + "/api/sync/now",
        .headers = {{"content-type", "application/json"}}, .body = "{}"});
    (void)http::send(http::Request {.url = base + "/api/account/backup/local"});
}

// The resident memory of each process once it has settled, in KiB: read every five seconds until
// two readings in a row of every process agree within a percent (two minutes at most, then the
// last readings), all read at the same moments. A reading soon after the start flatters: a node
// goes on mapping and touching pages for several seconds after its first answers.
inline std::vector<double> settled_kib(std::vector<int> const& pids)
{
    auto const read_all = [&] {
        std::vector<double> now;
        for (int pid : pids)
            now.push_back(status_kib(pid, "VmRSS"));
        return now;
    };
    std::vector<double> last = read_all();
    for (int reading = 0; reading < 24; ++reading) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::vector<double> now = read_all();
        bool agree = true;
        for (std::size_t i = 0; i < now.size(); ++i)
            agree = agree && std::abs(now[i] - last[i]) <= 0.01 * last[i];
        last = std::move(now);
        if (agree)
            return last;
    }
    std::fprintf(stderr, "the memory did not settle in two minutes; the last readings are used\n");
    return last;
}

// The processor time a process has used so far, user and system together, in seconds.
inline double cpu_seconds_of(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The name in parentheses may hold spaces; the fields after it are counted from the state,
    // the third field: user time is the 14th, system time the 15th.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    double ticks = 0;
    for (int at = 3; at <= 15 && fields >> field; ++at) {
        if (at >= 14)
            ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace qlm::bench
