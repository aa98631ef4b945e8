/*
 * Deletes agents in a real account folder and checks the plan shown beforehand, the handing over
 * of projects, chats and memory, the refusal of bad choices, and what a killed process leaves
 * behind. A test fills the store through the fixture's helpers, calls delete_agent with its
 * choices, then reads the outcome from the store, the bin's folders and the tombstone files, and
 * often restores the item as well. The killed deletion runs in a forked child on a folder of its
 * own, so that test closes and reopens the fixture's engine in a fixed order around the fork.
 */
#include "tests/unit/trash/fixture.hpp"

#include "core/json/json.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

namespace qlm::trash::test {
namespace {

TEST_F(TrashFixture, ThePlanListsProjectsChatsAndTheOtherAgents)
{
    // Memory of nothing but spaces and line breaks counts as none, so the plan below says
    // has_memory is false.
    auto const maya = agent("maya", "Maya", "\n  \n");
    agent("ada", "Ada");
    agent("zed", "Zed");
    project(maya, "Launch");
    chat("maya", "launch", "One");
    chat("maya", "launch", "Two");
    // Only a chat outside projects is listed by id and title; One and Two appear just as the count
    // 2 on their project.
    auto const loose = chat("maya", std::nullopt, "Loose");
    auto plan = QLM_MUST(agent_delete_plan(*engine, "maya"));
    EXPECT_EQ(json::to_string(plan),
        R"({"agent":{"name":"Maya","slug":"maya"},"chats":[{"id":")" + loose
            + R"(","title":"Loose"}],"has_memory":false,"others":[{"name":"Ada","slug":"ada"},{"name":"Zed","slug":"zed"}],)"
              R"("projects":[{"chats":2,"name":"Launch","slug":"launch"}]})");
    // Saving the same slug again rewrites memory.md, this time with real text.
    agent("maya", "Maya", "likes oak");
    EXPECT_EQ(QLM_MUST(agent_delete_plan(*engine, "maya"))["has_memory"], json::Value(true));
    EXPECT_EQ(agent_delete_plan(*engine, "ghost").error().message(), "no such agent: ghost");
}

TEST_F(TrashFixture, AnAgentAloneLeavesOnlyItsFolder)
{
    agent("maya", "Maya");
    auto const item = QLM_MUST(delete_agent(*engine, "maya", {}));
    EXPECT_EQ(item.summary, "Maya was deleted.");
    // One path, relative to the account folder, stands for the whole agent, and the item keeps the
    // files under that same path in its files folder.
    EXPECT_EQ(item.folders, std::vector<std::string> {"agents/maya"});
    EXPECT_TRUE(item.chats.empty());
    EXPECT_FALSE(stdfs::exists(root() / "agents" / "maya"));
    EXPECT_TRUE(stdfs::exists(root() / "trash" / item.id / "files" / "agents" / "maya" / "agent.toml"));
    EXPECT_EQ(QLM_MUST(restore_item(*engine, item.id)), "Maya is back.");
    EXPECT_TRUE(stdfs::exists(root() / "agents" / "maya" / "agent.toml"));
}

