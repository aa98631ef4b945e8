// backup-build: build_backup_archive of a folder of 1 GiB with a 200 MB koltrane.db, against
// `tar -cf - . | gzip -1` of the same folder (QLM_BENCH_BACKUP_MB sets the folder's size).
// backup-memory: the node's peak resident memory while POST /api/account/backup/local/now builds
// and seals the folder's backup, against the same node idle: signed in, after its first sync
// round and the page's look at backups, its memory settled (two readings five seconds apart agree).
#include "core/account/backup.hpp"
#include "core/base/encoding.hpp"
#include "core/http/http_client.hpp"
#include "core/store/store.hpp"
#include "tools/bench/account_folder.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/node_child.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

namespace stdfs = std::filesystem;

// The node's peak while it makes one backup into its backup folder, and its memory idle before.
bool node_backup_memory(stdfs::path const& root, double& idle_kib, double& peak_kib)
{
    using namespace qlm;
    bench::Child node(bench::node_options(root), bench::node_ready());
    node.wait_ready();
    bench::make_first_rounds(node.port());
    idle_kib = bench::settled_kib({node.pid()})[0];
    std::ofstream(fmt::format("/proc/{}/clear_refs", node.pid())) << "5";
    http::Request request {.method = "POST",
        .url = fmt::format("http://127.0.0.1:{}/api/account/backup/local/now", node.port()),
        .headers = {{"content-type", "application/json"}}, .body = "{}"};
    request.options.total_timeout = std::chrono::minutes(20);
    auto answer = http::send(request);
    if (!answer || answer->status != 200) {
        std::fprintf(stderr, "the node's backup failed: %s\n",
            answer ? answer->body.c_str() : answer.error().message().c_str());
        return false;
    }
    peak_kib = bench::status_kib(node.pid(), "VmHWM");
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace qlm;
    bool const build = bench::selected("backup-build", argc, argv);
    bool const memory = bench::selected("backup-memory", argc, argv);
    if (!build && !memory)
        return 0;
    std::size_t const total_mb = std::getenv("QLM_BENCH_BACKUP_MB") ? std::strtoul(std::getenv("QLM_BENCH_BACKUP_MB"), nullptr, 10) : 1024;
    qlm::bench::Scratch const root_folder("qlm-bench-backup");
    auto const& root = root_folder.path();
    config::DataPaths paths {root / "accounts" / "guest", root};
    bench::put(paths.account_dir / "config.toml",
        fmt::format("[node]\nid = \"bench\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
                    "require_auth = false\n[account.local_backup]\nfolder = \"{}\"\nkeep = 1\n",
            (root / "backups").string()));
    // Signed in: the backup key comes with a sign-in.
    account::Key key {};
    std::fill(key.begin(), key.end(), std::uint8_t {0x5a});
    account::Key wrap {};
    std::fill(wrap.begin(), wrap.end(), std::uint8_t {0x3c});
    bench::put(paths.account_dir / "secrets.toml",
        fmt::format("backup_key = \"{}\"\nwrap_key = \"{}\"\n", encoding::hex_encode(key),
            encoding::hex_encode(wrap)));
    bench::put(root / "logs", "a file where the log folder would go\n");
    int failed = 0;
    {
        auto engine = engine::create(paths);
        if (!engine) {
            std::fprintf(stderr, "the engine did not open: %s\n", engine.error().message().c_str());
            return 1;
        }
        bench::fill_account_folder(**engine, total_mb);
        if (build) {
            auto const archive = root / "ours.tar.gz";
            double const ours = bench::best_seconds(3, [&] {
                if (auto built = account::build_backup_archive(**engine, {}, archive); !built) {
                    std::fprintf(stderr, "the build failed: %s\n", built.error().message().c_str());
                    failed = 1;
                }
            });
            stdfs::remove(archive);
            auto const command = fmt::format("tar -cf - -C '{}' . | gzip -1 > '{}'",
                paths.account_dir.string(), (root / "baseline.tar.gz").string());
            // The baseline is timed, not checked; the archive it made is removed below.
            double const baseline = bench::best_seconds(3, [&] { (void)std::system(command.c_str()); });
            stdfs::remove(root / "baseline.tar.gz");
            bench::report("backup-build", ours, baseline, "s");
        }
    }
    if (memory) {
        double idle_kib = 0, peak_kib = 0;
        if (node_backup_memory(root, idle_kib, peak_kib))
            bench::report("backup-memory", peak_kib, idle_kib, "kB");
        else
            failed = 1;
    }
    return failed;
}
