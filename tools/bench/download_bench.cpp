// The downloader against the plain tool, each on the same pinned core, nginx on cores of its own:
//   download-throughput  runtime::download_resumable of a 1 GiB file from nginx on 127.0.0.1 against
//                        Debian's curl fetching it to the same disk: seconds of the best of seven,
//                        the sides in turns;
//   download-cpu         the processor time (user and system) of the least costly download of the
//                        seven against curl's, from getrusage of this process and of the ended curl;
//   download-memory      the growth of our resident memory over the download against the growth of
//                        curl's (its peak fetching the file over its peak fetching one byte).

#include "core/process/process.hpp"
#include "core/runtime/runtime.hpp"

#include "tests/support/nginx.hpp"
#include "tests/support/noise_file.hpp"
#include "tools/bench/bench.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t MIB = 1 << 20;
constexpr std::uint64_t FILE_SIZE = 1024 * MIB;
constexpr int RUNS = 7;
// The downloaders' core, and nginx's.
constexpr int CLIENT_CORE = 6;
constexpr int SERVER_CORES[] = {4, 5};

// Resident memory of this process in KiB: now, or its peak so far.
long status_kib(char const* field)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field))
            return std::strtol(line.c_str() + std::string_view(field).size(), nullptr, 10);
    return 0;
}

double seconds_of(timeval const& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// User and system seconds of this process, or of its children that have ended.
double cpu_seconds(int who)
{
    rusage usage {};
    ::getrusage(who, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

long children_peak_kib()
{
    rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

void run_curl(std::string const& url, stdfs::path const& to)
{
    qlm::ProcessOptions curl;
    curl.program = "taskset";
    curl.args
        = {"-c", std::to_string(CLIENT_CORE), "curl", "--silent", "--fail", "--output", to.string(), url};
    auto ended = QLM_MUST(qlm::Process::run(std::move(curl), {.time_limit = std::chrono::minutes(10)}));
    if (!ended.status.success())
        std::fprintf(stderr, "curl failed\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("download-throughput", argc, argv)
        && !qlm::bench::selected("download-cpu", argc, argv)
        && !qlm::bench::selected("download-memory", argc, argv))
        return 0;
    auto scratch = stdfs::temp_directory_path() / ("qlm-bench-download-" + std::to_string(::getpid()));
    stdfs::create_directories(scratch / "www");
    qlm::test_support::write_noise_file(scratch / "www" / "big.bin", FILE_SIZE, 1);
    qlm::test_support::write_noise_file(scratch / "www" / "one.bin", 1, 1);
    // nginx keeps the cores it starts on; this process then moves to the downloaders' core.
    qlm::bench::pin_to({SERVER_CORES[0], SERVER_CORES[1]});
    auto nginx = QLM_MUST(qlm::test_support::Nginx::start(scratch / "www", scratch / "nginx"));
    qlm::bench::pin_to({CLIENT_CORE});
    auto const url = nginx.url("/big.bin");
    auto const ours_path = scratch / "ours.bin.part";
    auto const theirs_path = scratch / "theirs.bin";
    auto [events, receiver] = qlm::make_channel<qlm::json::Value>(16);

    // As curl's growth is counted from its fetch of one byte, ours is counted after one: what
    // libcurl and the downloader set up once is no growth of either.
    QLM_MUST(qlm::runtime::download_resumable(
        {.url = nginx.url("/one.bin"), .part_path = ours_path, .label = "Downloading one.bin"}, events, {}));
    run_curl(nginx.url("/one.bin"), theirs_path);
    long const curl_base = children_peak_kib();
    // The peak from here on is the download's alone.
    std::ofstream("/proc/self/clear_refs") << "5";
    long const resident_before = status_kib("VmRSS:");

    // The sides take turns, so that a busy spell of the machine falls on both; the files of the
    // last turn are removed outside the measurement, for freeing a file of a gigabyte is work of
    // this process that curl's count would never hold.
    double ours = 1e300, theirs = 1e300, ours_cpu = 1e300, theirs_cpu = 1e300;
    for (int run = 0; run < RUNS; ++run) {
        stdfs::remove(ours_path);
        stdfs::remove(theirs_path);
        double const ours_cpu_before = cpu_seconds(RUSAGE_SELF);
        ours = std::min(ours, qlm::bench::best_seconds(1, [&] {
            QLM_MUST(qlm::runtime::download_resumable(
                {.url = url, .part_path = ours_path, .label = "Downloading big.bin"}, events, {}));
        }));
        ours_cpu = std::min(ours_cpu, cpu_seconds(RUSAGE_SELF) - ours_cpu_before);
        double const theirs_cpu_before = cpu_seconds(RUSAGE_CHILDREN);
        theirs = std::min(theirs, qlm::bench::best_seconds(1, [&] { run_curl(url, theirs_path); }));
        theirs_cpu = std::min(theirs_cpu, cpu_seconds(RUSAGE_CHILDREN) - theirs_cpu_before);
    }
    long const resident_growth = status_kib("VmHWM:") - resident_before;
    long const curl_growth = children_peak_kib() - curl_base;

    if (qlm::bench::selected("download-throughput", argc, argv))
        qlm::bench::report("download-throughput", ours, theirs, "s per GiB");
    if (qlm::bench::selected("download-cpu", argc, argv))
        qlm::bench::report("download-cpu", ours_cpu, theirs_cpu, "CPU s per GiB");
    if (qlm::bench::selected("download-memory", argc, argv))
        qlm::bench::report("download-memory", static_cast<double>(resident_growth) / 1024.0,
            static_cast<double>(curl_growth) / 1024.0, "MiB of growth");
    // The figures are in; a server that does not end in time is killed with its group.
    [[maybe_unused]] auto stopped = nginx.process().terminate(std::chrono::seconds(5));
    std::error_code ignored;
    stdfs::remove_all(scratch, ignored);
}
