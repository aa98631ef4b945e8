/*
 * Checks how a wanted agent name is judged against the saved agents: refused with a status and
 * JSON body, or let through with no value.
 */
#include "core/models/agent_name.hpp"

#include "core/agents/agents.hpp"
#include "core/json/json.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::models {
namespace {

TEST(AgentName, ASecondAgentOfTheSameNameIsRefused)
{
    test_support::TempDir dir;
    config::DataPaths const paths {dir.path(), dir.path()};
    config::AgentSpec spec;
    // Saved with its spaces and in lower case; the first case shows that the comparison ignores
    // both and that the message quotes the name trimmed.
    spec.name = "  ada ";
    ASSERT_TRUE(agents::save_spec(paths, "ada-1", spec));
    spec.name = "Ünal";
    ASSERT_TRUE(agents::save_spec(paths, "unal", spec));

    struct Case {
        char const* name;
        // The agent being edited, or nothing for a new one. An agent may keep its own name: "ADA"
        // passes for ada-1, while "ada" is refused for unal.
        std::optional<std::string_view> slug;
        std::optional<std::uint16_t> status;
        // Null leaves the body unchecked; rows without a status never reach the comparison.
        char const* body;
    };
    Case const cases[] = {
        {" Ada  ", std::nullopt, 409,
            R"({"error":"You already have an agent named “ada”. Choose a different name, or edit ada instead.",)"
            R"("slug":"ada-1"})"},
        {"ADA", "ada-1", std::nullopt, ""},
        {"ada", "unal", 409, nullptr},
        {"ünal", std::nullopt, 409, nullptr},
        {"   ", std::nullopt, 400, R"({"error":"Give the agent a name."})"},
        {"Grace", std::nullopt, std::nullopt, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto refusal = agent_name_taken(paths, c.name, c.slug);
        // Has to stop the test on a mismatch, because the status is dereferenced below.
        ASSERT_EQ(refusal.has_value(), c.status.has_value());
        if (!refusal)
            continue;
        EXPECT_EQ(refusal->status, *c.status);
        if (c.body) {
            EXPECT_EQ(json::to_string(refusal->body), c.body);
        }
    }
}

TEST(AgentName, NoAgentsFolderMeansNoConflict)
{
    test_support::TempDir dir;
    EXPECT_FALSE(agent_name_taken({dir.path() / "missing", dir.path()}, "Ada", std::nullopt));
}

} // namespace
} // namespace qlm::models
