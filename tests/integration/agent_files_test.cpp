// Agent folders whose agent.toml a node cannot read: the node lists the others and says which it
// left out.

#include "tests/integration/running_node.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace agent_files_test {

namespace {

using qlm::test_support::LocalNodeTest;
using qlm::test_support::put;

using AgentFiles = LocalNodeTest;

// Plants two readable agents beside three whose agent.toml nests about 60,000 levels deep, then
// starts a node and asks for its agent list. The request must still succeed, hold both readable
// agents and leave out the broken three. The log must name each refused folder with the exact
// place where parsing gave up. The files go in before start(), so the node meets them already on
// disk.
TEST_F(AgentFiles, AnAgentNestedTooDeepIsLeftOutOfTheList)
{
    auto const agents = root() / "accounts" / "guest" / "agents";
    put(agents / "alpha" / "agent.toml", "name = \"Alpha\"\n");
    put(agents / "zeta" / "agent.toml", "name = \"Zeta\"\n");
    // Shapes that once ran the node's stack out while it listed its agents.
    std::string dotted = "a";
    // The loop begins at 1 because the first "a" is already there, which makes 60,000 parts in
    // 119,999 characters.
    for (int part = 1; part < 60'000; ++part)
        dotted += ".a";
    put(agents / "deep-key" / "agent.toml", "name = \"Deep\"\n" + dotted + " = 1\n");
    put(agents / "deep-header" / "agent.toml", "name = \"Deep\"\n[[" + dotted + "]]\n");
    put(agents / "deep-list" / "agent.toml", "name = \"Deep\"\ntools = " + std::string(60'000, '[') + "\n");

    auto& node = start();
    auto const answer = node.request("GET", "/api/agents");
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto const listed = qlm::json::parse(answer.body);
    ASSERT_TRUE(listed) << answer.body;
    std::set<std::string> slugs;
    for (auto const& agent : listed->array())
        slugs.insert(std::string(agent["slug"].string()));
    EXPECT_TRUE(slugs.contains("alpha")) << answer.body;
    EXPECT_TRUE(slugs.contains("zeta")) << answer.body;
    auto const log = node.log();
    using Refused = std::pair<char const*, char const*>;
    // Part n of the dotted key starts at column 2n - 1, so column 257 is part 129, and the two
    // brackets of the header move it to 259. In the list "tools = " fills 8 columns, so column 136
    // is bracket 128.
    for (auto const& [slug, place] : {Refused {"deep-key", "line 2, column 257"},
             Refused {"deep-header", "line 2, column 259"}, Refused {"deep-list", "line 2, column 136"}}) {
        SCOPED_TRACE(slug);
        EXPECT_FALSE(slugs.contains(slug));
        EXPECT_NE(
            log.find("skipping agent at " + (agents / slug).string() + ": TOML parse error at " + place),
            std::string::npos)
            << log.substr(0, 4000);
    }
}

} // namespace

} // namespace agent_files_test
