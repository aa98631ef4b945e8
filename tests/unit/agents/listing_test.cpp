// The agent list kept between lists: each list looks again only at the folders that changed, and
// sees every change.
#include "core/agents/agents.hpp"

#include "tests/support/scratch.hpp"
#include "tests/support/settled.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace qlm::agents::listing_test {
namespace {

namespace stdfs = std::filesystem;
using test_support::put;
using test_support::TempDir;

// slug_of pads to three digits, so 100 agents run from agent-000 to agent-099 and the order in
// which they are made is also their order by slug, which the expected lists rely on.
constexpr int AGENTS = 100;

// Members are initialised in the order they stand: paths is built from dir, and agents from paths,
// so moving one above another would read a member not yet made.
struct Account {
    TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    stdfs::path agents = paths.account_dir / "agents";

    void save(std::string const& slug, std::string const& name) const
    {
        config::AgentSpec spec;
        spec.name = name;
        QLM_MUST(save_spec(paths, slug, spec));
    }
};

std::string slug_of(int i)
{
    return fmt::format("agent-{:03}", i);
}

// Slug and name of every agent listed.
std::vector<std::pair<std::string, std::string>> listed(Account const& account)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& agent : QLM_MUST(list_agents(account.paths)))
        out.emplace_back(agent.slug, agent.spec.name);
    return out;
}

TEST(AgentList, AListLooksAgainOnlyAtTheFoldersThatChanged)
{
    Account account;
    std::vector<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < AGENTS; ++i) {
        account.save(slug_of(i), fmt::format("Agent {}", i));
        expected.emplace_back(slug_of(i), fmt::format("Agent {}", i));
    }
    // Once the files have settled, an agent looked at again with agent.toml untouched is not parsed.
    test_support::wait_until_settled(account.agents / slug_of(AGENTS - 1) / "agent.toml");
    // The counts are subtracted, not compared outright, so whatever they held before this list
    // does not enter the figure.
    auto before = load_counts();
    EXPECT_EQ(listed(account), expected);
    // Only looked_at is checked for the first list. A save may already have kept its own read of
    // agent.toml, so how many files are parsed here depends on the speed of the machine.
    EXPECT_EQ(load_counts().looked_at - before.looked_at, std::uint64_t {AGENTS});

    // Changes the name in place. The list goes by slug, so a new name does not move the entry.
    auto const rename_in = [&](std::string const& slug, std::string const& name) {
        for (auto& entry : expected)
            if (entry.first == slug)
                entry.second = name;
    };
    // A change edits the disk and expected together. The two figures are what the one list after
    // it must add to the counts: 1 and 0 mean that a folder was looked at again while its
    // agent.toml was not parsed.
    struct Step {
        char const* name;
        std::function<void()> change;
        std::uint64_t looked_at;
        std::uint64_t parsed;
    };
    // The steps run in this order on one account, and each starts from what the earlier ones left.
    // Slugs 5 to 9 are used once each, and the folder "empty" must be made before the step that
    // gives it an agent.toml.
    Step const steps[] = {
        {"nothing changed", [] {}, 0, 0},
        // Written by the test, not saved by the program, whose save reads the agent back and keeps
        // that read when the machine was slow enough for the file to settle first.
        {"agent.toml saved anew",
            [&] {
                auto const file = account.agents / slug_of(5) / "agent.toml";
                put(file.parent_path() / "agent.toml.new", "name = \"Renamed\"\n");
                // The rename puts a new file in the place of the old one, unlike the next step,
                // which empties and refills the same file.
                stdfs::rename(file.parent_path() / "agent.toml.new", file);
                rename_in(slug_of(5), "Renamed");
            },
            1, 1},
        {"agent.toml edited where it stands",
            [&] {
                // The stream is a temporary that closes at the end of this statement, so the text
                // has reached the file before the list is taken.
                std::ofstream(account.agents / slug_of(6) / "agent.toml", std::ios::trunc)
                    << "name = \"Edited\"\n";
                rename_in(slug_of(6), "Edited");
            },
            1, 1},
        {"a memory written, agent.toml untouched",
            [&] { put(account.agents / slug_of(7) / "memory.md", "- likes tea\n"); }, 1, 0},
        {"an agent made",
            [&] {
                put(account.agents / "zz-new" / "agent.toml", "name = \"New\"\n");
                // "zz-new" sorts after every "agent-" slug, so adding it at the end keeps expected
                // in order.
                expected.emplace_back("zz-new", "New");
            },
            1, 1},
        {"an agent folder removed",
            [&] {
                stdfs::remove_all(account.agents / slug_of(8));
                std::erase_if(expected, [](auto const& e) { return e.first == slug_of(8); });
            },
            0, 0},
        {"an agent folder renamed",
            [&] {
                stdfs::rename(account.agents / slug_of(9), account.agents / "aa-moved");
                std::erase_if(expected, [](auto const& e) { return e.first == slug_of(9); });
                // "aa-moved" sorts before "agent-000", hence the front. The name stays "Agent 9"
                // because agent.toml moved along with its folder.
                expected.insert(expected.begin(), {"aa-moved", "Agent 9"});
            },
            1, 1},
        {"a file beside the folders", [&] { put(account.agents / "notes.txt", "x"); }, 0, 0},
        {"a folder without agent.toml", [&] { stdfs::create_directories(account.agents / "empty"); }, 0, 0},
        {"agent.toml given to that folder",
            [&] {
                put(account.agents / "empty" / "agent.toml", "name = \"Late\"\n");
                expected.emplace_back("empty", "Late");
                // "empty" belongs between the "agent-" slugs and "zz-new". Pairs sort by slug
                // first, and no slug occurs twice, so the names never decide.
                std::ranges::sort(expected);
            },
            1, 1},
        {"nothing changed after all that", [] {}, 0, 0},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Read after the change and before the list, so that only the work of the list is
        // measured.
        auto const at = load_counts();
        EXPECT_EQ(listed(account), expected);
        EXPECT_EQ(load_counts().looked_at - at.looked_at, step.looked_at);
        EXPECT_EQ(load_counts().parsed - at.parsed, step.parsed);
    }
}

