// backup-build: build_backup_archive of a folder of 1 GiB with a 200 MB koltrane.db, against
// `tar -cf - . | gzip -1` of the same folder (QLM_BENCH_BACKUP_MB sets the folder's size).
// backup-memory: this process's peak resident memory while the archive is built, against its
// resident memory idle, once the Engine is open.
#include "core/account/backup.hpp"
#include "core/store/store.hpp"
#include "tools/bench/account_folder.hpp"
#include "tools/bench/bench.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

namespace {

namespace stdfs = std::filesystem;

// The kB of a /proc/self/status line ("VmRSS", "VmHWM").
double status_kb(std::string_view key)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::strtod(line.c_str() + key.size() + 1, nullptr);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace qlm;
    if (!bench::selected("backup", argc, argv))
        return 0;
    std::size_t const total_mb = std::getenv("QLM_BENCH_BACKUP_MB") ? std::strtoul(std::getenv("QLM_BENCH_BACKUP_MB"), nullptr, 10) : 1024;
    auto const root = stdfs::temp_directory_path() / fmt::format("qlm-bench-backup-{}", ::getpid());
    config::DataPaths paths {root / "accounts" / "a", root};
    stdfs::create_directories(paths.account_dir);
    std::ofstream(paths.account_dir / "config.toml") << "[node]\nid = \"bench\"\nname = \"Bench\"\n";
    auto engine = engine::create(paths);
    if (!engine) {
        std::fprintf(stderr, "the engine did not open: %s\n", engine.error().message().c_str());
        return 1;
    }
    bench::fill_account_folder(**engine, total_mb);

    double const idle_kb = status_kb("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    auto const archive = root / "ours.tar.gz";
    double const ours = bench::best_seconds(3, [&] {
        if (auto built = account::build_backup_archive(**engine, {}, archive); !built)
            std::fprintf(stderr, "the build failed: %s\n", built.error().message().c_str());
    });
    double const peak_kb = status_kb("VmHWM");
    auto const command = fmt::format("tar -cf - -C '{}' . | gzip -1 > '{}'", paths.account_dir.string(),
        (root / "baseline.tar.gz").string());
    double const baseline = bench::best_seconds(3, [&] { (void)std::system(command.c_str()); });
    bench::report("backup-build", ours, baseline, "s");
    bench::report("backup-memory", peak_kb, idle_kb, "kB");
    engine->reset();
    stdfs::remove_all(root);
    return 0;
}
