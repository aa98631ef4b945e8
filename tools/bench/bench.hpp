#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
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
// only the measurements whose names hold NAME.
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
// benchmark ends, a failed one too.
class Scratch {
public:
    explicit Scratch(std::string_view name)
        : m_path(std::filesystem::temp_directory_path()
              / (std::string(name) + "-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(m_path);
    }
    ~Scratch()
    {
        std::error_code ignored; // a folder left behind is no reason to fail the figures
        std::filesystem::remove_all(m_path, ignored);
    }
    Scratch(Scratch const&) = delete;
    Scratch& operator=(Scratch const&) = delete;

    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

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
