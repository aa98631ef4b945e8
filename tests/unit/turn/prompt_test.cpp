/*
 * Checks the text that tells an agent who and where it is, together with the choice of tools that
 * shapes it, and the rules for a new chat's model and title. A stub provider stands in for the
 * model, so tools can be chosen for one that takes them or one that does not, without a request
 * being sent. Tests change the store, the saved agents or the defaults file and then compute the
 * tools, the prompt or the chat anew, so the order of those steps is part of what is tested. Most
 * prompt checks look for short passages, often with the words on either side, to pin down where a
 * section begins or ends.
 */
#include "tests/unit/turn/fixture.hpp"

#include "core/builtins/registry.hpp"
#include "core/engine/participants.hpp"
#include "core/engine/prompt_parts.hpp"
#include "core/projects/projects.hpp"

#include <fmt/ranges.h>

namespace qlm::engine::test {
namespace {

// A provider that answers nothing; only its tool and picture answers matter here.
class NoCallProvider final : public providers::ModelProvider {
public:
    explicit NoCallProvider(bool tools)
        : m_tools(tools)
    {
    }
    std::string_view id() const override { return "plain"; }
    config::Locality locality() const override { return config::Locality::local; }
    bool is_external() const override { return false; }
    bool supports_images(std::string_view) const override { return false; }
    std::optional<bool> vision(std::string_view) const override { return false; }
    bool supports_tools(std::string_view) const override { return m_tools; }
    Result<std::vector<chat::ModelEntry>> list_models() const override
    {
        return std::vector<chat::ModelEntry> {};
    }
    Result<providers::ReplyStreamPtr> chat(chat::ChatRequest const&) const override
    {
        // Choosing tools and building a prompt must not need a model call; code that made one
        // through this provider would get this error.
        return fail("not here");
    }

private:
    bool m_tools;
};

class Prompt : public TurnFixture {
protected:
    // Works the tools out afresh on each call, so a setting written to the store between two calls
    // shows in the second.
    TurnTools tools_for(bool takes_tools)
    {
        return turn_tools(*engine, chat, agent, *tool_context(*engine), NoCallProvider(takes_tools), "m");
    }

