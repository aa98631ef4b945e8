/*
 * Runs place_agents over agents saved on disk and checks which of them get this node's id as their
 * home. A fake Ollama server supplies the model list, config.toml names the node and two
 * providers, and the specs are read back afterwards to compare homes.
 */
#include "server/placement.hpp"

#include "core/agents/agents.hpp"

#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qlm::server {
namespace {

using test_support::put;
using test_support::TempDir;

TEST(AgentPlacement, AgentsWhoseModelRunsHereGetThisComputerAsHome)
{
    fakes::FakeHttpServer ollama;
    ollama.on("GET", "/api/tags")
        .reply(200, R"({"models":[{"name":"llama3","size":1},{"name":"cloudonly","size":1}]})",
            {{"content-type", "application/json"}});
    TempDir dir;
    config::DataPaths paths {dir.path() / "accounts" / "guest", dir.path()};
    std::filesystem::create_directories(paths.account_dir / "agents");
    // Both providers share one address, so locality is what tells them apart, not the models they
    // list.
    auto const provider = [&](char const* id, char const* locality) {
        return std::string("[providers.") + id + "]\nkind = \"ollama\"\nbase_url = \"" + ollama.url("")
            + "\"\nlocality = \"" + locality + "\"\n";
    };
    put(paths.account_dir / "config.toml",
        "[node]\nid = \"node-1\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n"
            + provider("here", "local") + provider("far", "cloud"));
    auto engine = QLM_MUST(engine::create(paths));

    struct Case {
        char const* slug;
        std::optional<std::string> default_model;
        std::optional<std::string> home;
        std::optional<std::string> placed;
    };
    // An agent is placed when it has no home yet and its model is listed by a local provider:
    // "here/llama3" gives "node-1", while "here/missing" names a model the fake does not list. A
    // home already set, here "laptop", is kept.
    Case const cases[] = {
        {"homed", "here/llama3", "laptop", "laptop"},
        {"no-model", std::nullopt, std::nullopt, std::nullopt},
        {"cloud-only", "far/cloudonly", std::nullopt, std::nullopt},
        {"local", "here/llama3", std::nullopt, "node-1"},
        {"unlisted", "here/missing", std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        config::AgentSpec spec;
        spec.name = c.slug;
        spec.default_model = c.default_model;
        spec.home = c.home;
        QLM_MUST(agents::save_spec(paths, c.slug, spec));
    }

    place_agents(*engine);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.slug);
        EXPECT_EQ(QLM_MUST(agents::load_spec(paths, c.slug)).spec.home, c.placed);
    }
}

} // namespace
} // namespace qlm::server