TEST(AgentList, AnAvatarAddedOrRemovedIsSeen)
{
    Account account;
    account.save("maya", "Maya");
    EXPECT_FALSE(QLM_MUST(list_agents(account.paths)).at(0).has_avatar);
    // The file holds one letter and is no picture: has_avatar must follow from the file being
    // there.
    put(account.agents / "maya" / "avatar.png", "p");
    EXPECT_TRUE(QLM_MUST(list_agents(account.paths)).at(0).has_avatar);
    stdfs::remove(account.agents / "maya" / "avatar.png");
    EXPECT_FALSE(QLM_MUST(list_agents(account.paths)).at(0).has_avatar);
}

TEST(AgentList, AnAgentsFolderRemovedAndMadeAgainIsListedAfresh)
{
    Account account;
    account.save("maya", "Maya");
    // This list has to come before the removal, or there would be nothing kept that could go
    // stale.
    ASSERT_EQ(QLM_MUST(list_agents(account.paths)).size(), 1u);
    stdfs::remove_all(account.agents);
    EXPECT_TRUE(QLM_MUST(list_agents(account.paths)).empty());
    // Another slug than before, so that an entry left over from the old folder would show.
    account.save("ada", "Ada");
    auto agents = QLM_MUST(list_agents(account.paths));
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].slug, "ada");
}

// A watched folder moved away tells its watch so: the list asks the disk nothing else.
TEST(AgentList, AnAgentsFolderMovedAwayAndBackIsSeen)
{
    Account account;
    account.save("maya", "Maya");
    ASSERT_EQ(QLM_MUST(list_agents(account.paths)).size(), 1u);
    // A sibling under the same parent, so the rename moves the folder itself and leaves the files
    // in it untouched.
    auto const aside = account.agents.parent_path() / "agents-aside";
    stdfs::rename(account.agents, aside);
    EXPECT_TRUE(QLM_MUST(list_agents(account.paths)).empty());
    stdfs::rename(aside, account.agents);
    auto agents = QLM_MUST(list_agents(account.paths));
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].slug, "maya");
}

TEST(AgentList, TheKeptListIsHandedOutAgainUntilAnAgentChanges)
{
    Account account;
    for (int i = 0; i < 3; ++i)
        account.save(slug_of(i), fmt::format("Agent {}", i));
    auto const first = QLM_MUST(kept_agents(account.paths));
    ASSERT_EQ(first->size(), 3u);
    // Nothing changed: the same list, not a copy of it.
    EXPECT_EQ(QLM_MUST(kept_agents(account.paths)), first);

    // Only the middle agent is saved again, which leaves one unchanged neighbour on each side to
    // compare.
    account.save(slug_of(1), "Renamed");
    auto const second = QLM_MUST(kept_agents(account.paths));
    ASSERT_NE(second, first);
    ASSERT_EQ(second->size(), 3u);
    EXPECT_EQ(second->at(1)->spec.name, "Renamed");
    // The list given out before stays as it was for whoever still holds it.
    EXPECT_EQ(first->at(1)->spec.name, "Agent 1");
    // The agents that did not change are shared by both lists.
    EXPECT_EQ(second->at(0), first->at(0));
    EXPECT_EQ(second->at(2), first->at(2));
    EXPECT_EQ(QLM_MUST(kept_agents(account.paths)), second);
}

TEST(AgentList, AnAgentFileThatIsALinkIsReadAgainOnEveryList)
{
    Account account;
    // A second temporary folder, so that writing to the link's target touches nothing under the
    // agents folder.
    TempDir elsewhere;
    put(elsewhere.path() / "agent.toml", "name = \"Before\"\n");
    stdfs::create_directories(account.agents / "linked");
    stdfs::create_symlink(elsewhere.path() / "agent.toml", account.agents / "linked" / "agent.toml");
    account.save("plain", "Plain");
    EXPECT_EQ(listed(account),
        (std::vector<std::pair<std::string, std::string>> {{"linked", "Before"}, {"plain", "Plain"}}));
    // The change is to the file the link points to, outside the watched folders.
    std::ofstream(elsewhere.path() / "agent.toml", std::ios::trunc) << "name = \"After, a longer name\"\n";
    EXPECT_EQ(listed(account),
        (std::vector<std::pair<std::string, std::string>> {
            {"linked", "After, a longer name"}, {"plain", "Plain"}}));
    // This removes the link and not the file it points to. The folder "linked" stays, but without
    // an agent.toml it is no longer listed.
    stdfs::remove(account.agents / "linked" / "agent.toml");
    EXPECT_EQ(listed(account), (std::vector<std::pair<std::string, std::string>> {{"plain", "Plain"}}));
}

} // namespace
} // namespace qlm::agents::listing_test
