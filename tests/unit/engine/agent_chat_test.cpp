/*
 * Checks how an engine puts together an agent's prompt, keeps the list of agents that join a chat,
 * and decides which models an agent may use. The fixture tests run on a new temporary folder that
 * serves the engine, the agents and the chats alike, so a test can change a file by hand and see
 * the effect through the engine. Participants are kept as a JSON file in the chat's folder;
 * entries under an older key of the store are moved there when they are first read. Prompt parts
 * are built from the agent entry passed in, whereas the model check finds the agent by its slug
 * and so needs a saved spec.
 */
#include "core/engine/engine.hpp"

#include "core/agents/agents.hpp"
#include "core/live/live.hpp"
#include "core/projects/projects.hpp"
#include "core/skills/skills.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::engine {
namespace {

using test_support::get;
using test_support::put;
using test_support::TempDir;

// An Engine on a fresh account folder with the agents maya (the chats' own) and bo.
class AgentChat : public testing::Test {
protected:
    void SetUp() override
    {
        engine = QLM_MUST(create(paths));
        maya = save("maya", "Maya", "Planner", "You plan kitchens.");
        bo = save("bo", "Bo", "", "You measure.");
    }

    // The returned entry carries the agent's folder and spec, which the tests use and change
    // directly.
    agents::AgentEntry save(std::string const& slug, std::string name, std::string role, std::string prompt)
    {
        config::AgentSpec spec;
        spec.name = std::move(name);
        spec.role = std::move(role);
        return QLM_MUST(agents::save_spec(paths, slug, spec, prompt));
    }

    // Every call makes a new chat of maya's. The project slug goes to the store as given, so a
    // chat can name a project that does not exist.
    records::StoreSession chat(std::optional<std::string> project = std::nullopt)
    {
        return QLM_MUST(
            store::create_session(engine->store, "maya", project, "New chat", {"ollama", "llama3"}));
    }

