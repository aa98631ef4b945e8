// Trash housekeeping against the least it has to do:
//   trash-housekeep  housekeep of an account folder of 20,000 files under 1,000 tombstones that are
//                    already applied (every file is newer than its tombstone, so nothing moves),
//                    over a walk of the same tree that only reads each file's modification time
// The folder lives in /dev/shm when there is one, so that the disk does not hide the work.
#include "core/base/ids.hpp"
#include "core/trash/trash.hpp"
#include "tools/bench/bench.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

namespace stdfs = std::filesystem;
namespace trash = qlm::trash;

constexpr int TOMBSTONES = 1000;
constexpr int FILES_PER_FOLDER = 20;
constexpr int RUNS = 5;
constexpr std::int64_t DAY_MS = 86'400'000;

// agents/a<i>/ with its files, each folder under a "deleted" tombstone a day old.
void fill(stdfs::path const& root)
{
    auto const ts = trash::now_millis() - DAY_MS;
    for (int i = 0; i < TOMBSTONES; ++i) {
        auto const relative = "agents/a" + std::to_string(i);
        auto const folder = root / relative;
        stdfs::create_directories(folder / "projects");
        for (int f = 0; f < FILES_PER_FOLDER; ++f)
            std::ofstream(folder / (f % 2 ? "projects/" : "") / ("file" + std::to_string(f) + ".md")) << "x";
        auto written = trash::write_tombstone(root,
            trash::Tomb {.id = qlm::ids::new_uuid_v4(),
                .path = relative,
                .state = "deleted",
                .ts = ts,
                .trash = qlm::ids::new_uuid_v4()});
        if (!written) {
            std::fprintf(stderr, "setup: %s\n", written.error().full_text().c_str());
            std::exit(1);
        }
    }
}

// The baseline: every file of the tree and its modification time, nothing else.
std::int64_t walk_metadata(stdfs::path const& root)
{
    std::int64_t sum = 0;
    std::error_code error;
    for (stdfs::recursive_directory_iterator it(root / "agents", error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_regular_file(error))
            continue;
        sum += stdfs::last_write_time(it->path(), error).time_since_epoch().count() & 1;
    }
    return sum;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("trash-housekeep", argc, argv))
        return 0;
    qlm::bench::Scratch const scratch("qlm-bench-trash", qlm::bench::memory_folder());
    auto const& root = scratch.path();
    fill(root);
    volatile std::int64_t sink = 0;
    double ours = 1e300;
    double baseline = 1e300;
    for (int i = 0; i < RUNS; ++i) {
        ours = std::min(ours, qlm::bench::best_seconds(1, [&] { trash::housekeep(root); }));
        baseline
            = std::min(baseline, qlm::bench::best_seconds(1, [&] { sink = sink + walk_metadata(root); }));
    }
    // Housekeeping must have left every file in place for the runs to measure the same work.
    std::size_t files = 0;
    for (auto const& entry : stdfs::recursive_directory_iterator(root / "agents"))
        files += entry.is_regular_file() ? 1 : 0;
    if (files != TOMBSTONES * FILES_PER_FOLDER) {
        std::fprintf(stderr, "housekeeping moved files: %zu left\n", files);
        return 1;
    }
    qlm::bench::report("trash-housekeep", ours, baseline, "s");
    return 0;
}
