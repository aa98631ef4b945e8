/*
 * Checks on plain values, without a store or folder, that other_agent_entries drops the agent
 * being deleted and keeps the rest in the order given.
 */
#include "core/trash/trash.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::trash {
namespace {

agents::AgentEntry agent(std::string slug, std::string name)
{
    agents::AgentEntry entry;
    entry.slug = std::move(slug);
    entry.spec.name = std::move(name);
    return entry;
}

TEST(DeletePlan, OtherAgentsLeaveOutTheOneBeingDeleted)
{
    struct Case {
        char const* name;
        std::vector<agents::AgentEntry> agents;
        char const* slug;
        std::string others;
    };
    // Slugs are compared exactly: deleting maya leaves the agent whose slug is Maya in the list.
    Case const cases[] = {
        {"the others in list order", {agent("zed", "Zed"), agent("maya", "Maya"), agent("ada", "Ada")},
            "maya", R"({"name":"Zed","slug":"zed"}{"name":"Ada","slug":"ada"})"},
        {"the only agent", {agent("maya", "Maya")}, "maya", ""},
        {"letter case counts", {agent("Maya", "Big"), agent("maya", "Maya")}, "maya",
            R"({"name":"Big","slug":"Maya"})"},
        {"no agents", {}, "maya", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The entries are joined without a separator, so one string checks which agents are left
        // and in what order.
        std::string text;
        for (auto const& value : other_agent_entries(c.agents, c.slug))
            text += json::to_string(value);
        EXPECT_EQ(text, c.others);
    }
}

} // namespace
} // namespace qlm::trash