    // Takes the tools as a parameter so that a test can alter the list first and see the prompt
    // follow it. The notes that came with the tools go into the agent's part of the prompt.
    std::string prompt(TurnTools const& tools, std::optional<std::string> summary = {},
        std::vector<ParticipantInfo> const& agents = {})
    {
        return system_prompt(
            agent_prompt_parts(*engine, agent, chat, tools.notes), agent, tools, summary, agents);
    }
};

// The prompt says what each group of the offered tools lets the agent do, in the groups' order.
TEST_F(Prompt, TheAbilitiesFollowTheOfferedGroups)
{
    auto tools = tools_for(true);
    auto named = [](std::string name) { return chat::ToolDef {std::move(name), "", json::Object {}}; };
    // Deliberately out of order: phone comes before desktop here, but the prompt must name desktop
    // first. The clock adds no ability, and mcp__files__read must not pass for the built-in files
    // group although "files" stands in its name.
    tools.tools = {named("builtin__phone__sms"), named("builtin__desktop__click"),
        named("builtin__time__now"), named("builtin__office__hand"), named("mcp__files__read")};
    std::vector<std::string> expected;
    // The wording is read from the registry, so it may change there without breaking this test.
    // Each of these groups must exist, as the result is dereferenced.
    for (auto word : {"desktop", "phone", "office"})
        expected.emplace_back(builtins::find_group(word)->ability);
    // The colon in front and "Act only" behind pin both ends of the list, so an extra ability from
    // the other two tools would fail the search.
    EXPECT_NE(prompt(tools).find(fmt::format(": you can {}. Act only", fmt::join(expected, "; "))),
        std::string::npos)
        << prompt(tools);
}

TEST_F(Prompt, SectionsFollowTheToolsAndTheChat)
{
    auto tools = tools_for(true);
    ASSERT_FALSE(tools.tools.empty());
    EXPECT_FALSE(tools.office_chat);
    auto text = prompt(tools);
    EXPECT_NE(text.find("\n\n# Questions\n"), std::string::npos);
    // Maya's spec allows the files group alone, so this is the single ability in the sentence.
    EXPECT_NE(text.find(": you can read and write files in the folders you were given. Act only"),
        std::string::npos);
    EXPECT_EQ(text.find("# Interview mode is on"), std::string::npos);

    // Interview mode with tools, then without.
    QLM_MUST(store::kv_set(engine->store, "interview." + chat.id, "1"));
    // The flag is written before the tools are worked out, because the interview setting is
    // carried in that result and the prompt is built from it.
    auto interview = tools_for(true);
    EXPECT_TRUE(interview.interview);
    EXPECT_NE(prompt(interview).find(
                  "call the tool and stop. When you have what you need, call builtin__ask__done"),
        std::string::npos);
    // For a model that takes no tools the list is empty, but had_tools still tells that the agent
    // would have had some. The interview then asks for answers in plain text, and the sections
    // about tools disappear.
    auto bare = tools_for(false);
    EXPECT_TRUE(bare.tools.empty());
    EXPECT_TRUE(bare.had_tools);
    auto bare_text = prompt(bare);
    EXPECT_NE(bare_text.find("they answer with a number or their own words."), std::string::npos);
    EXPECT_EQ(bare_text.find("# Your tools"), std::string::npos);
    EXPECT_EQ(bare_text.find("# Questions"), std::string::npos);

    // The RO Zezozo chat: reading tools and the office tools, its own section, no questions.
    QLM_MUST(store::kv_set(engine->store, "office_sid:" + chat.id, "s"));
    // The interview flag from above is still set, so the checks below also show that the office
    // chat takes precedence over it.
    auto office = tools_for(true);
    EXPECT_TRUE(office.office_chat);
    std::vector<std::string> names;
    for (auto const& tool : office.tools)
        names.push_back(tool.name);
    EXPECT_EQ(std::ranges::count(names, "builtin__files__write_file"), 0);
    EXPECT_EQ(std::ranges::count(names, "builtin__files__read_file"), 1);
    // The office tools come last and in this order, although the agent's spec names only the files
    // group. Stepping back five needs at least five names in the list.
    EXPECT_EQ(std::vector<std::string>(names.end() - 5, names.end()),
        (std::vector<std::string> {"builtin__office__hand", "builtin__office__play",
            "builtin__office__show_file", "builtin__office__show_desktop", "builtin__office__stop"}));
    auto office_text = prompt(office);
    EXPECT_NE(office_text.find("\n\n# You are answering in the RO Zezozo\n"), std::string::npos);
    EXPECT_EQ(office_text.find("# Interview mode is on"), std::string::npos);
    EXPECT_NE(office_text.find(
                  "read and write files in the folders you were given; hand the person documents, play "
                  "videos and put things on the screens in the RO Zezozo. Act"),
        std::string::npos);
}

TEST_F(Prompt, SummaryComesBeforeTheSeveralAgents)
{
    config::AgentSpec scout;
    scout.name = "Scout";
    scout.role = "Researcher";
    QLM_MUST(agents::save_spec(paths, "scout", scout, ""));
    // The id "gone" has no saved spec and is passed over without an error, so three ids give two
    // agents.
    auto agents = load_agent_specs({"maya", "gone", "scout"}, *engine);
    ASSERT_EQ(agents.size(), 2U);
    // The role follows in brackets only where there is one; Maya has none.
    EXPECT_EQ(display_labels(agents), (std::vector<std::string> {"Maya", "Scout (Researcher)"}));
    auto text = prompt(tools_for(true), "They want oak.", agents);
    auto earlier
        = text.find("\n\n# Earlier in this chat\nThe conversation before the messages below was summarised, "
                    "and the summary stands for it:\n\nThey want oak.");
    auto several
        = text.find("\n\n# Several agents in this chat\nThe person is talking with Maya, Scout (Researcher) "
                    "in one chat. You are Maya.");
    // Both positions must be real before they are compared: a missing second section would give
    // npos, the largest value, and the order check would pass.
    ASSERT_NE(earlier, std::string::npos);
    ASSERT_NE(several, std::string::npos);
    EXPECT_LT(earlier, several);
    // With "gone" passed over just one agent is left, and the section about several agents is not
    // written.
    EXPECT_EQ(
        prompt(tools_for(true), {}, load_agent_specs({"maya", "gone"}, *engine)).find("# Several agents"),
        std::string::npos);
}

TEST_F(Prompt, KeepReadingTools)
{
    std::vector<chat::ToolDef> list;
    for (auto name :
        {"builtin__files__write_file", "builtin__time__now", "builtin__browser", "builtin__files__search"})
        list.push_back({name, "", json::Object {}});
    // Edits the list in place and keeps the order of what remains. "builtin__browser" goes as
    // well, since a group's name with no tool after it is not a known reading tool.
    keep_reading_tools(list);
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].name, "builtin__time__now");
    EXPECT_EQ(list[1].name, "builtin__files__search");
}

