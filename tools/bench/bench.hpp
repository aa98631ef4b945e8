#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Small helpers shared by the benchmark programs: a name filter, a best-of-N timer and the one
// output line every benchmark prints.
namespace qlm::bench {

// The NAME a run was given. A program measures a group when the group's name and NAME overlap
// (either holds the other, so "template-render-200" runs the group "template-render") and prints
// only the measurements whose names hold NAME. A measurement whose name begins another's is asked
// for by measures() instead, so that "server-memory-1000" does not also run "server-memory".
inline std::string& name_filter()
{
    static std::string filter;
    return filter;
}

inline bool selected(std::string_view name, int argc, char** argv)
{
    std::string_view filter = argc > 1 ? argv[1] : "";
    name_filter() = filter;
    return filter.empty() || name.find(filter) != std::string_view::npos
        || filter.find(name) != std::string_view::npos;
}

// Whether the one measurement of this name is asked for: its name holds NAME.
inline bool measures(std::string_view name, int argc, char** argv)
{
    std::string_view filter = argc > 1 ? argv[1] : "";
    name_filter() = filter;
    return name.find(filter) != std::string_view::npos;
}

// Runs fn `runs` times and gives the fastest run in seconds; the fastest run is the least disturbed
// by the rest of the machine.
template <typename Fn>
double best_seconds(int runs, Fn&& fn)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        fn();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// The middle value of a run's measurements.
inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Moves the calling thread onto the given processors.
inline void pin_to(std::initializer_list<int> cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : cores)
        CPU_SET(core, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0)
        std::fprintf(stderr, "could not pin to the benchmark's cores\n");
}

// A baseline that measured nothing makes no ratio: a ratio of 0 would read as a pass. The program
// goes on with its other measurements and then ends with a failure status.
struct FailedAtExit {
    bool failed = false;
    ~FailedAtExit()
    {
        if (failed)
            std::_Exit(1);
    }
};
inline FailedAtExit failed_at_exit;

// A folder of a benchmark's own under the temporary folder, removed with all it holds when the
// benchmark ends, however it ends: a failed one leaves by exit() or abort(), which run no
// destructor, so a process of its own removes the folder once this one is gone.
class Scratch {
public:
    explicit Scratch(std::string_view name)
        : Scratch(name, std::filesystem::temp_directory_path())
    {
    }
    // Under `base` instead, such as /dev/shm for a benchmark that is not to measure the disk.
    Scratch(std::string_view name, std::filesystem::path const& base)
        : m_path(base / (std::string(name) + "-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(m_path);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        m_remover = ::fork();
        if (m_remover == 0) {
            // It holds nothing else of this process open: a pipe end or an output kept open here
            // would keep its reader waiting for this process too.
            ::dup2(ends[0], STDIN_FILENO);
            ::close_range(STDIN_FILENO + 1, ~0U, 0);
            ::signal(SIGINT, SIG_IGN);
            ::signal(SIGHUP, SIG_IGN);
            char ignored = 0;
            for (;;) {
                auto const got = ::read(STDIN_FILENO, &ignored, 1);
                if (got == 0 || (got < 0 && errno != EINTR))
                    break;
            }
            std::error_code failed;
            std::filesystem::remove_all(m_path, failed);
            ::_exit(0);
        }
        ::close(ends[0]);
        if (m_remover < 0)
            ::close(ends[1]);
        else
            m_gone = ends[1];
    }
    ~Scratch()
    {
        std::error_code ignored; // a folder left behind is no reason to fail the figures
        std::filesystem::remove_all(m_path, ignored);
        if (m_gone >= 0) {
            ::close(m_gone);
            while (::waitpid(m_remover, nullptr, 0) < 0 && errno == EINTR) { }
        }
    }
    Scratch(Scratch const&) = delete;
    Scratch& operator=(Scratch const&) = delete;

    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    pid_t m_remover = -1;
    // Closed when this process ends: the remover's cue.
    int m_gone = -1;
};

// /dev/shm where it can be written, for a benchmark that is not to measure the disk; else the
// temporary folder.
inline std::filesystem::path memory_folder()
{
    std::error_code code;
    std::filesystem::path const shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, code) && ::access(shm.c_str(), W_OK) == 0)
        return shm;
    return std::filesystem::temp_directory_path();
}

// A measurement that has no figure to compare fails with the reason, and its program with it.
inline void report_failure(std::string_view name, std::string_view why)
{
    if (name.find(name_filter()) == std::string_view::npos)
        return;
    std::printf("%.*s: FAILED: %.*s\n", int(name.size()), name.data(), int(why.size()), why.data());
    std::fflush(stdout);
    failed_at_exit.failed = true;
}

inline void report(std::string_view name, double ours, double baseline, std::string_view unit)
{
    if (name.find(name_filter()) == std::string_view::npos)
        return;
    if (!(baseline > 0) || !std::isfinite(baseline)) {
        std::printf("%.*s: FAILED: the baseline measured %.4g %.*s, so there is no ratio (ours %.4g %.*s)\n",
            int(name.size()), name.data(), baseline, int(unit.size()), unit.data(), ours, int(unit.size()),
            unit.data());
        std::fflush(stdout);
        failed_at_exit.failed = true;
        return;
    }
    std::printf("%.*s: ratio=%.3f (ours %.4g %.*s, baseline %.4g %.*s)\n", int(name.size()), name.data(),
        ours / baseline, ours, int(unit.size()), unit.data(), baseline, int(unit.size()), unit.data());
    std::fflush(stdout);
}

} // namespace qlm::bench
