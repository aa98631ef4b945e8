// Loading from disk against the plain tool, both copying one 2 GiB model file on the same disk:
//   load-copy        loadfile::load_from_path ("model-file": head check, copy through the staging
//                    name, sync, rename, meta record) against `cp` followed by `sync --data` of the
//                    copy, since a load's copy is on the disk when it is announced: seconds of the
//                    best of two;
//   load-copy-cache  the same load against `cp` alone, which may leave the copy in the page cache.

#include "core/engine/engine.hpp"
#include "core/loadfile/loadfile.hpp"
#include "core/process/process.hpp"

#include "tests/support/gguf_head.hpp"
#include "tests/support/noise_file.hpp"
#include "tools/bench/bench.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t FILE_SIZE = std::uint64_t(2048) << 20;

void run(std::string program, std::vector<std::string> args)
{
    qlm::ProcessOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    auto ran = QLM_MUST(qlm::Process::run(std::move(options), {.time_limit = std::chrono::minutes(10)}));
    if (!ran.status.success()) {
        std::fprintf(stderr, "%s\n", ran.stderr_bytes.c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool const synced = qlm::bench::measures("load-copy", argc, argv);
    bool const cached = qlm::bench::selected("load-copy-cache", argc, argv);
    if (!synced && !cached)
        return 0;
    qlm::bench::Scratch const scratch_folder("qlm-bench-loadfile");
    auto const& scratch = scratch_folder.path();
    stdfs::create_directories(scratch / "picks");
    auto const source = scratch / "picks" / "Big-Q4_K_M.gguf";
    // Bytes that do not compress or hole, with a real model head at the start.
    qlm::test_support::write_noise_file(source, FILE_SIZE, 7);
    {
        auto const head = qlm::gguf::testing::HeadWriter(3).text("general.architecture", "llama").bytes();
        int const fd = ::open(source.c_str(), O_WRONLY);
        if (fd < 0 || ::pwrite(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
            return 1;
        // On disk before anything is timed: otherwise the first side measured also pays for
        // writing the freshly made source back.
        if (::fsync(fd) != 0)
            return 1;
        ::close(fd);
    }
    qlm::config::DataPaths const paths {scratch / "data" / "accounts" / "a", scratch / "data"};
    stdfs::create_directories(paths.account_dir);
    std::ofstream(paths.account_dir / "config.toml") << "[node]\nid = \"bench\"\nname = \"bench\"\n";
    auto engine = QLM_MUST(qlm::engine::create(paths));
    // Read on a thread of its own, as the route does: the final event waits for room.
    auto [events, receiver] = qlm::make_channel<qlm::json::Value>(64);
    std::thread reader([&receiver] {
        while (receiver.recv()) { }
    });
    qlm::loadfile::LoadReq request;
    request.what = "model-file";
    request.path = source.string();
    auto const installed = paths.data_root / "models" / source.filename();
    auto const theirs = scratch / "theirs.gguf";

    double const ours = qlm::bench::best_seconds(2, [&] {
        stdfs::remove(installed);
        QLM_MUST(qlm::loadfile::load_from_path(*engine, request, events));
    });
    {
        auto const closing = std::move(events);
    }
    reader.join();
    if (synced) {
        double const cp_synced = qlm::bench::best_seconds(2, [&] {
            stdfs::remove(theirs);
            run("cp", {source.string(), theirs.string()});
            run("sync", {"--data", theirs.string()});
        });
        qlm::bench::report("load-copy", ours, cp_synced, "s");
    }
    if (cached) {
        double const cp_alone = qlm::bench::best_seconds(2, [&] {
            stdfs::remove(theirs);
            run("cp", {source.string(), theirs.string()});
        });
        qlm::bench::report("load-copy-cache", ours, cp_alone, "s");
    }
    return 0;
}
