/*
 * Tests how a local model server is to be started. The first test compares the whole runner
 * record, arguments included, for each way of placing a model, using files in the ModelsFolder
 * fixture. The second covers the ladder of attempts, worked out from the asked context and the
 * attempt remembered from before.
 */
#include "core/local/machine.hpp"
#include "core/local/runner.hpp"
#include "core/runtime/runtime.hpp"

#include "tests/unit/local/models_folder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm::local {
namespace {

using testing::ModelsFolder;
using Args = std::vector<std::string>;

class Launch : public ModelsFolder { };

TEST_F(Launch, ArgumentsAndDescriptionOfEachPlacement)
{
    // The thread count depends on the computer running the test, so it is read the same way here,
    // with one as the least.
    auto const threads = std::to_string(std::max<std::uint64_t>(machine_info(root()).cpu_threads, 1));
    auto const model = (models() / "qwen.gguf").string();
    auto const jinja = (models() / "templates" / "qwen.gguf.jinja").string();
    // Arguments are compared as a list, so their order counts: these first, then context, threads
    // and --jinja, then what the placement adds.
    Args const fixed {"-m", model, "--port", "7791", "--host", "127.0.0.1"};
    auto with = [&](Args tail, std::string const& ctx) {
        Args args = fixed;
        for (auto const& arg : Args {"-c", ctx, "-t", threads, "--jinja"})
            args.push_back(arg);
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    struct Case {
        char const* name;
        std::uint32_t ctx;
        // Without a value no -ngl is passed and the fit is automatic. 0 means processor only and
        // also brings --no-warmup; 20 passes "-ngl 20".
        std::optional<std::uint32_t> layers;
        bool template_file;
        // The call is not told about the picture part; it is found by a file with the model's name
        // in image-parts.
        bool picture_part;
        Args args;
        char const* description;
    };
    auto const mmproj = (models() / "image-parts" / "qwen.gguf").string();
    std::vector<Case> const cases {
        {"automatic", 8192, std::nullopt, false, false, with({}, "8192"),
            "qwen.gguf \u00b7 8192 context \u00b7 fitted automatically"},
        {"processor only", 4096, 0u, false, false, with({"-ngl", "0", "--no-warmup"}, "4096"),
            "qwen.gguf \u00b7 4096 context \u00b7 processor only"},
        {"layers with template and picture part", 8192, 20u, true, true,
            with({"-ngl", "20", "--chat-template-file", jinja, "--mmproj", mmproj}, "8192"),
            "qwen.gguf \u00b7 8192 context \u00b7 20 layers on the graphics card"},
        {"a picture part that is not there adds nothing", 2048, std::nullopt, false, false, with({}, "2048"),
            "qwen.gguf \u00b7 2048 context \u00b7 fitted automatically"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The third case puts a picture part there; left in place, it would give the fourth an
        // --mmproj it must not have.
        std::filesystem::remove_all(models() / "image-parts");
        if (c.picture_part)
            test_support::put(models() / "image-parts" / "qwen.gguf", "mmproj");
        auto const config = start_llama_server(*state, "qwen.gguf", c.ctx, c.layers,
            c.template_file ? std::optional<std::filesystem::path>(jinja) : std::nullopt);
        EXPECT_EQ(config.args, c.args);
        EXPECT_EQ(config.description, c.description);
        EXPECT_EQ(config.id, "local-runtime");
        EXPECT_EQ(config.name, "Local model runtime");
        EXPECT_EQ(config.command, runtime::llama_server_path(root()).string());
        EXPECT_EQ(config.cwd, runtime::llama_dir(root()).string());
        EXPECT_EQ(config.health_url, "http://127.0.0.1:7791/health");
        EXPECT_TRUE(config.env.empty());
        EXPECT_FALSE(config.autostart);
    }
}

// From 8192 the ladder goes to 4096, then to 4096 with 0 layers; contexts of 4096 or less are not
// shrunk and only leave the card. A remembered attempt cuts off the rungs before it, so {4096, 0}
// leaves just the last. One that equals no rung, such as {8192, 20}, is ignored and the full
// ladder returns.
TEST(LaunchLadder, ShrinksTheContextThenLeavesTheCardAndBeginsAtTheRememberedAttempt)
{
    using A = LaunchAttempt;
    struct Case {
        char const* name;
        std::uint32_t ctx;
        std::optional<A> remembered;
        std::vector<A> ladder;
    };
    std::vector<Case> const cases {
        {"large", 8192, std::nullopt, {{8192, std::nullopt}, {4096, std::nullopt}, {4096, 0u}}},
        {"short", 4096, std::nullopt, {{4096, std::nullopt}, {4096, 0u}}},
        {"shorter", 2048, std::nullopt, {{2048, std::nullopt}, {2048, 0u}}},
        {"remembered processor only", 8192, A {4096, 0u}, {{4096, 0u}}},
        {"remembered short context", 8192, A {4096, std::nullopt}, {{4096, std::nullopt}, {4096, 0u}}},
        {"remembered nowhere on the ladder", 2048, A {4096, std::nullopt},
            {{2048, std::nullopt}, {2048, 0u}}},
        {"remembered layers count", 8192, A {8192, 20u},
            {{8192, std::nullopt}, {4096, std::nullopt}, {4096, 0u}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(launch_ladder(c.ctx, c.remembered), c.ladder);
    }
}

} // namespace
} // namespace qlm::local
