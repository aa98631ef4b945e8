// local-status: local::status of a models folder holding 100 model files whose meta records hold
// their headers already, over a minimal program that lists the same folder and reads and parses
// the same 100 meta records. Both run over the same folder, in turn for three rounds, each side
// keeping its best run.
#include "core/json/json.hpp"
#include "core/local/local.hpp"
#include "core/records/local_model.hpp"
#include "core/runners/runners.hpp"
#include "tools/bench/bench.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace qlm;
namespace stdfs = std::filesystem;

constexpr int MODELS = 100;

void fill(stdfs::path const& models)
{
    stdfs::create_directories(models);
    for (int i = 0; i < MODELS; ++i) {
        auto const file = "bench-model-" + std::to_string(i) + "-Q4_K_M.gguf";
        std::ofstream(models / file, std::ios::binary) << "GGUF";
        stdfs::resize_file(models / file, 4'000'000'000ull + std::uint64_t(i));
        records::GgufMeta header;
        header.architecture = "qwen3";
        header.name = "Bench Model";
        header.block_count = 36;
        header.context_length = 40960;
        header.chat_template = std::string(4000, 't');
        header.file_type = "Q4_K_M";
        header.v = 3;
        records::ModelMeta meta;
        meta.header = header;
        meta.origin.source = "hub";
        meta.origin.hub_file = "bench/Model-GGUF/" + file;
        std::ofstream(models / (file + ".meta.json"), std::ios::binary)
            << records::model_meta_to_pretty_json(meta);
    }
}

std::size_t minimal_listing(stdfs::path const& models)
{
    std::size_t seen = 0;
    for (auto const& entry : stdfs::directory_iterator(models)) {
        auto const name = entry.path().filename().string();
        if (!name.ends_with(".meta.json"))
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = json::parse(text.str());
        seen += parsed && parsed->is_object() ? 1 : 0;
    }
    return seen;
}

} // namespace

int main(int argc, char** argv)
{
    if (!bench::selected("local-status", argc, argv))
        return 0;
    qlm::bench::Scratch const root_folder("qlm-bench-local");
    auto const& root = root_folder.path();
    fill(root / "models");
    auto state = local::new_local_provider(
        {root / "accounts" / "a", root}, std::make_shared<runners::RunnerTable>(), "");
    volatile std::size_t sink = local::status(*state)["installed"].array().size(); // the card probe runs once
    // Both sides are measured in turn, several times, and each keeps its best: on a machine other
    // work keeps busy, a side measured only while the load was high would decide the ratio.
    double ours = 1e300, baseline = 1e300;
    for (int round = 0; round < 3; ++round) {
        ours = std::min(ours, bench::best_seconds(15, [&] {
            sink = sink + local::status(*state)["installed"].array().size();
        }));
        baseline = std::min(
            baseline, bench::best_seconds(15, [&] { sink = sink + minimal_listing(root / "models"); }));
    }
    bench::report("local-status", ours, baseline, "s");
}
