#include "core/agents/agents.hpp"

#include "core/fs/fs.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qlm::agents {
namespace {

// An agent's appends and the person's rewrite of the whole file take the file's one lock, however
// its path is spelled, so that neither loses the other's lines.
TEST(TeamMemory, AppendsAndWholeRewritesLoseNoLine)
{
    test_support::TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    AgentEntry maya;
    maya.slug = "maya";
    maya.spec.name = "Maya";
    maya.spec.can_write_team_memory = true;
    auto const file = config::team_memory_path(paths);
    constexpr int LINES = 200;

    std::thread agent([&] {
        for (int i = 0; i < LINES; ++i)
            EXPECT_TRUE(remember_team(paths, maya, "agent " + std::to_string(i)));
    });
    for (int i = 0; i < LINES; ++i) {
        // The form of the route that rewrites the file: read, change, write whole, under the lock.
        EXPECT_TRUE(
            fs::update_file(dir.path() / "." / file.filename(), [&](std::optional<std::string_view> text) {
                return Result<std::optional<std::string>>(
                    std::string(text.value_or("")) + "- person " + std::to_string(i) + "\n");
            }));
    }
    agent.join();

    auto text = read_team_memory(dir.path()).value_or("");
    for (int i = 0; i < LINES; ++i) {
        EXPECT_NE(text.find("- [Maya] agent " + std::to_string(i) + "\n"), std::string::npos) << i;
        EXPECT_NE(text.find("- person " + std::to_string(i) + "\n"), std::string::npos) << i;
    }
}

} // namespace
} // namespace qlm::agents
