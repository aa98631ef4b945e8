// media-make-b64: POST /api/media/make of the running node, whose stand-in engine writes a 100 MB
// clip, from the request to the answer's last byte (the clip read and sent back as base64 inside
// JSON), against Debian's base64 encoding the same file: seconds of the best of three. Beside it,
// media-make-b64-memory: the node's peak resident growth over the file's size. The engine's port is
// fixed, so the program runs itself in a network namespace of its own.

#include "core/base/encoding.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/process/process.hpp"
#include "core/runtime/runtime.hpp"

#include "tools/bench/bench.hpp"
#include "tools/bench/media_stand_in.hpp"
#include "tools/bench/node_child.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t CLIP_BYTES = 100'000'000;

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("media-make-b64", argc, argv))
        return 0;
    if (std::getenv("QLM_IN_OWN_NETNS") == nullptr)
        return qlm::bench::run_in_own_netns(QLM_OWN_NETNS, argc, argv);
    qlm::bench::Scratch const scratch_folder("qlm-bench-media-b64");
    auto const& scratch = scratch_folder.path();
    auto const root = scratch / "data";
    qlm::bench::put(root / "accounts" / "guest" / "config.toml",
        "[node]\nid = \"bench\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\nrequire_auth = "
        "false\n[media]\ndefaults_fixed = true\nvideo_model = \"wan-1.3b\"\n");
    qlm::bench::put(root / "logs", "a file where the log folder would go\n");
    auto const python = qlm::runtime::engine_python(root);
    qlm::bench::put(python, qlm::bench::media_stand_in(100, 1000000));
    stdfs::permissions(python, stdfs::perms::owner_all);
    // The model's files, as a sparse file of its size, so the disk check passes.
    auto const catalogue = qlm::media::model_catalog(qlm::config::MediaConfig {});
    auto const model = std::ranges::find(catalogue, std::string("wan-1.3b"), &qlm::media::MediaModel::id);
    auto const blobs
        = qlm::media::hub_cache_dir(qlm::config::DataPaths {root / "accounts" / "guest", root}, model->repo)
        / "blobs";
    stdfs::create_directories(blobs);
    std::ofstream(blobs / "weights").close();
    stdfs::resize_file(blobs / "weights", static_cast<std::uint64_t>(model->size_gb * 1e9));

    double ours = 0;
    double growth = 0;
    {
        qlm::bench::Child node(qlm::bench::node_options(root), qlm::bench::node_ready());
        node.wait_ready();
        qlm::http::Request make {.method = "POST",
            .url = "http://127.0.0.1:" + std::to_string(node.port()) + "/api/media/make",
            .body = R"({"kind":"video","prompt":"a river"})"};
        make.headers.set("content-type", "application/json");
        // The answer is taken as it arrives and kept nowhere, as base64's goes to /dev/null: its
        // length and its head are checked, so a short or wrong answer ends the benchmark.
        std::string const opening = R"({"b64":")";
        std::string clip_start;
        for (int b = 0; b < 999; ++b)
            clip_start.push_back(static_cast<char>(b % 250));
        auto const head = opening + qlm::encoding::base64_encode(clip_start);
        auto const least = opening.size() + (CLIP_BYTES + 2) / 3 * 4;
        auto const made = [&] {
            auto answer = qlm::http::open(make);
            if (!answer || answer->status() != 200) {
                std::fprintf(stderr, "%s\n",
                    answer ? answer->read_all().value_or("").substr(0, 300).c_str()
                           : answer.error().message().c_str());
                std::exit(1);
            }
            std::string start;
            std::size_t size = 0;
            char last = 0;
            auto const ended = answer->each_block([&](std::string_view block) -> qlm::Result<bool> {
                if (start.size() < head.size())
                    start.append(block.substr(0, head.size() - start.size()));
                size += block.size();
                if (!block.empty())
                    last = block.back();
                return true;
            });
            if (!ended || !*ended || start != head || size < least || last != '}') {
                std::fprintf(stderr, "the answer is not the clip's base64 (%zu bytes)\n", size);
                std::exit(1);
            }
        };
        made(); // the engine's start
        auto const before = qlm::bench::status_kib(node.pid(), "VmRSS");
        ours = qlm::bench::best_seconds(3, made);
        growth = (qlm::bench::status_kib(node.pid(), "VmHWM") - before) * 1024.0;
    }

    auto const clip = scratch / "clip.mp4";
    {
        std::ofstream out(clip, std::ios::binary);
        std::string block;
        for (int i = 0; i < 4000; ++i)
            for (int b = 0; b < 250; ++b)
                block.push_back(static_cast<char>(b));
        for (int i = 0; i < 100; ++i)
            out << block;
    }
    double const baseline = qlm::bench::best_seconds(3, [&] {
        qlm::bench::run_or_exit("/bin/sh", {"-c", "base64 -w 0 '" + clip.string() + "' > /dev/null"});
    });
    std::error_code ignored;
    stdfs::remove_all(scratch, ignored);
    qlm::bench::report("media-make-b64", ours, baseline, "s");
    qlm::bench::report("media-make-b64-memory", growth, static_cast<double>(CLIP_BYTES), "bytes");
    return 0;
}
