/*
 * Runs the team tools that hand a task to another agent and follow it up, and checks their
 * answers, the chats they make and the depth and parent values kept in the store. The fixture sets
 * up agents with a model each, and a test scripts the replies of those models before it starts
 * anything. It then either runs a whole turn, in which the scripted model calls the tool, or calls
 * the tool's handler directly. Registered tools outlive a single test, so they are saved before
 * the team tools are added and put back once nothing else holds the engine.
 */
#include "core/team/team.hpp"

#include "core/builtins/registry.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/services.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/engine/turn/turn_tool.hpp"
#include "core/store/store.hpp"
#include "core/tools/tools.hpp"
#include "tests/fakes/scripted_openai.hpp"
#include "tests/support/last_holder.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait_until.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace qlm::team {
namespace {

using fakes::openai_calls;
using fakes::openai_text;

// Ends the first message of a hand-off. A follow-up sent by continue goes without it.
constexpr char CLOSING[]
    = "\n\nReply with the finished result, not a plan. If you cannot finish, say exactly what "
      "is missing.";
// Both tools answer with this once the calling chat's depth is 3 or more.
constexpr char DEPTH_TEXT[] = "Hand-off depth limit (3) reached; do this part yourself.";

// Real turns against a model service that answers each agent from its own script: every agent
// has a model of its own. Boss directs Helper (and a folder that is gone); c0 to c3 direct each
// other in a chain.
class TeamTools : public testing::Test {
protected:
    void SetUp() override
    {
        // Written before the engine is created from the same paths. The model names match the
        // agents' slugs, which lets a test script an agent by its slug.
        test_support::put(dir.path() / "config.toml",
            "[node]\nid = \"me\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n[providers.fake]\nkind = "
            "\"openai_compat\"\nbase_url = \""
                + service.url()
                + "\"\nlocality = \"cloud\"\nmodels = [\"boss\", \"helper\", \"stranger\", \"c0\", \"c1\", "
                  "\"c2\", "
                  "\"c3\"]\n");
        engine = QLM_MUST(engine::create(paths));
        // No agent "ghost" is added: Boss may direct it, yet a hand-off to it has to fail.
        boss = add("boss", "Boss", "lead", {"helper", "ghost"});
        helper = add("helper", "Helper", "cook", {});
        add("stranger", "Stranger", "", {});
        // Gives c0 to c1, c1 to c2, c2 to c3 and c3 back to c1. Because c3 does direct c1, its
        // hand-off is refused for depth and not for lack of direction.
        for (int i = 0; i < 4; ++i)
            add("c" + std::to_string(i), "C" + std::to_string(i), "link",
                {"c" + std::to_string(i == 3 ? 1 : i + 1)});
        // Has no depth or parent stored, so it counts as depth 0. It is also the chat that call
        // uses by default.
        chat = QLM_MUST(engine::new_chat(*engine, "boss", std::nullopt, std::nullopt, std::nullopt));
        // Built first, the turn's table registers the turn's own tools, so they are among those put back.
        (void)engine::turn_services();
        // Taken before register_tools, so that putting the set back removes what this fixture
        // registers.
        m_saved = builtins::registered_tools();
        register_tools();
    }

    void TearDown() override
    {
        // A turn still running would read the tools put back.
        EXPECT_TRUE(test_support::wait_sole_holder(engine));
        builtins::restore_tools(m_saved);
        // A reply left over means that some model was asked fewer times than the test planned.
        EXPECT_EQ(service.unused(), 0U);
    }

    // The slug serves as the model's name too, so an agent added here needs its slug in the models
    // list of config.toml.
    agents::AgentEntry add(
        std::string const& slug, std::string name, std::string role, std::vector<std::string> directs)
    {
        config::AgentSpec spec;
        spec.name = std::move(name);
        spec.role = std::move(role);
        spec.directs = std::move(directs);
        spec.default_model = "fake/" + slug;
        return QLM_MUST(agents::save_spec(paths, slug, spec));
    }