    // The order matters: paths is built from dir, and members are destroyed in reverse, so the
    // engine is released before the folder.
    TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    SharedEngine engine;
    agents::AgentEntry maya;
    agents::AgentEntry bo;
};

TEST_F(AgentChat, PromptPartsFromTheAgentFolders)
{
    EXPECT_EQ(agent_prompt_parts(*engine, maya, chat(), {}), "You plan kitchens.");

    ASSERT_TRUE(agents::remember(maya, "The client is Ann."));
    put(dir.path() / "team-memory.md", "- [Bo] the site opens at 8\n");
    config::ProjectSpec project_spec;
    project_spec.name = "Kitchen Remodel";
    ASSERT_TRUE(projects::create_project(maya, "Kitchen Remodel", project_spec, "Budget 20k.\n"));
    ASSERT_TRUE(skills::save_skill(dir.path(), std::nullopt, "Quote", "Write a price quote", "Steps"));
    // A skill in the agent's own folder is offered without being listed in its tools.
    put(maya.dir / "skills" / "sketch" / "SKILL.md",
        "---\nname: Sketch\ndescription: Draw a plan\n---\nDraw.\n");
    // A skill of the account has to be named in tools. The change is made in memory only, which is
    // enough because the entry itself is passed on.
    maya.spec.tools = {"skill:Quote"};

    // The sections have a fixed order, and the notes handed in by the caller come last.
    EXPECT_EQ(agent_prompt_parts(
                  *engine, maya, chat("kitchen-remodel"), {"MCP server 'fs' is not reachable: down"}),
        "You plan kitchens."
        "\n\n# Your memory (persists across chats)\nThe client is Ann.\n"
        "\n\n# Team memory (shared)\n- [Bo] the site opens at 8\n"
        "\n\n# Project: Kitchen Remodel\nBudget 20k.\n"
        "\n\n# Skills available\nCall builtin__skills__load with the skill name to read its full "
        "instructions "
        "before using it.\n- Quote: Write a price quote\n- Sketch: Draw a plan\n"
        "\n\n# Tool notes\n- MCP server 'fs' is not reachable: down\n");

    // A deleted project and blank instructions add nothing.
    maya.spec.tools.clear();
    // Quote is still saved in the account folder; with tools cleared it is no longer offered, and
    // without the agent's own skills the whole section goes.
    std::filesystem::remove_all(maya.dir / "skills");
    std::filesystem::remove(dir.path() / "team-memory.md");
    EXPECT_EQ(agent_prompt_parts(*engine, maya, chat("gone"), {}),
        "You plan kitchens.\n\n# Your memory (persists across chats)\nThe client is Ann.\n");
    // Instructions of nothing but white space leave out the project's heading too.
    ASSERT_TRUE(projects::save_instructions(maya, "kitchen-remodel", " \n"));
    EXPECT_EQ(agent_prompt_parts(*engine, maya, chat("kitchen-remodel"), {}),
        "You plan kitchens.\n\n# Your memory (persists across chats)\nThe client is Ann.\n");
}

TEST_F(AgentChat, ParticipantsSetAndRead)
{
    auto id = chat().id;
    EXPECT_TRUE(chat_participants(*engine, id).empty());
    auto before = live::change_stamp();
    // The second bo is dropped as a duplicate, and maya because the chat is already hers.
    ASSERT_TRUE(set_chat_participants(*engine, id, {"bo", "bo", "maya"}));
    // One successful change moves the stamp by exactly one.
    EXPECT_EQ(live::change_stamp(), before + 1);
    EXPECT_EQ(chat_participants(*engine, id), std::vector<std::string> {"bo"});
    auto path = QLM_MUST(participants_path(*engine, id));
    EXPECT_EQ(path, dir.path() / "sessions" / id / "participants.json");
    EXPECT_EQ(get(path), R"(["bo"])");
    // No temporary file may be left beside the list after writing.
    EXPECT_EQ(test_support::names_in(path.parent_path()), std::set<std::string> {"participants.json"});

    // An unknown agent is refused before anything is written, so the earlier list stays.
    auto refused = set_chat_participants(*engine, id, {"ghost"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "no such agent: ghost");
    EXPECT_EQ(get(path), R"(["bo"])");
    EXPECT_EQ(set_chat_participants(*engine, "no-such-chat", {"bo"}).error().full_text(),
        "That chat was not found.");

    ASSERT_TRUE(set_chat_participants(*engine, id, {}));
    // Clearing the list writes an empty one and keeps the file.
    EXPECT_EQ(get(path), "[]");
    // A file that cannot be parsed reads as no participants and is left as it is, not overwritten
    // by the read.
    put(path, "not json");
    EXPECT_TRUE(chat_participants(*engine, id).empty());
    EXPECT_EQ(get(path), "not json");

    // An id with a path separator could lead out of the chat's folder. Asking for the path or
    // writing fails, while reading just gives no participants.
    EXPECT_FALSE(participants_path(*engine, "../x"));
    EXPECT_TRUE(chat_participants(*engine, "../x").empty());
    EXPECT_FALSE(write_participants(*engine, "a/b", {"bo"}));
}

TEST_F(AgentChat, ParticipantsMovedFromTheOldKey)
{
    auto moved = chat().id;
    ASSERT_TRUE(store::kv_set(engine->store, "participants." + moved, R"(["bo"])"));
    EXPECT_EQ(chat_participants(*engine, moved), std::vector<std::string> {"bo"});
    EXPECT_EQ(get(QLM_MUST(participants_path(*engine, moved))), R"(["bo"])");
    // The old entry is emptied after the move, so the second read below can get bo only from the
    // file.
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "participants." + moved)), "[]");
    EXPECT_EQ(chat_participants(*engine, moved), std::vector<std::string> {"bo"});

    // The old key's entry as a caller read it is moved alike.
    auto given = chat().id;
    // Nothing was stored under the old key for this chat, so the result can come only from the
    // value passed in.
    EXPECT_EQ(chat_participants(*engine, given, std::optional<std::string>(R"(["bo"])")),
        std::vector<std::string> {"bo"});
    EXPECT_EQ(get(QLM_MUST(participants_path(*engine, given))), R"(["bo"])");
    EXPECT_TRUE(chat_participants(*engine, chat().id, std::optional<std::string>()).empty());

    // An old entry that is empty or cannot be parsed gives no participants, and no file is created
    // for it.
    for (auto const* value : {"[]", "{bad"}) {
        SCOPED_TRACE(value);
        auto other = chat().id;
        ASSERT_TRUE(store::kv_set(engine->store, "participants." + other, value));
        EXPECT_TRUE(chat_participants(*engine, other).empty());
        EXPECT_FALSE(std::filesystem::exists(QLM_MUST(participants_path(*engine, other))));
    }
}

TEST(Participants, NamesAndLabels)
{
    // The slug maya occurs twice; in the map of names the later entry wins, giving Maya Two.
    std::vector<ParticipantInfo> list {
        {"maya", "Maya", "Planner"}, {"bo", "Bo", ""}, {"maya", "Maya Two", "x"}};
    auto names = participant_names(list);
    EXPECT_EQ(names, (std::map<std::string, std::string> {{"bo", "Bo"}, {"maya", "Maya Two"}}));
    EXPECT_EQ(participant_label(list[0]), "Maya (Planner)");
    EXPECT_EQ(participant_label(list[1]), "Bo");
}

TEST_F(AgentChat, ModelCheckOfAnAgent)
{
    // The changed copy has to be saved, since the check below gets only the slug.
    auto local_only = maya.spec;
    local_only.locality = config::Locality::local;
    local_only.allowed_models = {"ollama/*", "openai/gpt-4o"};
    ASSERT_TRUE(agents::save_spec(paths, "maya", local_only));
    struct Case {
        ModelRef model;
        char const* error; // none: allowed
    };
    Case const cases[] = {
        {{"ollama", "llama3"}, nullptr},
        {{"anthropic", "claude"}, "agent 'Maya' is not allowed to use model anthropic/claude"},
        {{"openai", "gpt-4o"}, "agent 'Maya' is marked local-only; openai/gpt-4o runs in the cloud"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.model.provider);
        auto checked = check_agent_model(*engine, "maya", c.model);
        if (c.error)
            EXPECT_EQ(checked.error().full_text(), c.error);
        else
            EXPECT_TRUE(checked) << checked.error().full_text();
    }
    EXPECT_EQ(
        check_agent_model(*engine, "ghost", {"ollama", "x"}).error().full_text(), "no such agent: ghost");
}

} // namespace
} // namespace qlm::engine
