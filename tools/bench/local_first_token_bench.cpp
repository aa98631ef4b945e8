// local-first-token: from the provider's chat call to the first text piece through the provider
// "local" (resolution, the template test and the reuse of the running server included), with the
// model already served by the fake llama-server, over the same request sent straight to that
// server by the plain OpenAI-compatible client. Median of many turns each.
#include "core/json/json.hpp"
#include "core/local/provider.hpp"
#include "core/records/local_model.hpp"
#include "core/runners/runners.hpp"
#include "core/runtime/runtime.hpp"
#include "tools/bench/bench.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace qlm;
namespace stdfs = std::filesystem;

constexpr int TURNS = 200;

// The seconds until the first text piece; the rest of the reply is read to its end.
double first_text_seconds(providers::ModelProvider const& provider, providers::ChatRequest const& request)
{
    auto const start = std::chrono::steady_clock::now();
    auto reply = provider.chat(request);
    if (!reply) {
        std::fprintf(stderr, "chat failed: %s\n", reply.error().full_text().c_str());
        std::exit(1);
    }
    double seconds = -1;
    while (auto event = (*reply)->next()) {
        if (seconds < 0 && std::holds_alternative<records::TextEvent>(*event))
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return seconds;
}

// The turns of the two roads alternate, so that a busy machine weighs on both alike.
std::pair<double, double> medians_of_turns(providers::ModelProvider const& ours,
    providers::ModelProvider const& straight, providers::ChatRequest const& request)
{
    std::vector<double> our_times;
    std::vector<double> straight_times;
    for (int i = 0; i < TURNS; ++i) {
        our_times.push_back(first_text_seconds(ours, request));
        straight_times.push_back(first_text_seconds(straight, request));
    }
    return {bench::median(our_times), bench::median(straight_times)};
}

} // namespace

int main(int argc, char** argv)
{
    if (!bench::selected("local-first-token", argc, argv))
        return 0;
    qlm::bench::Scratch const root_folder("qlm-bench-first-token");
    auto const& root = root_folder.path();
    stdfs::create_directories(root / "models");
    std::ofstream(root / "models" / "m.gguf", std::ios::binary) << "GGUF";
    // The header as the models folder caches it, so that no turn reads the model file.
    records::GgufMeta header;
    header.architecture = "qwen3";
    header.name = "Bench Model";
    header.chat_template = "{% for tool in tools %}{{ tool }}{% endfor %}";
    header.v = 3;
    records::ModelMeta meta;
    meta.header = header;
    std::ofstream(root / "models" / "m.gguf.meta.json", std::ios::binary) << records::model_meta_to_pretty_json(meta);
    auto const llama = runtime::llama_dir(root);
    stdfs::create_directories(llama);
    stdfs::create_symlink(QLM_FAKE_LLAMA_SERVER, runtime::llama_server_path(root));
    std::ofstream(llama / "fake-llama.json") << R"({"chat":[{"pieces":["Hello"," there"]}]})";

    auto state = local::new_local_provider({root / "accounts" / "a", root}, std::make_shared<runners::RunnerTable>(), "");
    auto http = http::shared_client();
    local::ReadyWaits waits;
    waits.interval = std::chrono::milliseconds(5);
    local::LocalProvider const ours(state, http, waits);
    auto const straight = providers::new_openai_compat_client("local",
        "http://127.0.0.1:" + std::to_string(local::RUNNER_PORT) + "/v1", config::Locality::local, {}, std::nullopt, http);

    providers::ChatRequest request;
    request.model = "m.gguf";
    request.messages = {providers::ChatMessage {.content = {providers::TextPart {"Hi"}}, .role = records::Role::user}};
    request.max_tokens = 8192;
    // The first turn starts the server; both roads then meet it running.
    first_text_seconds(ours, request);
    first_text_seconds(straight, request);
    auto const [local_seconds, baseline] = medians_of_turns(ours, straight, request);
    runners::stop_all(*state->runners);
    bench::report("local-first-token", local_seconds, baseline, "s");
}