    // The whole turn; its events.
    std::vector<records::TurnEvent> turn(std::string const& chat_id, std::string const& text)
    {
        auto events = QLM_MUST(engine::start_turn(engine, chat_id, text, {}));
        std::vector<records::TurnEvent> all;
        // Reads until no event is left, so callers look at the store after the turn's events have
        // ended.
        while (auto event = events.recv())
            all.push_back(std::move(*event));
        return all;
    }

    // Holds the results of this turn's own calls. Those made inside a handed-off turn are not
    // among them: the chain test gets one result although c1 to c3 made calls as well.
    static std::vector<records::ToolResultEvent> results(std::vector<records::TurnEvent> const& events)
    {
        std::vector<records::ToolResultEvent> out;
        for (auto const& event : events)
            if (auto const* result = std::get_if<records::ToolResultEvent>(&event))
                out.push_back(*result);
        return out;
    }

    // A call by its name as the turn runs it: the registered tool's own handler, or none.
    tools::ToolOutcome call(std::string_view name, json::Value input, std::string const& from = {})
    {
        auto const descriptor = builtins::find_tool(name);
        auto const* turn = descriptor ? engine::turn_tool(*descriptor) : nullptr;
        // A name with no descriptor or no handler gets the unknown-tool answer from here, before
        // any scope is built.
        if (!turn || !turn->run)
            return tools::unknown_tool(name);
        // The receiver is not read, but it stays alive until the handler has returned.
        auto [sender, receiver] = make_channel<records::TurnEvent>(1);
        // The caller is Boss whichever chat is given, so from changes the depth and parent that
        // apply but not who may be directed.
        engine::TurnScope const scope {
            engine, from.empty() ? chat.id : from, boss, false, false, nullptr, 0, {}, std::move(sender)};
        return turn->run(scope, {"call-1", std::string(name), std::move(input)}).outcome;
    }

    std::vector<records::StoreSession> chats_of(std::string const& agent) const
    {
        return QLM_MUST(store::list_sessions(engine->store, agent));
    }
    std::vector<records::StoreMessage> messages(std::string const& chat_id) const
    {
        return QLM_MUST(store::list_messages(engine->store, chat_id));
    }
    std::optional<std::string> kv(std::string const& key) const
    {
        return QLM_MUST(store::kv_get(engine->store, key));
    }
    // Lets a test plant depths and parents that no hand-off has written.
    void set_kv(std::string const& key, std::string const& value)
    {
        QLM_MUST(store::kv_set(engine->store, key, value));
    }

    // The hand-off chat's id from a delegate answer.
    static std::string chat_in(std::string const& answer)
    {
        // From "Helper answered (chat abc):" this takes "abc". Without a match the test is marked
        // failed and the result is empty; found then has no groups, hence the size check before
        // group 1 is read.
        std::smatch found;
        EXPECT_TRUE(std::regex_search(answer, found, std::regex(R"(\(chat ([^)]+)\):)"))) << answer;
        return found.size() > 1 ? found[1].str() : "";
    }