TEST_F(Prompt, NewChatsAndLabels)
{
    // A title that was not given becomes "New chat", while an empty one, tried further down, is
    // kept as empty.
    auto made = QLM_MUST(new_chat(*engine, "maya", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(made.title, "New chat");
    EXPECT_EQ(made.model, (records::ModelRef {"anthropic", "claude-sonnet-4-5"}));
    // Written after the engine was created and still used by the next chat, so the defaults are
    // read when a chat is made, not once at the start.
    test_support::put(dir.path() / "defaults.json", R"({"all": ["fake/m"]})");
    EXPECT_EQ(QLM_MUST(new_chat(*engine, "maya", std::nullopt, "", std::nullopt)).model,
        (records::ModelRef {"fake", "m"}));
    EXPECT_EQ(QLM_MUST(new_chat(*engine, "maya", std::nullopt, "", std::nullopt)).title, "");

    agent.spec.allowed_models = {"fake/*"};
    // The agent's default lies outside its own allowed list. The chat is refused with the model's
    // name; it does not fall back to fake/m from the defaults file, which would be allowed.
    agent.spec.default_model = "down/m";
    // The changed spec must be saved, because new_chat is given just the id and knows nothing of
    // the fixture's copy.
    QLM_MUST(agents::save_spec(paths, "maya", agent.spec, "You plan kitchens."));
    EXPECT_EQ(new_chat(*engine, "maya", std::nullopt, std::nullopt, std::nullopt).error().message(),
        "agent 'Maya' is not allowed to use model down/m");
    EXPECT_FALSE(new_chat(*engine, "nobody", std::nullopt, std::nullopt, std::nullopt));

    // The label is the part after the last slash, and it works for a provider the config does not
    // have.
    EXPECT_EQ(model_label(engine, {"nowhere", "library/qwen2"}), "qwen2");
    EXPECT_EQ(model_label(engine, {"fake", "m"}), "m");
    // The message is cut to 60 characters before the blanks are trimmed: 2 spaces and 58 of the
    // x's are taken, and 58 remain.
    EXPECT_EQ(title_from_message("  " + std::string(98, 'x')), std::string(58, 'x'));
    EXPECT_EQ(title_from_message("   "), "");
    // Zero stands for "not known" and gives 200 * 1024 = 204800. Other values are raised to at
    // least 2000, and 9000 is already above that.
    EXPECT_EQ(result_limit(0), 204800U);
    EXPECT_EQ(result_limit(1500), 2000U);
    EXPECT_EQ(result_limit(9000), 9000U);
}

TEST(ChoiceNotes, OnlyTheUnusableChoicesInFront)
{
    // One usable choice between two unusable ones. Notes cover those tried before the first usable
    // one, so "x" gets a note and "gone/m", which is never needed, gets none.
    std::vector<CheckedChoice> checked {{"x", std::nullopt, "the choice could not be read"},
        {"fake/m", records::ModelRef {"fake", "m"}, ""},
        {"gone/m", std::nullopt, "its service is not set up on this device"}};
    auto notes = api::choice_note_list(checked);
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(json::to_string(notes[0]), R"({"choice":"x","why":"the choice could not be read"})");
    // Without "x" the list begins with the usable choice, so there is nothing to explain even
    // though "gone/m" still follows.
    EXPECT_TRUE(
        api::choice_note_list(std::vector<CheckedChoice>(checked.begin() + 1, checked.end())).empty());
}

TEST_F(Prompt, NewChatsTakeTheProjectDefaultBeforeTheAgents)
{
    agent.spec.default_model = "fake/m";
    // The returned entry replaces the fixture's own, so the project below is created for the agent
    // as saved.
    agent = QLM_MUST(agents::save_spec(paths, "maya", agent.spec, "You plan kitchens."));
    config::ProjectSpec bad;
    bad.name = "Kitchen";
    // This has no provider in front of a slash, so it cannot be read as a model. It still takes
    // precedence over the agent's default: the chat ends up with the general default and not with
    // fake/m.
    bad.default_model = "gpt-4o";
    auto project = QLM_MUST(projects::create_project(agent, "Kitchen", bad));
    auto made = QLM_MUST(new_chat(*engine, "maya", project.slug, "Call", std::nullopt));
    EXPECT_EQ(made.model, (records::ModelRef {"anthropic", "claude-sonnet-4-5"}));
    EXPECT_EQ(made.project, project.slug);
    // An empty project means none, so the agent's own default applies again.
    EXPECT_EQ(QLM_MUST(new_chat(*engine, "maya", "", "Call", std::nullopt)).model,
        (records::ModelRef {"fake", "m"}));
    // A model asked for outright comes before all defaults. It is taken as given, although the
    // config lists only "m" for this provider.
    EXPECT_EQ(
        QLM_MUST(new_chat(*engine, "maya", std::nullopt, "Call", records::ModelRef {"down", "x"})).model,
        (records::ModelRef {"down", "x"}));
}

} // namespace
} // namespace qlm::engine::test
