#include "tests/unit/turn/fixture.hpp"

#include "core/attachments/attachments.hpp"
#include "core/builtins/builtins.hpp"
#include "core/builtins/registry.hpp"
#include "core/engine/turn/services.hpp"
#include "core/engine/turn/turn_tool.hpp"
#include "core/live/live.hpp"
#include "tests/support/chat_request.hpp"
#include "tests/support/settled.hpp"
#include "tests/support/wait_until.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <map>

namespace qlm::engine::test {
namespace {

using records::Role;
using test_support::messages_of;

// The sequence number of the change log's newest row, 0 for an empty log.
template <typename Store> std::int64_t last_logged_in(Store const& store)
{
    auto const rows = QLM_MUST(store::sync_log_since(store, 0, 100'000));
    return rows.empty() ? 0 : rows.back()["seq"].as_i64().value_or(0);
}

// The files opened in the watched folders since the watch began, by name; a folder itself
// opened (listed) counts under "".
class OpenedFiles {
public:
    explicit OpenedFiles(std::vector<std::filesystem::path> const& folders)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        for (auto const& folder : folders)
            m_folders[::inotify_add_watch(m_fd, folder.c_str(), IN_OPEN)] = folder.filename().string();
    }
    OpenedFiles(OpenedFiles const&) = delete;
    OpenedFiles& operator=(OpenedFiles const&) = delete;
    ~OpenedFiles() { ::close(m_fd); }

    // Opens so far of `name` in the folder named `folder` ("" for the folder itself).
    int count(std::string const& folder, std::string const& name)
    {
        alignas(inotify_event) std::array<char, 65536> buffer {};
        for (ssize_t n; (n = ::read(m_fd, buffer.data(), buffer.size())) > 0;)
            for (ssize_t at = 0; at < n;) {
                auto const* event = reinterpret_cast<inotify_event const*>(buffer.data() + at);
                ++m_opened[{m_folders[event->wd], event->len ? std::string(event->name) : std::string()}];
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        return m_opened[{folder, name}];
    }

private:
    int m_fd;
    std::map<int, std::string> m_folders;
    std::map<std::pair<std::string, std::string>, int> m_opened;
};

std::string joined_text(std::vector<records::TurnEvent> const& events)
{
    std::string text;
    for (auto const& event : events)
        if (auto const* piece = std::get_if<records::TextEvent>(&event))
            text += piece->text;
    return text;
}

TEST_F(TurnFixture, ReplyStreamsAndEveryMessageIsStored)
{
    server.on("POST", "/v1/chat/completions").stream(200, {text_reply({"Hello ", "there."})});
    auto turn = QLM_MUST(start_turn(engine, chat.id, "  Plan my kitchen  ", {}));
    // The person's message is stored before anything of the reply is handed on.
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages()[0].role, Role::user);
    auto events = drain(std::move(turn));
    EXPECT_EQ(types(events), (std::vector<std::string> {"text", "text", "done"}));
    EXPECT_EQ(joined_text(events), "Hello there.");
    auto const& done = std::get<records::DoneEvent>(events.back());
    EXPECT_FALSE(done.input_tokens || done.output_tokens);

    auto stored = messages();
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_EQ(stored[0].role, Role::user);
    EXPECT_EQ(stored[0].content, "  Plan my kitchen  ");
    EXPECT_FALSE(stored[0].data);
    EXPECT_EQ(stored[1].role, Role::assistant);
    EXPECT_EQ(stored[1].content, "Hello there.");
    EXPECT_EQ(stored[1].model, "fake/m");
    EXPECT_FALSE(stored[1].data);
    EXPECT_EQ(QLM_MUST(store::get_session(engine->store, chat.id))->title, "Plan my kitchen");
    EXPECT_FALSE(live::get(chat.id));

    auto body = request(0);
    EXPECT_EQ(body["model"], json::Value("m"));
    EXPECT_EQ(body["max_tokens"], json::Value(8192));
    auto system = std::string(*messages_of(body)[0]["content"].as_string());
    EXPECT_TRUE(system.starts_with("You plan kitchens.")) << system;
    EXPECT_NE(
        system.find("# Your tools\nYou have working tools and should call them whenever a request needs "
                    "them: you can read and write files in the folders you were given. Act only"),
        std::string::npos)
        << system;

    // A second turn keeps the title, and the model sees the first turn.
    chat.title = "Plan my kitchen";
    drain(QLM_MUST(start_turn(engine, chat.id, "More", {})));
    auto second = request(1);
    EXPECT_EQ(messages_of(second).size(), 4U);
    EXPECT_EQ(QLM_MUST(store::get_session(engine->store, chat.id))->title, "Plan my kitchen");
}

// A held turn's task waits for its caller: the first piece is there at once, in the live text too,
// and nothing more of the reply comes, nor is stored, before the task is let go. One dropped unused
// runs to its end too.
TEST_F(TurnFixture, AHeldTurnRunsOnceLetGoOrDropped)
{
    server.on("POST", "/v1/chat/completions")
        .stream(200, {text_reply({"Hello ", "there."})})
        .stream(200, {text_reply({"Again."})});
    constexpr auto NOW = std::chrono::steady_clock::duration::zero();
    auto held = QLM_MUST(start_held_turn(engine, chat.id, "Plan", {}));
    auto first = held.events.recv_for(NOW);
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<records::TextEvent>(*first));
    EXPECT_EQ(std::get<records::TextEvent>(*first).text, "Hello ");
    EXPECT_FALSE(held.events.recv_for(NOW));
    // On disk before the first piece went out, the person's message is stored while it goes.
    ASSERT_TRUE(test_support::wait_until([&] { return messages().size() == 1; }));
    // A page that has the first piece finds it in the live text already.
    EXPECT_EQ(live::get(chat.id), std::optional<std::string>("Hello "));
    held.hand_over.let_go();
    auto rest = drain(std::move(held.events));
    EXPECT_EQ(types(rest), (std::vector<std::string> {"text", "done"}));
    ASSERT_EQ(messages().size(), 2U);
    EXPECT_EQ(messages()[1].content, "Hello there.");

    auto events = [&] { return std::move(QLM_MUST(start_held_turn(engine, chat.id, "More", {})).events); }();
    EXPECT_EQ(joined_text(drain(std::move(events))), "Again.");
    auto stored = messages();
    ASSERT_EQ(stored.size(), 4U);
    EXPECT_EQ(stored[3].content, "Again.");
}

TEST_F(TurnFixture, ASecondSendReadsFromTheStoreOnlyWhatIsNew)
{
    server.on("POST", "/v1/chat/completions").stream(200, {text_reply({"Fine."})});
    auto long_chat
        = QLM_MUST(store::create_session(engine->store, "maya", std::nullopt, "Long", {"fake", "m"}));
    constexpr std::size_t EARLIER = 100;
    for (std::size_t i = 0; i < EARLIER; ++i)
        QLM_MUST(store::append_text(
            engine->store, long_chat.id, i % 2 ? Role::assistant : Role::user, "earlier", std::nullopt));
    auto work_of_send = [&](std::string const& id) {
        auto before = store::work_done(engine->store);
        drain(QLM_MUST(start_turn(engine, id, "Next", {})));
        auto after = store::work_done(engine->store);
        return store::Work {.statements = after.statements - before.statements,
            .rows = after.rows - before.rows,
            .steps = after.steps - before.steps};
    };
    // The first send of each chat reads it; the second of the short chat costs what the second of
    // the long one does.
    work_of_send(chat.id);
    work_of_send(long_chat.id);
    auto short_work = work_of_send(chat.id);
    auto long_work = work_of_send(long_chat.id);
    EXPECT_EQ(long_work.rows, short_work.rows);
    EXPECT_EQ(long_work.statements, short_work.statements);
    // Nor does any statement pass over the chat's rows without answering them (a count, a sum).
    EXPECT_EQ(long_work.steps, short_work.steps);

    // The model still sees the whole chat: the prompt, the earlier messages, the first turn and the
    // new message.
    EXPECT_EQ(messages_of(request(3)).size(), 1 + EARLIER + 2 + 1);
}

TEST_F(TurnFixture, ASendReadsTheAgentAndItsSkillsOnce)
{
    server.on("POST", "/v1/chat/completions").stream(200, {text_reply({"Fine."})});
    auto const skills = dir.path() / "skills";
    test_support::put(
        skills / "tiles" / "SKILL.md", "---\nname: tiles\ndescription: Laying tiles\n---\n\nSpacers.\n");
    auto spec = agent.spec;
    spec.tools.push_back("skill:tiles");
    QLM_MUST(agents::save_spec(paths, "maya", spec, std::nullopt));
    config::AgentSpec scout;
    scout.name = "Scout";
    QLM_MUST(agents::save_spec(paths, "scout", scout, "You research."));
    QLM_MUST(set_chat_participants(*engine, chat.id, {"scout"}));
    auto const folder = paths.account_dir / "agents" / "maya";
    auto const participants = QLM_MUST(participants_path(*engine, chat.id));
    // The first send reads what is then kept, once the files are old enough to be trusted.
    for (auto const& file : {folder, folder / "agent.toml", folder / "prompt.md", participants})
        test_support::wait_until_settled(file);
    drain(QLM_MUST(start_turn(engine, chat.id, "First", {})));

    OpenedFiles opened({skills, skills / "tiles", folder, participants.parent_path()});
    auto const loads = agents::load_counts();
    auto const logged = last_logged_in(engine->store);
    auto const built = builtins::definitions_built();
    auto const skill_reads = skills::folder_reads();
    drain(QLM_MUST(start_turn(engine, chat.id, "Second", {})));
    // The shared skills are read, and the agent's own skills folder, missing, is not looked for.
    EXPECT_EQ(skills::folder_reads() - skill_reads, 1U);
    auto const loads_after = agents::load_counts();
    // The built-in tools offered were built once, for the first send.
    EXPECT_EQ(builtins::definitions_built() - built, 0U);

    // One listing of the skills serves the tool list and the prompt alike.
    EXPECT_EQ(opened.count("skills", ""), 1);
    EXPECT_EQ(opened.count("tiles", "SKILL.md"), 1);
    // Each of the chat's two agents is looked at once, and nothing of the answering one nor the
    // chat's list of agents is read again while it stays as it was.
    EXPECT_EQ(loads_after.looked_at - loads.looked_at, 2U);
    for (auto const& name : {"agent.toml", "prompt.md", "memory.md"})
        EXPECT_EQ(opened.count("maya", name), 0) << name;
    EXPECT_EQ(opened.count(participants.parent_path().filename().string(), "participants.json"), 0);
    // The chat's row, then its marks with the kept history's check, then the person's message held
    // and stored, and the answer: a send that reads more than this reads again what it had.
    // The person's message and the answer are each written once, and nothing else is: a send that
    // writes again what it had, or writes the chat's row, shows here.
    auto const stored = messages();
    ASSERT_EQ(stored.size(), 4U);
    std::vector<std::string> written;
    for (auto const& row : QLM_MUST(store::sync_log_since(engine->store, logged, 1000)))
        written.push_back(fmt::format("{} {}", row["entity"].as_string().value_or(""),
            row["entity_id"].as_string().value_or("")));
    EXPECT_EQ(written,
        (std::vector<std::string> {"message " + stored[2].id, "message " + stored[3].id}));

    // The model was still offered the skill, and told of the other agent.
    auto second = request(1);
    auto system = std::string(*messages_of(second)[0]["content"].as_string());
    EXPECT_NE(system.find("tiles"), std::string::npos) << system;
    EXPECT_NE(system.find("talking with Maya, Scout in one chat"), std::string::npos) << system;
    EXPECT_NE(json::to_string(second["tools"]).find("skill"), std::string::npos);

    // A changed prompt and a changed list of the chat's agents are seen by the very next send.
    QLM_MUST(agents::save_spec(paths, "maya", spec, "You plan bathrooms."));
    config::AgentSpec ada;
    ada.name = "Ada";
    QLM_MUST(agents::save_spec(paths, "ada", ada, "You measure."));
    QLM_MUST(set_chat_participants(*engine, chat.id, {"scout", "ada"}));
    drain(QLM_MUST(start_turn(engine, chat.id, "Third", {})));
    system = std::string(*messages_of(request(2))[0]["content"].as_string());
    EXPECT_TRUE(system.starts_with("You plan bathrooms.")) << system;
    EXPECT_NE(system.find("talking with Maya, Scout, Ada in one chat"), std::string::npos) << system;
}

// A send the model refuses leaves the chat as it was: no message, no change for other computers,
// no title.
TEST_F(TurnFixture, ATurnThatFailsStoresNothing)
{
    server.on("POST", "/v1/chat/completions")
        .reply(401, R"({"error":{"message":"bad key"}})", {{"content-type", "application/json"}});
    auto const logged = last_logged_in(engine->store);
    auto turn = start_turn(engine, chat.id, "Hi", {});
    ASSERT_FALSE(turn);
    EXPECT_NE(turn.error().full_text().find("bad key"), std::string::npos) << turn.error().full_text();
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(QLM_MUST(store::sync_log_since(engine->store, logged, 1000)).empty());
    EXPECT_EQ(QLM_MUST(store::get_session(engine->store, chat.id))->title, "New chat");
}

TEST_F(TurnFixture, FileToolsRunAndTheirResultsAreStored)
{
    test_support::put(shared() / "notes.txt", "oak cabinets");
    json::Value read_input = json::Object {{"path", (shared() / "notes.txt").string()}};
    server.on("POST", "/v1/chat/completions")
        .stream(200, {tool_reply("Let me look.", "call-1", "builtin__files__read_file", read_input)})
        .stream(200, {text_reply({"You chose oak."})});
    auto events = drain(QLM_MUST(start_turn(engine, chat.id, "What did I pick?", {})));
    EXPECT_EQ(types(events), (std::vector<std::string> {"text", "tool_call", "tool_result", "text", "done"}));
    auto const& result = std::get<records::ToolResultEvent>(events[2]);
    EXPECT_FALSE(result.is_error) << result.output;
    EXPECT_NE(result.output.find("oak cabinets"), std::string::npos) << result.output;

    auto stored = messages();
    ASSERT_EQ(stored.size(), 4U);
    EXPECT_EQ(stored[1].content, "Let me look.");
    EXPECT_EQ(stored[2].role, Role::tool);
    EXPECT_EQ(stored[2].kind, "tool");
    EXPECT_TRUE(stored[2].content.starts_with("builtin__files__read_file: "));
    auto event = QLM_MUST(records::tool_event_from_value(*stored[2].data));
    EXPECT_EQ(event.id, "call-1");
    EXPECT_EQ(event.output, result.output);
    EXPECT_EQ(stored[3].content, "You chose oak.");

    // The follow-up request carries the call and its result.
    auto follow = request(1);
    auto const& sent = messages_of(follow);
    ASSERT_GE(sent.size(), 4U);
    EXPECT_EQ(sent[sent.size() - 2]["role"], json::Value("assistant"));
    EXPECT_EQ(sent[sent.size() - 1]["role"], json::Value("tool"));
    EXPECT_EQ(sent[sent.size() - 1]["tool_call_id"], json::Value("call-1"));
}

TEST_F(TurnFixture, FilesElsewhereWaitsForTheAnswerAndIsRemembered)
{
    QLM_MUST(store::kv_set(engine->store, "via.from." + chat.id, "laptop"));
    json::Value write = json::Object {{"content", "tiles"}, {"path", (shared() / "a.txt").string()}};
    server.on("POST", "/v1/chat/completions")
        .stream(200, {tool_reply("", "w1", "builtin__files__write_file", write)})
        .stream(200, {text_reply({"Written."})})
        .stream(200, {tool_reply("", "w2", "builtin__files__write_file", write)})
        .stream(200, {text_reply({"Again."})});
    auto events = drain(QLM_MUST(start_turn(engine, chat.id, "Write it", {})));
    EXPECT_EQ(
        types(events), (std::vector<std::string> {"tool_call", "approval", "tool_result", "text", "done"}));
    auto const& approval = std::get<records::ApprovalEvent>(events[1]);
    EXPECT_EQ(approval.tool_id, "w1");
    EXPECT_EQ(approval.name, "files_elsewhere");
    EXPECT_EQ(approval.input,
        json::Value(json::Object {{"computer", "Desk"}, {"path", (shared() / "a.txt").string()},
            {"tool", "builtin__files__write_file"}}));
    EXPECT_FALSE(std::get<records::ToolResultEvent>(events[2]).is_error);
    EXPECT_TRUE(files_ok(*engine, chat.id, "laptop"));
    EXPECT_EQ(QLM_MUST(fs::read_file(shared() / "a.txt")), "tiles");
    {
        std::lock_guard lock(engine->approvals.mutex);
        EXPECT_TRUE(engine->approvals.pending.empty());
    }

    auto again = drain(QLM_MUST(start_turn(engine, chat.id, "Once more", {})));
    EXPECT_EQ(types(again), (std::vector<std::string> {"tool_call", "tool_result", "text", "done"}));
}

TEST_F(TurnFixture, RefusedApprovalIsTheOutcome)
{
    QLM_MUST(store::kv_set(engine->store, "shared_mirror_of." + chat.id, "x"));
    json::Value write = json::Object {{"content", "tiles"}, {"path", (shared() / "b.txt").string()}};
    server.on("POST", "/v1/chat/completions")
        .stream(200, {tool_reply("", "w1", "builtin__files__write_file", write)})
        .stream(200, {text_reply({"Fine."})});
    auto events = drain(QLM_MUST(start_turn(engine, chat.id, "Write it", {})), false);
    ASSERT_EQ(
        types(events), (std::vector<std::string> {"tool_call", "approval", "tool_result", "text", "done"}));
    EXPECT_EQ(std::get<records::ApprovalEvent>(events[1]).name, "builtin__files__write_file");
    auto const& result = std::get<records::ToolResultEvent>(events[2]);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output,
        "The person did not allow this action (refused, or no answer within three minutes). "
        "Ask them what to do instead.");
    EXPECT_FALSE(std::filesystem::exists(shared() / "b.txt"));
}

TEST_F(TurnFixture, RoundLimitStopsAfterThirtyToolRounds)
{
    json::Value list = json::Object {{"path", shared().string()}};
    server.on("POST", "/v1/chat/completions")
        .stream(200, {tool_reply("r", "c", "builtin__files__list_dir", list)});
    auto events = drain(QLM_MUST(start_turn(engine, chat.id, "Loop", {})));
    EXPECT_EQ(server.requests().size(), 31U);
    auto calls = std::ranges::count_if(
        events, [](auto const& e) { return std::holds_alternative<records::ToolCallEvent>(e); });
    EXPECT_EQ(calls, 30);
    ASSERT_GE(events.size(), 2U);
    EXPECT_EQ(
        std::get<records::ErrorEvent>(events[events.size() - 2]).message, "stopped after 30 tool rounds");
    EXPECT_TRUE(std::holds_alternative<records::DoneEvent>(events.back()));
    auto stored = messages();
    // The person's message, 31 replies and 30 tool messages.
    EXPECT_EQ(stored.size(), 62U);
}

TEST_F(TurnFixture, UnreachableModelFallsBackWithTheLine)
{
    test_support::put(dir.path() / "defaults.json", R"({"all": ["down/m", "fake/m"]})");
    QLM_MUST(store::set_session_model(engine->store, chat.id, {"down", "m"}));
    server.on("POST", "/v1/chat/completions").stream(200, {text_reply({"Here."})});
    auto events = drain(QLM_MUST(start_turn(engine, chat.id, "Hi", {})));
    ASSERT_GE(events.size(), 2U);
    EXPECT_EQ(
        std::get<records::TextEvent>(events[0]).text, "(Answered by m because m could not be reached.)\n\n");
    auto stored = messages();
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_EQ(stored[1].content, "(Answered by m because m could not be reached.)\n\nHere.");
    EXPECT_EQ(stored[1].model, "fake/m");
    // The chat keeps its own model for the next turn.
    EXPECT_EQ(QLM_MUST(store::get_session(engine->store, chat.id))->model, (records::ModelRef {"down", "m"}));
}

TEST_F(TurnFixture, FailuresBeforeTheReplyStoreNothing)
{
    EXPECT_EQ(start_turn(engine, "nope", "Hi", {}).error().message(), "no such session");
    EXPECT_EQ(start_turn(engine, chat.id, "Hi", {}, "scout").error().message(),
        "scout is not in this chat. Invite the agent first.");

    // Unreachable without a default choice that answers: the first error.
    QLM_MUST(store::set_session_model(engine->store, chat.id, {"down", "m"}));
    EXPECT_TRUE(is_unreachable_error(start_turn(engine, chat.id, "Hi", {}).error()));
    // A refusal of the service is no reason to fall back.
    test_support::put(dir.path() / "defaults.json", R"({"all": ["fake/m"]})");
    QLM_MUST(store::set_session_model(engine->store, chat.id, {"fake", "m"}));
    auto const before = QLM_MUST(store::get_session(engine->store, chat.id));
    ASSERT_TRUE(before);
    auto const updated_at = before->updated_at;
    server.on("POST", "/v1/chat/completions").reply(401, R"({"error":{"message":"bad credentials"}})");
    EXPECT_FALSE(start_turn(engine, chat.id, "Hi", {}).has_value());
    EXPECT_EQ(server.requests().size(), 1U);
    // Nothing of the message is left: no row, no change to hand to other computers, the chat's time.
    EXPECT_TRUE(messages().empty());
    for (auto const& change : QLM_MUST(store::sync_log_since(engine->store, 0, 1000)))
        EXPECT_NE(change["entity"], json::Value("message")) << json::to_string(change);
    EXPECT_EQ(QLM_MUST(store::get_session(engine->store, chat.id))->updated_at, updated_at);
    EXPECT_TRUE(QLM_MUST(store::live_history(engine->store, chat.id))->messages.empty());
    QLM_MUST(store::set_session_model(engine->store, chat.id, {"nowhere", "m"}));
    EXPECT_EQ(start_turn(engine, chat.id, "Hi", {}).error().message(), "provider 'nowhere' is not enabled");
    EXPECT_TRUE(messages().empty());
}

// The person's message goes to be stored before the compaction check can be made: a turn that
// compacts takes it back and stores it after the summary, once, and one that does not keeps it.
TEST_F(TurnFixture, ATurnThatCompactsStoresTheMessageAfterTheSummary)
{
    server.on("POST", "/v1/chat/completions")
        .stream(200, {text_reply({"Fine."})})
        .stream(200, {text_reply({"They talked about tiles."})})
        .stream(200, {text_reply({"Noted."})});
    for (int i = 0; i < 6; ++i)
        QLM_MUST(store::append_text(engine->store, chat.id, i % 2 ? Role::assistant : Role::user,
            std::string(12000, 'w'), std::nullopt));
    chat.title = "Tiles";
    auto const kinds = [&] {
        std::vector<std::string> out;
        for (auto const& message : messages())
            out.push_back(message.kind + ":" + std::string(records::role_text(message.role)));
        return out;
    };

    // Far below the 32000-token window: nothing is folded and the message is stored once.
    drain(QLM_MUST(start_turn(engine, chat.id, "Short", {})));
    ASSERT_EQ(server.requests().size(), 1U);
    auto stored = messages();
    ASSERT_EQ(stored.size(), 8U);
    EXPECT_EQ(stored[6].content, "Short");

    // This text brings the request to the mark: the summary comes first, then the message.
    auto const sync_before = QLM_MUST(store::sync_log_since(engine->store, 0, 1000)).size();
    auto const text = std::string(32000, 'x');
    drain(QLM_MUST(start_turn(engine, chat.id, text, {})));
    ASSERT_EQ(server.requests().size(), 3U);
    EXPECT_EQ(kinds(),
        (std::vector<std::string> {"text:user", "text:assistant", "text:user", "text:assistant", "text:user",
            "text:assistant", "text:user", "text:assistant", "summary:system", "text:user",
            "text:assistant"}));
    stored = messages();
    EXPECT_EQ(stored[9].content, text);
    EXPECT_EQ(stored[10].content, "Noted.");
    // The message taken back left nothing for other computers: the summary, the message and the
    // reply are the new changes.
    auto const changes = QLM_MUST(store::sync_log_since(engine->store, 0, 1000));
    std::size_t messages_logged = 0;
    for (std::size_t i = sync_before; i < changes.size(); ++i)
        messages_logged += changes[i]["entity"] == json::Value("message") ? 1 : 0;
    EXPECT_EQ(messages_logged, 3U);

    // The model gets the summary in its prompt and the person's text once, last.
    auto const body = request(2);
    auto const sent = messages_of(body);
    auto const system = std::string(*sent[0]["content"].as_string());
    EXPECT_NE(system.find("# Earlier in this chat"), std::string::npos) << system;
    EXPECT_NE(system.find("They talked about tiles."), std::string::npos) << system;
    std::size_t with_text = 0;
    for (auto const& message : sent)
        with_text += json::to_string(message).find(text) != std::string::npos ? 1 : 0;
    EXPECT_EQ(with_text, 1U);
    EXPECT_NE(json::to_string(sent[sent.size() - 1]).find(text), std::string::npos);
}

TEST_F(TurnFixture, ACallerThatGoesAwayLosesNothing)
{
    fakes::Signal gone;
    std::vector<std::string> pieces;
    for (int i = 0; i < 100; ++i)
        pieces.push_back(chunk(json::Object {{"content", "w" + std::to_string(i) + " "}}));
    auto first = pieces.front();
    server.on("POST", "/v1/chat/completions")
        .stream(200,
            [&, sent = std::size_t(0)](std::stop_token const& stop) mutable -> std::optional<std::string> {
                if (sent == 1 && !gone.wait(stop))
                    return std::nullopt;
                if (sent < pieces.size())
                    return pieces[sent++];
                if (sent++ == pieces.size())
                    return chunk(json::Object {}, "stop") + "data: [DONE]\n\n";
                return std::nullopt;
            });
    {
        auto events = QLM_MUST(start_turn(engine, chat.id, "Tell me a long story", {}));
        auto event = events.recv();
        ASSERT_TRUE(event);
        EXPECT_EQ(std::get<records::TextEvent>(*event).text, "w0 ");
    }
    gone.notify();
    std::string expected;
    for (int i = 0; i < 100; ++i)
        expected += "w" + std::to_string(i) + " ";
    for (int i = 0; i < 500 && messages().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto stored = messages();
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_EQ(stored[1].content, expected);
}

TEST_F(TurnFixture, ChoicesEndTheTurnAndABrokenStreamRunsNoTools)
{
    // Built first, the turn's table registers the turn's own tools, so they are among those put back.
    (void)turn_services();
    auto saved = builtins::registered_tools();
    auto const card = builtins::find_tool("builtin__ask__choices");
    ASSERT_TRUE(card && turn_tool(*card));
    auto offered = *turn_tool(*card);
    offered.run = [](TurnScope const&, ToolCall const&) {
        return ToolRun {{"The card is in front of the person.", false, {}}, {}};
    };
    register_turn_tool(*card, std::move(offered));
    json::Value list = json::Object {{"path", shared().string()}};
    auto broken_body = tool_reply("Part", "c", "builtin__files__list_dir", list);
    broken_body.insert(
        broken_body.find("data: [DONE]"), "data: {\"error\":{\"message\":\"rate limited\"}}\n\n");
    server.on("POST", "/v1/chat/completions")
        .stream(200, {tool_reply("Pick one.", "q1", "builtin__ask__choices", json::Object {})})
        .stream(200, {broken_body})
        .stream(200, {text_reply({"never"})});
    auto events = drain(QLM_MUST(start_turn(engine, chat.id, "Help", {})));
    builtins::restore_tools(saved);
    EXPECT_EQ(types(events), (std::vector<std::string> {"text", "tool_call", "tool_result", "done"}));
    EXPECT_EQ(server.requests().size(), 1U);

    auto broken = drain(QLM_MUST(start_turn(engine, chat.id, "Again", {})));
    EXPECT_EQ(types(broken), (std::vector<std::string> {"text", "error", "done"}));
    EXPECT_EQ(std::get<records::ErrorEvent>(broken[1]).message, "rate limited");
    EXPECT_EQ(messages().back().content, "Part");
    EXPECT_EQ(server.requests().size(), 2U);
}

TEST_F(TurnFixture, AnInvitedAgentAnswersWithItsName)
{
    config::AgentSpec scout;
    scout.name = "Scout";
    scout.default_model = "fake/m";
    QLM_MUST(agents::save_spec(paths, "scout", scout, "You research."));
    QLM_MUST(set_chat_participants(*engine, chat.id, {"scout"}));
    server.on("POST", "/v1/chat/completions").stream(200, {text_reply({"Found it."})});
    drain(QLM_MUST(start_turn(engine, chat.id, "Scout?", {}, "scout")));
    auto stored = messages();
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_EQ(stored[1].data, json::Value(json::Object {{"agent", "scout"}, {"name", "Scout"}}));
    auto system = std::string(*messages_of(request(0))[0]["content"].as_string());
    EXPECT_TRUE(system.starts_with("You research.")) << system;
    EXPECT_NE(
        system.find("The person is talking with Maya, Scout in one chat. You are Scout."), std::string::npos);
}

TEST_F(TurnFixture, AttachmentsGoWithTheMessage)
{
    QLM_MUST(attachments::save_file(engine->store, dir.path(), chat.id, "notes.txt", "oak and tiles"));
    server.on("POST", "/v1/chat/completions").stream(200, {text_reply({"Read."})});
    drain(QLM_MUST(start_turn(engine, chat.id, "", {"some/where/notes.txt", "missing.txt"})));
    auto stored = messages();
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_EQ(stored[0].content, "");
    EXPECT_EQ(json::to_string(*stored[0].data),
        R"({"attachments":[{"mime":"text/plain","name":"notes.txt","size":13}]})");
    auto body = request(0);
    auto const& sent = messages_of(body);
    auto user = json::to_string(sent[sent.size() - 1]);
    EXPECT_NE(user.find("oak and tiles"), std::string::npos) << user;
}

} // namespace
} // namespace qlm::engine::test
