// The downloader against the plain tool:
//   download-throughput  runtime::download_resumable of a 1 GiB file from nginx on 127.0.0.1 against
//                        Debian's curl fetching it to the same disk: seconds of the best of three;
//   download-memory      the growth of our resident memory over the download against curl's whole
//                        resident size, so that a downloader holding the file would show at once.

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

// Resident memory of this process in KiB: now, or its peak so far.
long status_kib(char const* field)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field))
            return std::strtol(line.c_str() + std::string_view(field).size(), nullptr, 10);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("download-throughput", argc, argv)
        && !qlm::bench::selected("download-memory", argc, argv))
        return 0;
    auto scratch = stdfs::temp_directory_path() / ("qlm-bench-download-" + std::to_string(::getpid()));
    stdfs::create_directories(scratch / "www");
    qlm::test_support::write_noise_file(scratch / "www" / "big.bin", FILE_SIZE, 1);
    auto nginx = QLM_MUST(qlm::test_support::Nginx::start(scratch / "www", scratch / "nginx"));
    auto const url = nginx.url("/big.bin");
    auto const ours_path = scratch / "ours.bin.part";
    auto const theirs_path = scratch / "theirs.bin";
    auto [events, receiver] = qlm::make_channel<qlm::json::Value>(16);

    long const resident_before = status_kib("VmRSS:");
    double ours = qlm::bench::best_seconds(3, [&] {
        stdfs::remove(ours_path);
        QLM_MUST(qlm::runtime::download_resumable(
            {.url = url, .part_path = ours_path, .label = "Downloading big.bin"}, events, {}));
    });
    long const resident_growth = status_kib("VmHWM:") - resident_before;

    double theirs = qlm::bench::best_seconds(3, [&] {
        stdfs::remove(theirs_path);
        qlm::ProcessOptions curl;
        curl.program = "curl";
        curl.args = {"--silent", "--fail", "--output", theirs_path.string(), url};
        auto ended = QLM_MUST(qlm::Process::run(std::move(curl), {.time_limit = std::chrono::minutes(10)}));
        if (!ended.status.success())
            std::fprintf(stderr, "curl failed\n");
    });
    rusage children {};
    ::getrusage(RUSAGE_CHILDREN, &children);

    if (qlm::bench::selected("download-throughput", argc, argv))
        qlm::bench::report("download-throughput", ours, theirs, "s per GiB");
    if (qlm::bench::selected("download-memory", argc, argv))
        qlm::bench::report("download-memory", static_cast<double>(resident_growth) / 1024.0,
            static_cast<double>(children.ru_maxrss) / 1024.0, "MiB");
    [[maybe_unused]] auto stopped = nginx.process().terminate(std::chrono::seconds(5));
    std::error_code ignored;
    stdfs::remove_all(scratch, ignored);
}
