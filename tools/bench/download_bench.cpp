// The downloader against the plain tool, each on the same pinned core, nginx on cores of its own:
//   download-throughput  runtime::download_resumable of a 1 GiB file from nginx on 127.0.0.1 against
//                        Debian's curl fetching it to the same disk: seconds of the best of seven,
//                        the sides in turns;
//   download-cpu         the processor time (user and system) of the least costly download of the
//                        seven against curl's, from getrusage of this process and of the ended curl;
//   download-memory      whether the downloads leave memory behind: our resident memory after the
//                        seventh download less that after the third (exact Rss from smaps_rollup,
//                        every page counted), against a floor of 256 KiB that allocator noise stays
//                        within and a leak of even a few bytes per piece read does not.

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
#include <optional>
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

// The downloads after which the memory stands still: over the first ones the allocator's pools
// grow to what the pieces in flight take (some 300 KiB, and no more after the third).
constexpr int SETTLING_RUNS = 3;
// What the growth from there to the last download may be without being a leak: a GiB read in
// 100 KiB pieces is about 10,000 reads a download, so a leak of 7 bytes a read passes it in the
// four downloads between.
constexpr double GROWTH_FLOOR_KIB = 256;

// This process's resident memory in KiB as its page tables hold it: /proc/self/status rounds the
// counts of each thread, which moves it by as much as the floor above.
std::optional<long> resident_kib()
{
    std::ifstream in("/proc/self/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Rss:"))
            return std::strtol(line.c_str() + 4, nullptr, 10);
    return std::nullopt;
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

bool run_curl(std::string const& url, stdfs::path const& to)
{
    qlm::ProcessOptions curl;
    curl.program = "taskset";
    curl.args
        = {"-c", std::to_string(CLIENT_CORE), "curl", "--silent", "--fail", "--output", to.string(), url};
    auto ended = QLM_MUST(qlm::Process::run(std::move(curl), {.time_limit = std::chrono::minutes(10)}));
    return ended.status.success();
}

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("download-throughput", argc, argv)
        && !qlm::bench::selected("download-cpu", argc, argv)
        && !qlm::bench::selected("download-memory", argc, argv))
        return 0;
    qlm::bench::Scratch const scratch_folder("qlm-bench-download");
    auto const& scratch = scratch_folder.path();
    stdfs::create_directories(scratch / "www");
    qlm::test_support::write_noise_file(scratch / "www" / "big.bin", FILE_SIZE, 1);
    // nginx keeps the cores it starts on; this process then moves to the downloaders' core.
    qlm::bench::pin_to({SERVER_CORES[0], SERVER_CORES[1]});
    auto nginx = QLM_MUST(qlm::test_support::Nginx::start(scratch / "www", scratch / "nginx"));
    qlm::bench::pin_to({CLIENT_CORE});
    auto const url = nginx.url("/big.bin");
    auto const ours_path = scratch / "ours.bin.part";
    auto const theirs_path = scratch / "theirs.bin";
    auto [events, receiver] = qlm::make_channel<qlm::json::Value>(16);

    // The sides take turns, so that a busy spell of the machine falls on both; the files of the
    // last turn are removed outside the measurement, for freeing a file of a gigabyte is work of
    // this process that curl's count would never hold.
    double ours = 1e300, theirs = 1e300, ours_cpu = 1e300, theirs_cpu = 1e300;
    // After each of our downloads.
    std::vector<std::optional<long>> resident;
    bool curl_failed = false;
    for (int run = 0; run < RUNS; ++run) {
        stdfs::remove(ours_path);
        stdfs::remove(theirs_path);
        double const ours_cpu_before = cpu_seconds(RUSAGE_SELF);
        ours = std::min(ours, qlm::bench::best_seconds(1, [&] {
            QLM_MUST(qlm::runtime::download_resumable(
                {.url = url, .part_path = ours_path, .label = "Downloading big.bin"}, events, {}));
        }));
        ours_cpu = std::min(ours_cpu, cpu_seconds(RUSAGE_SELF) - ours_cpu_before);
        resident.push_back(resident_kib());
        double const theirs_cpu_before = cpu_seconds(RUSAGE_CHILDREN);
        theirs = std::min(theirs,
            qlm::bench::best_seconds(1, [&] { curl_failed = !run_curl(url, theirs_path) || curl_failed; }));
        theirs_cpu = std::min(theirs_cpu, cpu_seconds(RUSAGE_CHILDREN) - theirs_cpu_before);
    }

    if (curl_failed) {
        for (auto const* name : {"download-throughput", "download-cpu"})
            qlm::bench::report_failure(name, "curl did not fetch the file");
    } else if (qlm::bench::selected("download-throughput", argc, argv))
        qlm::bench::report("download-throughput", ours, theirs, "s per GiB");
    if (!curl_failed && qlm::bench::selected("download-cpu", argc, argv))
        qlm::bench::report("download-cpu", ours_cpu, theirs_cpu, "CPU s per GiB");
    if (qlm::bench::selected("download-memory", argc, argv)) {
        auto const& settled = resident[SETTLING_RUNS - 1];
        if (!settled || !resident.back())
            qlm::bench::report_failure("download-memory", "/proc/self/smaps_rollup gave no resident memory");
        else
            qlm::bench::report("download-memory", static_cast<double>(*resident.back() - *settled),
                GROWTH_FLOOR_KIB, "KiB of growth from the third download to the last");
    }
    // The figures are in; a server that does not end in time is killed with its group.
    [[maybe_unused]] auto stopped = nginx.process().terminate(std::chrono::seconds(5));
}
