// media-engine-make: builtin__media__video on a stand-in engine that writes a 200 MB clip, from the
// tool call to the stored chat file (the make request, reading the clip, the chat file's write),
// against `curl` sending the same make request and `cp` copying the clip into the chat's folder:
// seconds of the best of three. The engine's port is fixed, so the program runs itself in a
// network namespace of its own.

#include "core/engine/engine.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/media_make/make.hpp"
#include "core/process/process.hpp"
#include "core/runners/runners.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/store.hpp"

#include "tools/bench/bench.hpp"
#include "tools/bench/media_stand_in.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace stdfs = std::filesystem;

void put(stdfs::path const& path, std::string_view text)
{
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("media-engine-make", argc, argv))
        return 0;
    if (std::getenv("QLM_IN_OWN_NETNS") == nullptr)
        return qlm::bench::run_in_own_netns(QLM_OWN_NETNS, argc, argv);
    qlm::bench::Scratch const scratch_folder("qlm-bench-media");
    auto const& scratch = scratch_folder.path();
    qlm::config::DataPaths const paths {scratch / "accounts" / "a", scratch};
    put(paths.account_dir / "config.toml",
        "[node]\nid = \"n1\"\nname = \"desk\"\n[media]\ndefaults_fixed = true\nvideo_model = \"wan-1.3b\"\n");
    auto const python = qlm::runtime::engine_python(paths.data_root);
    put(python, qlm::bench::media_stand_in(200, 1000000));
    stdfs::permissions(python, stdfs::perms::owner_all);
    auto engine = QLM_MUST(qlm::engine::create(paths));
    // The model's files, as sparse files of its size, so the disk check passes.
    auto const catalogue = qlm::media::model_catalog(qlm::config::MediaConfig {});
    auto const model = std::ranges::find(catalogue, std::string("wan-1.3b"), &qlm::media::MediaModel::id);
    auto const blobs = qlm::media::hub_cache_dir(paths, model->repo) / "blobs";
    stdfs::create_directories(blobs);
    std::ofstream(blobs / "weights").close();
    stdfs::resize_file(blobs / "weights", static_cast<std::uint64_t>(model->size_gb * 1e9));
    QLM_MUST(qlm::media::ensure_engine(*engine));
    auto const chat
        = QLM_MUST(qlm::store::create_session(engine->store, "a", std::nullopt, "t", {"p", "m"})).id;

    qlm::json::Value const input = qlm::json::Object {{"prompt", "a river"}};
    double const ours = qlm::bench::best_seconds(3, [&] {
        auto outcome = qlm::media::run_media_tool(*engine, chat, qlm::media::MediaTool::video, input);
        if (outcome.is_error) {
            std::fprintf(stderr, "%s\n", outcome.text.c_str());
            std::exit(1);
        }
    });

    auto const out = paths.data_root / "tmp" / "curl-clip.mp4";
    auto const copies = scratch / "copies";
    stdfs::create_directories(copies);
    auto const body = qlm::json::to_string(
        qlm::json::Value(qlm::json::Object {{"model", model->repo}, {"out", out.string()},
            {"allow", qlm::json::Array {}}, {"fp16_variant", false}, {"prompt", "a river"}}));
    int copy = 0;
    double const baseline = qlm::bench::best_seconds(3, [&] {
        qlm::bench::run_or_exit("curl",
            {"-sS", "-o", "/dev/null", "-H", "content-type: application/json", "-H",
                std::string(qlm::media::ENGINE_TOKEN_HEADER) + ": " + qlm::media::engine_token(),
                "--data-binary", body, qlm::media::engine_base_url() + "/video"});
        qlm::bench::run_or_exit(
            "cp", {out.string(), (copies / ("clip-" + std::to_string(++copy) + ".mp4")).string()});
    });
    qlm::runners::stop_all(*engine->runners);
    engine.reset();
    qlm::bench::report("media-engine-make", ours, baseline, "s");
    return 0;
}
