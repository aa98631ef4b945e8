// The storage overview against the plainest total of the same files:
//   storage-overview  storage::overview of a data folder holding 100,000 files (scratch files, a
//                     library cache, logs and an account's chat files), over `du -sb` (GNU
//                     coreutils) of the same folder
// The folder lives in /dev/shm when there is one, so that the disk does not hide the work.
#include "core/local/local_state.hpp"
#include "core/process/process.hpp"
#include "core/runners/runners.hpp"
#include "core/storage/storage.hpp"
#include "tools/bench/bench.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

namespace stdfs = std::filesystem;

constexpr int FOLDERS = 100;
constexpr int FILES_PER_FOLDER = 1000;
constexpr int RUNS = 5;

// The files spread over the folders the overview measures.
void fill(stdfs::path const& root)
{
    char const* places[] = {"tmp", "hf-cache", "logs", "accounts/a/sessions"};
    for (int i = 0; i < FOLDERS; ++i) {
        auto const folder = root / places[i % 4] / ("f" + std::to_string(i));
        stdfs::create_directories(folder);
        for (int f = 0; f < FILES_PER_FOLDER; ++f)
            std::ofstream(folder / ("file" + std::to_string(f))) << "some bytes of a file";
    }
}

void du(stdfs::path const& root)
{
    qlm::ProcessOptions options;
    options.program = "du";
    options.args = {"-sb", root.string()};
    options.stdout_mode = qlm::Stdio::Null;
    auto process = qlm::Process::create(std::move(options));
    if (!process || !process->wait()) {
        std::fprintf(stderr, "du did not run\n");
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("storage-overview", argc, argv))
        return 0;
    qlm::bench::Scratch const scratch("qlm-bench-storage", qlm::bench::memory_folder());
    auto const& root = scratch.path();
    fill(root);
    qlm::config::DataPaths const paths {root / "accounts" / "a", root};
    auto const local = qlm::local::new_local_provider(paths, std::make_shared<qlm::runners::RunnerTable>(), "");
    qlm::config::MediaConfig const media;
    std::uint64_t total = 0;
    auto const ours = qlm::bench::best_seconds(RUNS, [&] {
        auto answer = qlm::storage::overview(paths, *local, media);
        total = answer ? (*answer)["total_bytes"].as_u64().value_or(0) : 0;
    });
    auto const baseline = qlm::bench::best_seconds(RUNS, [&] { du(root); });
    if (total < std::uint64_t {FOLDERS} * FILES_PER_FOLDER * 20) {
        std::fprintf(stderr, "the overview counted %llu bytes\n", static_cast<unsigned long long>(total));
        return 1;
    }
    qlm::bench::report("storage-overview", ours, baseline, "s");
    return 0;
}