TEST_F(TrashFixture, WorkHandedOverGoesToItsNewAgentsAndTheRestToTheBin)
{
    auto const maya = agent("maya", "Maya", "  Likes oak.\n\n");
    auto const kai = agent("kai", "Kai", "Kai's own.\n");
    project(maya, "Launch");
    project(maya, "Old");
    // Kai's own project already holds the slug launch, which forces the one handed over to become
    // launch-2.
    project(kai, "Launch");
    auto const launch1 = chat("maya", "launch", "L1");
    auto const launch2 = chat("maya", "launch", "L2");
    auto const old1 = chat("maya", "old", "O1");
    auto const handed = chat("maya", std::nullopt, "Handed");
    auto const dropped = chat("maya", std::nullopt, "Dropped");
    // No project has the slug vanished, so no choice below covers this chat.
    auto const stray = chat("maya", "vanished", "Stray");

    config::AgentDelete choices;
    // Keys are project slugs; the value is the agent that takes the project, or the word delete
    // for the bin.
    choices.projects = {{"launch", "kai"}, {"old", "delete"}};
    // Keys are chat ids. The new agent may be given by name, Kai, as well as by slug, and the
    // empty text sends the chat to the bin.
    choices.chats = {{handed, "Kai"}, {dropped, ""}};
    choices.memory_to = "kai";
    auto const item = QLM_MUST(delete_agent(*engine, "maya", choices));
    // The 3 moved chats are L1 and L2, which follow their project, and Handed; the 2 deleted are
    // O1, which goes with Old, and Dropped. Stray is in neither count.
    EXPECT_EQ(item.summary,
        "Maya and 1 project and 2 chats were deleted; 1 project and 3 chats moved to other agents.");
    EXPECT_EQ(
        std::set<std::string>(item.chats.begin(), item.chats.end()), (std::set<std::string> {old1, dropped}));

    // The project arrives beside Kai's own of that name, with its chats.
    EXPECT_TRUE(stdfs::exists(root() / "agents" / "kai" / "projects" / "launch-2" / "project.toml"));
    EXPECT_EQ(session(launch1)->agent, "kai");
    EXPECT_EQ(session(launch2)->project, "launch-2");
    EXPECT_EQ(session(handed)->agent, "kai");
    EXPECT_EQ(session(handed)->project, std::nullopt);
    EXPECT_FALSE(session(dropped));
    // The stray chat stays in the store under its old slug, although that agent's folder is gone.
    EXPECT_EQ(session(stray)->agent, "maya");
    auto const written = tombs();
    // A project handed over leaves a tombstone for its old path, with no trash id because its
    // files went to Kai and not into an item.
    auto const moved = std::ranges::find(written, std::string("moved"), &Tomb::state);
    ASSERT_NE(moved, written.end());
    EXPECT_EQ(moved->path, "agents/maya/projects/launch");
    EXPECT_EQ(moved->trash, std::nullopt);

    auto const memory = test_support::get(root() / "agents" / "kai" / "memory.md");
    // The heading carries the day of the run, hence a pattern instead of a fixed text. The spaces
    // and blank lines around Maya's memory are trimmed away, and one blank line parts it from
    // Kai's.
    EXPECT_TRUE(std::regex_match(memory,
        std::regex("Kai's own\\.\n\n## From Maya \\(deleted [1-9][0-9]? [A-Z][a-z]{2} 20[0-9]{2}\\)\nLikes "
                   "oak\\.\n")))
        << memory;
    EXPECT_TRUE(stdfs::exists(root() / "trash" / item.id / "files" / "agents" / "maya" / "projects" / "old"));

    // Back under a new slug when the old one is taken; a chat keeps an agent that exists.
    agent("maya", "Maya the second");
    EXPECT_EQ(QLM_MUST(restore_item(*engine, item.id)), "Maya is back, with 2 chats.");
    EXPECT_TRUE(stdfs::exists(root() / "agents" / "maya-2" / "agent.toml"));
    // The three are O1 and Dropped, which came back to the slug maya and not to maya-2, and Stray,
    // which never left.
    EXPECT_EQ(sessions("maya").size(), 3U);
}

TEST_F(TrashFixture, EveryChoiceIsCheckedBeforeAnythingChanges)
{
    auto const maya = agent("maya", "Maya", "fact");
    agent("kai", "Kai");
    project(maya, "Launch");
    auto const in_project = chat("maya", "launch", "L");
    auto const loose = chat("maya", std::nullopt, "Loose");
    struct Case {
        char const* name;
        config::AgentDelete choices;
        char const* error;
    };
    // Where a chat choice is wrong, the project choice beside it is right. A deletion that acted
    // on each choice as it read it would have moved Launch by the time it met the bad one.
    Case const cases[] = {
        {"a chat to the agent itself", {{{"launch", "kai"}}, {{loose, "maya"}}, std::nullopt},
            "an agent cannot take its own work"},
        {"a project to the agent itself by its name", {{{"launch", "Maya"}}, {}, std::nullopt},
            "an agent cannot take its own work"},
        {"a chat to no agent", {{{"launch", "kai"}}, {{loose, "ghost"}}, std::nullopt},
            "no such agent: ghost"},
        {"memory to no agent", {{}, {}, std::string("ghost")}, "no such agent: ghost"},
    };
    auto const before = files_of(root() / "agents");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(delete_agent(*engine, "maya", c.choices).error().message(), c.error);
        EXPECT_EQ(files_of(root() / "agents"), before);
        EXPECT_EQ(session(in_project)->agent, "maya");
        EXPECT_TRUE(session(loose));
        EXPECT_TRUE(list_items(root()).empty());
        // The folder itself must be missing, which shows that no tombstone was written even for a
        // moment and left an empty folder behind.
        EXPECT_FALSE(stdfs::exists(root() / "tombstones"));
    }
    // "none" and the empty text hand no memory over.
    for (auto const* none : {"none", ""}) {
        config::AgentDelete choices;
        choices.memory_to = none;
        auto const item = QLM_MUST(delete_agent(*engine, "maya", choices));
        EXPECT_EQ(test_support::get(root() / "agents" / "kai" / "memory.md"), "");
        // The next pass deletes maya again, so the agent has to be back under its slug first.
        QLM_MUST(restore_item(*engine, item.id));
    }
}

