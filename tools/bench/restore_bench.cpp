// restore-memory: the node's peak resident memory during POST /api/account/backup/local/restore of
// a 1 GiB folder's backup, against the same node idle: signed in, after its first sync round and
// the page's look at backups, its memory settled (two readings five seconds apart agree)
// (QLM_BENCH_RESTORE_MB sets the size).
// restore-time: the same restore against `tar -xzf` of its plain archive into an empty folder;
// best of three each.
#include "core/account/backup.hpp"
#include "core/base/encoding.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "tools/bench/account_folder.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/node_child.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace stdfs = std::filesystem;

namespace {

constexpr int RUNS = 3;

bool restore_through(int port, stdfs::path const& file)
{
    qlm::http::Request request {.method = "POST",
        .url = fmt::format("http://127.0.0.1:{}/api/account/backup/local/restore", port),
        .headers = {{"content-type", "application/json"}},
        .body = qlm::json::to_string(qlm::json::Object {{"file", file.string()}})};
    request.options.total_timeout = std::chrono::minutes(20);
    auto answer = qlm::http::send(request);
    if (!answer || answer->status != 200) {
        std::fprintf(stderr, "the restore failed: %s\n", answer ? answer->body.c_str() : answer.error().message().c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace qlm;
    bool const memory = bench::selected("restore-memory", argc, argv);
    bool const time = bench::selected("restore-time", argc, argv);
    if (!memory && !time)
        return 0;
    std::size_t const total_mb
        = std::getenv("QLM_BENCH_RESTORE_MB") ? std::strtoul(std::getenv("QLM_BENCH_RESTORE_MB"), nullptr, 10) : 1024;
    qlm::bench::Scratch const scratch_folder("qlm-bench-restore");
    auto const& scratch = scratch_folder.path();
    auto const root = scratch / "data";
    config::DataPaths const paths {root / "accounts" / "guest", root};
    account::Key key {};
    std::fill(key.begin(), key.end(), std::uint8_t {0x5a});
    bench::put(paths.account_dir / "config.toml",
        "[node]\nid = \"bench\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\nrequire_auth = false\n");
    // Signed in: the backup key comes with a sign-in, and with it the wrap key from which the
    // sync rounds make the team key.
    account::Key wrap {};
    std::fill(wrap.begin(), wrap.end(), std::uint8_t {0x3c});
    bench::put(paths.account_dir / "secrets.toml",
        fmt::format("backup_key = \"{}\"\nwrap_key = \"{}\"\n", encoding::hex_encode(key), encoding::hex_encode(wrap)));
    bench::put(root / "logs", "a file where the log folder would go\n");
    auto const plain = scratch / "plain.tar.gz";
    auto const sealed = scratch / "bench.qlmbackup";
    {
        auto engine = engine::create(paths);
        if (!engine) {
            std::fprintf(stderr, "the engine did not open: %s\n", engine.error().message().c_str());
            return 1;
        }
        bench::fill_account_folder(**engine, total_mb);
        auto const built = account::build_backup_archive(**engine, {}, plain);
        if (!built) {
            std::fprintf(stderr, "the archive was not built: %s\n", built.error().message().c_str());
            return 1;
        }
        if (auto const sealing = account::seal_backup_file(key, plain, sealed); !sealing) {
            std::fprintf(stderr, "the backup was not sealed: %s\n", sealing.error().message().c_str());
            return 1;
        }
    }

    double idle_kib = 0;
    double peak_kib = 0;
    double ours = 0;
    {
        bench::Child node(bench::node_options(root), bench::node_ready());
        node.wait_ready();
        bench::make_first_rounds(node.port());
        idle_kib = bench::settled_kib({node.pid()})[0];
        std::ofstream(fmt::format("/proc/{}/clear_refs", node.pid())) << "5";
        bool restored = true;
        ours = bench::best_seconds(RUNS, [&] { restored = restore_through(node.port(), sealed) && restored; });
        if (!restored)
            return 1;
        peak_kib = bench::status_kib(node.pid(), "VmHWM");
    }

    double baseline = 1e300;
    auto const out = scratch / "tar-out";
    for (int run = 0; run < RUNS; ++run) {
        stdfs::remove_all(out);
        stdfs::create_directories(out);
        auto const command = fmt::format("tar -xzf '{}' -C '{}'", plain.string(), out.string());
        baseline = std::min(baseline, bench::best_seconds(1, [&] {
            if (std::system(command.c_str()) != 0)
                std::fprintf(stderr, "tar -xzf failed\n");
        }));
    }
    if (memory)
        bench::report("restore-memory", peak_kib, idle_kib, "kB");
    if (time)
        bench::report("restore-time", ours, baseline, "s");
    return 0;
}