    // Members are destroyed in reverse order, so the engine goes before the directory it works in
    // and the service its turns call.
    fakes::ScriptedOpenAi service;
    test_support::TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    test_support::LastHolder<engine::Engine> engine;
    agents::AgentEntry boss;
    agents::AgentEntry helper;
    records::StoreSession chat;

private:
    std::vector<builtins::SharedDescriptor> m_saved;
};

TEST_F(TeamTools, DelegateMakesTheHandOffChatAndContinueFollowsItUp)
{
    // Padded with blanks in the call below, while the stored message and the title must start at
    // the first word.
    std::string const task = "Price the oak w\u00f6rktop for the kitchen on the north wall please";
    // Two replies, because the model is asked twice: first with the user's text, then with the
    // result of its call.
    service.script("boss",
        {openai_calls({{"t1", "builtin__team__delegate",
             json::Object {{"agent", "helper"}, {"task", "  " + task + "  "}, {"context", " Budget 2k "}}}}),
            openai_text("Done")});
    service.script("helper", {openai_text(" 420 euros ")});
    auto delegated = results(turn(chat.id, "Plan it"));
    ASSERT_EQ(delegated.size(), 1U);
    EXPECT_FALSE(delegated[0].is_error);
    auto const handed = chat_in(delegated[0].output);
    EXPECT_EQ(delegated[0].output, "Helper answered (chat " + handed + "):\n\n420 euros");

    auto helper_chats = chats_of("helper");
    ASSERT_EQ(helper_chats.size(), 1U);
    EXPECT_EQ(helper_chats[0].id, handed);
    EXPECT_EQ(helper_chats[0].title, "[from Boss] Price the oak w\u00f6rktop for the kitchen on the north");
    EXPECT_EQ(helper_chats[0].project, std::nullopt);
    EXPECT_EQ(helper_chats[0].model, (records::ModelRef {"fake", "helper"}));
    std::string const task_message
        = "Task from Boss (lead), who directs you:\n\n" + task + "\n\nBackground:\nBudget 2k" + CLOSING;
    auto stored = messages(handed);
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_EQ(stored[0].role, records::Role::user);
    EXPECT_EQ(stored[0].content, task_message);
    // Stored as the model sent it; the blanks are trimmed just for the answer that Boss gets.
    EXPECT_EQ(stored[1].content, " 420 euros ");
    // One more than the calling chat's depth, which is 0 when nothing is stored.
    EXPECT_EQ(kv("delegate.depth." + handed), "1");
    // Ties the hand-off to the chat that made it. Continue refuses a chat whose parent is another
    // one.
    EXPECT_EQ(kv("delegate.parent." + handed), chat.id);
    // The boss's model got the answer as the call's result.
    auto boss_requests = service.requests("boss");
    ASSERT_EQ(boss_requests.size(), 2U);
    EXPECT_NE(json::to_string(boss_requests[1]).find("Helper answered (chat " + handed), std::string::npos);

    service.script("boss",
        {openai_calls({{"t2", "builtin__team__continue",
             json::Object {{"chat_id", " " + handed + " "}, {"message", "  And the sink? "}}}}),
            openai_text("ok")});
    service.script("helper", {openai_text("Sink 90")});
    auto followed = results(turn(chat.id, "And the sink?"));
    ASSERT_EQ(followed.size(), 1U);
    EXPECT_FALSE(followed[0].is_error);
    EXPECT_EQ(followed[0].output, "Reply (chat " + handed + "):\n\nSink 90");
    stored = messages(handed);
    // The follow-up adds its message and the reply to the same chat, two and two, and makes no
    // second chat.
    ASSERT_EQ(stored.size(), 4U);
    // Trimmed, with neither the task heading nor the closing text around it.
    EXPECT_EQ(stored[2].content, "And the sink?");
    EXPECT_EQ(stored[3].content, "Sink 90");
    EXPECT_EQ(chats_of("helper").size(), 1U);
}

TEST_F(TeamTools, AChainStopsAtDepthThree)
{
    auto delegate = [](std::string id, std::string agent) {
        return fakes::OpenAiCall {std::move(id), "builtin__team__delegate",
            json::Object {{"agent", std::move(agent)}, {"task", "step"}}};
    };
    // An ordinary chat at depth 0, so c1 works at depth 1, c2 at 2 and c3 at 3, where both tools
    // refuse.
    auto start = QLM_MUST(engine::new_chat(*engine, "c0", std::nullopt, std::nullopt, std::nullopt));
    service.script("c0", {openai_calls({delegate("d0", "c1")}), openai_text("c0 done")});
    service.script("c1", {openai_calls({delegate("d1", "c2")}), openai_text("c1 done")});
    service.script("c2", {openai_calls({delegate("d2", "c3")}), openai_text("c2 done")});
    // Both calls are refused, but c3 still gets their results and answers, which lets c2, c1 and
    // c0 finish in turn. The chat id sent to continue is no hand-off of c3, yet the depth text is
    // expected: depth is checked first.
    service.script("c3",
        {openai_calls({delegate("d3", "c1"),
             {"k3", "builtin__team__continue", json::Object {{"chat_id", start.id}, {"message", "m"}}}}),
            openai_text("c3 done")});
    auto top = results(turn(start.id, "Go"));
    ASSERT_EQ(top.size(), 1U);
    EXPECT_EQ(top[0].output, "C1 answered (chat " + chats_of("c1").at(0).id + "):\n\nc1 done");

    auto deepest = chats_of("c3");
    ASSERT_EQ(deepest.size(), 1U);
    EXPECT_EQ(kv("delegate.depth." + chats_of("c2").at(0).id), "2");
    EXPECT_EQ(kv("delegate.depth." + deepest[0].id), "3");
    std::vector<std::string> refusals;
    // Read from the stored chat, since the events of c3's turn do not reach the turn started
    // above.
    for (auto const& message : messages(deepest[0].id))
        if (message.role == records::Role::tool) {
            auto event = QLM_MUST(records::tool_event_from_value(*message.data));
            EXPECT_TRUE(event.is_error);
            refusals.push_back(event.output);
        }
    EXPECT_EQ(refusals, (std::vector<std::string> {DEPTH_TEXT, DEPTH_TEXT}));
    // The refused hand-off made no chat.
    EXPECT_EQ(chats_of("c1").size(), 1U);
}

TEST_F(TeamTools, TheDepthOfTheCallingChat)
{
    struct Case {
        char const* stored;
        char const* next;
    };
    // A value that is not a whole number as written counts as 0.
    Case const cases[]
        = {{"-5", "-4"}, {"+2", "3"}, {"abc", "1"}, {" 2", "1"}, {"99999999999999999999", "1"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored);
        // A new chat for each case, so no depth is left over from the one before.
        auto from = QLM_MUST(engine::new_chat(*engine, "boss", std::nullopt, std::nullopt, std::nullopt));
        set_kv("delegate.depth." + from.id, c.stored);
        service.script("helper", {openai_text("ok")});
        auto outcome = call("builtin__team__delegate",
            json::Object {{"agent", "helper"}, {"task", "t"}, {"context", " \n "}}, from.id);
        EXPECT_FALSE(outcome.is_error) << outcome.text;
        auto handed = chat_in(outcome.text);
        EXPECT_EQ(kv("delegate.depth." + handed), c.next);
        // A context of blanks adds no background.
        EXPECT_EQ(messages(handed).at(0).content,
            std::string("Task from Boss (lead), who directs you:\n\nt") + CLOSING);
    }
    // 3 is the first depth refused, and 7 shows that larger ones are refused too.
    for (auto const* stored : {"3", "7"}) {
        auto from = QLM_MUST(engine::new_chat(*engine, "boss", std::nullopt, std::nullopt, std::nullopt));
        set_kv("delegate.depth." + from.id, stored);
        for (auto name : {"builtin__team__delegate", "builtin__team__continue"}) {
            SCOPED_TRACE(name);
            // For continue this input lacks chat_id and message, but the depth text comes back all
            // the same. No reply is scripted for helper, as a refusal must come before any model
            // is asked.
            auto outcome = call(name, json::Object {{"agent", "helper"}, {"task", "t"}}, from.id);
            EXPECT_TRUE(outcome.is_error);
            EXPECT_EQ(outcome.text, DEPTH_TEXT);
        }
    }
}

TEST_F(TeamTools, Refusals)
{
    // The three planted chats miss different conditions of continue: this one has no parent
    // stored, the next has another chat as its parent, and the last has the right parent but an
    // agent that Boss does not direct.
    auto plain
        = QLM_MUST(store::create_session(engine->store, "helper", std::nullopt, "Plain", {"fake", "helper"}));
    auto elsewhere = QLM_MUST(
        store::create_session(engine->store, "helper", std::nullopt, "Elsewhere", {"fake", "helper"}));
    set_kv("delegate.parent." + elsewhere.id, "another-chat");
    auto undirected = QLM_MUST(
        store::create_session(engine->store, "stranger", std::nullopt, "Undirected", {"fake", "stranger"}));
    set_kv("delegate.parent." + undirected.id, chat.id);
    struct Case {
        char const* name;
        char const* tool;
        json::Value input;
        std::string expected;
    };
    // One text for all three, so the answer does not tell the model which condition failed.
    std::string const not_mine = "that chat is not one of your hand-offs";
    // Blanks around a value are dropped before it is judged, so a value of blanks counts as
    // missing. Letter case is kept: " Helper " becomes "Helper", which is not the slug "helper".
    Case const cases[] = {
        {"delegate, not an object", "builtin__team__delegate", json::Array {1}, "agent is required"},
        {"continue, not an object", "builtin__team__continue", json::Value("x"), "chat_id is required"},
        {"agent as a number", "builtin__team__delegate", json::Object {{"agent", 5}, {"task", "t"}},
            "agent is required"},
        {"agent of blanks", "builtin__team__delegate", json::Object {{"agent", " \t "}, {"task", "t"}},
            "agent is required"},
        {"no task", "builtin__team__delegate", json::Object {{"agent", "helper"}}, "task is required"},
        {"task of blanks", "builtin__team__delegate", json::Object {{"agent", "helper"}, {"task", "  "}},
            "task is required"},
        {"not directed", "builtin__team__delegate", json::Object {{"agent", "stranger"}, {"task", "t"}},
            "you do not direct 'stranger'"},
        {"another letter case", "builtin__team__delegate",
            json::Object {{"agent", " Helper "}, {"task", "t"}}, "you do not direct 'Helper'"},
        {"a directed folder that is gone", "builtin__team__delegate",
            json::Object {{"agent", "ghost"}, {"task", "t"}}, "no such agent: ghost"},
        {"no chat id", "builtin__team__continue", json::Object {{"message", "m"}}, "chat_id is required"},
        {"no message", "builtin__team__continue", json::Object {{"chat_id", plain.id}},
            "message is required"},
        {"no such chat", "builtin__team__continue", json::Object {{"chat_id", "nope"}, {"message", "m"}},
            "no such chat"},
        {"an ordinary chat of a directed agent", "builtin__team__continue",
            json::Object {{"chat_id", plain.id}, {"message", "m"}}, not_mine},
        {"another chat's hand-off", "builtin__team__continue",
            json::Object {{"chat_id", elsewhere.id}, {"message", "m"}}, not_mine},
        {"a hand-off to an agent no longer directed", "builtin__team__continue",
            json::Object {{"chat_id", undirected.id}, {"message", "m"}}, not_mine},
        {"another team word", "builtin__team__other", json::Object {}, "unknown tool: builtin__team__other"},
        {"no team word", "builtin__team__", json::Object {}, "unknown tool: builtin__team__"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = call(c.tool, c.input);
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, c.expected);
    }
    // Just the two chats planted above: a refused call must not leave a new one behind.
    EXPECT_EQ(chats_of("helper").size(), 2U);
}

TEST_F(TeamTools, AFailedHandOffTurnFailsTheCallAndLeavesItsChat)
{
    // The reply breaks off after some text. The call has to report the error and not pass "Partial
    // " on as the answer.
    service.script("helper", {fakes::openai_error("Partial ", "model overloaded")});
    auto outcome = call("builtin__team__delegate", json::Object {{"agent", "helper"}, {"task", "Weigh it"}});
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, "model overloaded");
    // The chat stays in the store with its task message although the turn in it failed. Its title
    // shows the whole task, which is shorter than the cut.
    auto left = chats_of("helper");
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0].title, "[from Boss] Weigh it");
    EXPECT_EQ(messages(left[0].id).at(0).content,
        std::string("Task from Boss (lead), who directs you:\n\nWeigh it") + CLOSING);
}

} // namespace
} // namespace qlm::team