// A deletion stopped by a kill after any of its steps leaves each chat in the store or in a listed
// item that brings it back.
TEST_F(TrashFixture, SlowAKilledDeletionLosesNoChat)
{
    // SetUp opened an engine on the fixture's own folder; each pass below works on a fresh one
    // instead.
    close();
    std::set<std::string> titles;
    // Each pass kills the deletion one step later. With 12 steps, passes 0 to 11 are killed and
    // pass 12 runs to its end, which ends the loop.
    for (int step = 0;; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        // Ends the test if the deletion never gets to finish.
        ASSERT_LT(step, 200);
        test_support::TempDir folder;
        config::DataPaths const at {folder.path(), folder.path()};
        {
            // This handle keeps the engine alive beside the fixture's, so the block must end
            // before the fork for the parent to hold neither.
            auto made = QLM_MUST(engine::create(at));
            // The helpers and open() go by these two members, so both have to point at this pass's
            // folder.
            paths = at;
            engine = made;
            auto const maya = agent("maya", "Maya", "fact");
            agent("kai", "Kai");
            project(maya, "Launch");
            project(maya, "Old");
            for (auto const* title : {"L1", "L2"})
                chat("maya", "launch", title);
            for (auto const* title : {"O1", "O2"})
                chat("maya", "old", title);
            for (auto const* title : {"A", "B", "C"})
                chat("maya", std::nullopt, title);
            titles.clear();
            for (auto const& s : sessions())
                titles.insert(s.title);
            close();
        }
        config::AgentDelete choices;
        choices.projects = {{"launch", "kai"}};
        // The kill needs a process of its own: SIGKILL cannot be caught, so no destructor or
        // cleanup runs in the child, and the test process lives on to look at what is left.
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child leaves through _exit on every path, so it never runs the test framework's
            // code or the parent's exit handlers. Codes 2 and 3 tell a failed open from a failed
            // deletion.
            auto opened = engine::create(at);
            if (!opened)
                ::_exit(2);
            int done = 0;
            // The count starts at 0, so step 0 kills at the first call of the hook.
            set_step_hook([&] {
                if (done++ == step)
                    ::raise(SIGKILL);
            });
            // A chat outside projects, found once the store has been read.
            auto const loose = store::list_sessions((*opened)->store, "maya");
            if (loose && !loose->empty())
                choices.chats.emplace(loose->back().id, "kai");
            ::_exit(delete_agent(**opened, "maya", choices) ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        open();
        // Just two endings are accepted: an exit with code 0, or death by the SIGKILL raised
        // above.
        bool const finished = WIFEXITED(status);
        if (finished)
            ASSERT_EQ(WEXITSTATUS(status), 0);
        else
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        // Chats are compared by title, since a restored chat has a new id.
        std::set<std::string> held;
        for (auto const& s : sessions())
            held.insert(s.title);
        for (auto const& item : list_items(folder.path()))
            for (auto const& id : item.chats) {
                // An id whose file cannot be read adds nothing here, so that chat must then be
                // found in the store.
                auto const kept = fs::read_file(folder.path() / "trash" / item.id / "chats" / (id + ".json"));
                if (kept)
                    held.insert(QLM_MUST(records::kept_chat_from_json(*kept)).session.title);
            }
        for (auto const& title : titles)
            EXPECT_TRUE(held.contains(title)) << title;

        // Restoring what is listed brings every chat back into the store.
        for (auto const& item : list_items(folder.path()))
            QLM_MUST(restore_item(*engine, item.id));
        std::set<std::string> back;
        for (auto const& s : sessions())
            back.insert(s.title);
        EXPECT_EQ(back, titles);
        // The engine lets go of the folder before the folder goes out of scope at the end of the
        // pass.
        close();
        if (finished)
            break;
    }
}

} // namespace
} // namespace qlm::trash::test
