// files-download: GET of a 50 MiB chat file through the node (GET /api/sessions/:id/files/:name)
// against nginx serving the same file from a folder on 127.0.0.1; best of several runs each.
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "tests/support/nginx.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/node_child.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

namespace stdfs = std::filesystem;
using qlm::bench::Child;
using qlm::bench::node_options;
using qlm::bench::node_ready;
using qlm::bench::put;

namespace {

constexpr std::size_t FILE_BYTES = 50 * 1024 * 1024;
constexpr int RUNS = 7;

// Returns only when the whole body is in memory, so a timed call covers the full transfer, and the
// client's cost is the same for node and nginx. Any status but 200 ends the program, for a short
// error page would otherwise count as a very fast download.
std::string fetch(std::string const& url)
{
    qlm::http::Request request {.method = "GET", .url = url};
    // For 50 MiB this allows a rate down to about 437 kB a second.
    request.options.total_timeout = std::chrono::minutes(2);
    auto answer = qlm::http::send(request);
    if (!answer || answer->status != 200) {
        std::fprintf(stderr, "GET %s failed\n", url.c_str());
        std::exit(1);
    }
    return std::move(answer->body);
}

} // namespace

int main(int argc, char** argv)
{
    // Leaves before the two 50 MiB copies are written.
    if (!qlm::bench::selected("files-download", argc, argv))
        return 0;
    qlm::bench::Scratch const scratch_folder("qlm-bench-files");
    auto const& scratch = scratch_folder.path();
    auto const root = scratch / "data";
    auto const chat = std::string("bench-chat");
    std::string const bytes(FILE_BYTES, 'f');
    // Port 0 lets the system pick a free port, which is why the URL below asks node.port().
    // Without required authentication, fetch can send a bare GET.
    put(root / "accounts" / "guest" / "config.toml",
        "[node]\nid = \"bench\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\nrequire_auth = "
        "false\n");
    put(root / "logs", "a file where the log folder would go\n");
    // The folders match the session and file names in the URL requested below.
    put(root / "accounts" / "guest" / "sessions" / chat / "files" / "big.bin", bytes);
    put(scratch / "www" / "big.bin", bytes);
    stdfs::create_directories(scratch / "nginx");

    double ours = 0;
    double baseline = 0;
    {
        Child node(node_options(root), node_ready());
        // The port is chosen when the node binds, so the URL can be built only after this.
        node.wait_ready();
        auto const url
            = "http://127.0.0.1:" + std::to_string(node.port()) + "/api/sessions/" + chat + "/files/big.bin";
        // fetch checks the status alone; a 200 with a cut body would pass it and spoil the timing.
        if (fetch(url).size() != FILE_BYTES)
            return 1;
        // Timed only; the size was checked once above.
        ours = qlm::bench::best_seconds(RUNS, [&] { (void)fetch(url); });
        // Started after the node's runs are over, so that nginx takes nothing from them.
        auto nginx = qlm::test_support::Nginx::start(scratch / "www", scratch / "nginx");
        if (!nginx) {
            std::fprintf(stderr, "%s\n", nginx.error().full_text().c_str());
            return 1;
        }
        // Timed only; the baseline serves the same file.
        baseline = qlm::bench::best_seconds(RUNS, [&] { (void)fetch(nginx->url("/big.bin")); });
    }
    // Seconds become milliseconds: 0.025 is reported as 25.
    qlm::bench::report("files-download", ours * 1000, baseline * 1000, "ms");
    return 0;
}
