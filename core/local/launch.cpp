/*
 * Prepares the start of llama-server without running anything. launch_ladder gives the attempts in
 * the order to try them, from the full context with automatic placement down to the processor
 * alone, and start_llama_server turns the values of one attempt into a runner configuration.
 */
#include "core/local/runner.hpp"

#include "core/local/install.hpp"
#include "core/local/machine.hpp"
#include "core/local/models.hpp"
#include "core/runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qlm::local {

namespace {

// Above this the second attempt tries a short context before the processor alone.
constexpr std::uint32_t SHORT_CONTEXT = 4096;

std::string placement(std::optional<std::uint32_t> gpu_layers)
{
    if (!gpu_layers)
        return "fitted automatically";
    if (*gpu_layers == 0)
        return "processor only";
    return fmt::format("{} layers on the graphics card", *gpu_layers);
}

} // namespace

// Machine facts and the picture part are looked up on each call, so a changed models folder shows
// in the next configuration.
config::RunnerConfig start_llama_server(LocalState const& state, std::string_view model, std::uint32_t ctx,
    std::optional<std::uint32_t> gpu_layers, std::optional<std::filesystem::path> const& chat_template)
{
    // A thread count of 0 is raised to 1, so "-t" always gets a usable number.
    auto const threads = std::max<std::uint64_t>(fresh_machine_info(state.data_root).cpu_threads, 1);
    std::vector<std::string> args {"-m", (models_dir(state) / model).string(), "--port",
        std::to_string(RUNNER_PORT), "--host", "127.0.0.1", "-c", std::to_string(ctx), "-t",
        std::to_string(threads), "--jinja"};
    // Without a layer count "-ngl" is left out and llama-server places the layers itself; an
    // explicit 0 is still passed on.
    if (gpu_layers) {
        args.emplace_back("-ngl");
        args.push_back(std::to_string(*gpu_layers));
    }
    if (chat_template) {
        args.emplace_back("--chat-template-file");
        args.push_back(chat_template->string());
    }
    if (auto picture_part = image_part_path(state, model); path_exists(picture_part)) {
        args.emplace_back("--mmproj");
        args.push_back(picture_part.string());
    }
    // An empty optional does not equal 0, so this applies to processor-only starts and not to
    // automatic placement.
    if (gpu_layers == 0u)
        args.emplace_back("--no-warmup");
    return config::RunnerConfig {
        .id = RUNTIME_RUNNER,
        .name = "Local model runtime",
        .command = runtime::llama_server_path(state.data_root).string(),
        .args = std::move(args),
        .cwd = runtime::llama_dir(state.data_root).string(),
        .env = {},
        .autostart = false,
        .health_url = fmt::format("http://127.0.0.1:{}/health", RUNNER_PORT),
        .description = fmt::format("{} \u00b7 {} context \u00b7 {}", model, ctx, placement(gpu_layers)),
    };
}

std::vector<LaunchAttempt> launch_ladder(std::uint32_t ctx, std::optional<LaunchAttempt> const& remembered)
{
    // For 8192 the ladder is 8192 automatic, 4096 automatic, 4096 processor only. For 2048 small
    // equals ctx, the middle step would repeat the first, and two attempts remain.
    auto const small = std::min(ctx, SHORT_CONTEXT);
    std::vector<LaunchAttempt> ladder {{.ctx = ctx, .gpu_layers = std::nullopt}};
    if (small < ctx)
        ladder.push_back({.ctx = small, .gpu_layers = std::nullopt});
    ladder.push_back({.ctx = small, .gpu_layers = 0});
    if (remembered) {
        // Steps before the remembered one are dropped, but it and those after it stay: with 8192
        // asked and 4096 automatic remembered, two attempts are left. One that is not on this
        // ladder, such as from another context size, changes nothing.
        if (auto found = std::ranges::find(ladder, *remembered); found != ladder.end())
            ladder.erase(ladder.begin(), found);
    }
    return ladder;
}

} // namespace qlm::local
