/*
 * Drives turns into endings other than a complete reply and checks the events sent, what stays
 * stored and, for storage failures, the log. One fixture makes SQLite refuse messages of a chosen
 * role while turns run through start_turn against a scripted server. The other mostly builds a
 * TurnTask by hand around a reply stream that never ends, so that the size cap or the time limit
 * has to stop it. In each case the event list still closes with "done", after an error if the turn
 * was stopped.
 */
#include "tests/unit/turn/fixture.hpp"

#include "core/base/text.hpp"
#include "core/config/data_dir.hpp"
#include "core/engine/turn/turn_task.hpp"
#include "core/fs/fs.hpp"
#include "core/live/live.hpp"
#include "core/log/log.hpp"
#include "tests/support/sqlite_raw.hpp"

namespace qlm::engine::test {
namespace {

using records::Role;

// Turns that cannot end as the model meant: a chat that cannot be written.
class TurnEndings : public TurnFixture {
protected:
    // The database refuses new messages of one role, as a full disk would.
    void refuse_messages(std::string_view role)
    {
        // A second connection to the engine's database file. The trigger is part of the schema,
        // not of this connection, so it also holds for the engine's own inserts.
        test_support::RawDb db(config::database_path(paths));
        // ABORT undoes the insert and hands its text back as the SQLite error, which the turn's
        // error then quotes. The trigger's name is fixed, so it must be dropped before this is
        // called again. The role goes into the SQL unescaped and has to be a plain word.
        db.exec(fmt::format("CREATE TRIGGER no_room BEFORE INSERT ON messages WHEN NEW.role = '{}' "
                            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
            role));
    }

    // Gives the first error's message, or a fixed text when there is none, so a failed comparison
    // shows that no error came.
    static std::string error_of(std::vector<records::TurnEvent> const& events)
    {
        for (auto const& event : events)
            if (auto const* error = std::get_if<records::ErrorEvent>(&event))
                return error->message;
        return "(no error)";
    }
};

TEST_F(TurnEndings, AReplyOrToolResultThatCannotBeStoredEndsTheTurnWithAnError)
{
    auto log_path = elsewhere.path() / "test.log";
    // The process-wide log can be installed once; this test is the only one here that does.
    ASSERT_TRUE(
        log::install(QLM_MUST(log::Filter::parse("info")), QLM_MUST(fs::File::open_append(log_path))));
    json::Value list = json::Object {{"path", shared().string()}};
    // The third reply is there to be left over: it would be used only if the model were asked
    // again after the tool result failed to store.
    server.on("POST", "/v1/chat/completions")
        .stream(200, {text_reply({"All ", "of it."})})
        .stream(200, {tool_reply("Looking.", "c1", "builtin__files__list_dir", list)})
        .stream(200, {text_reply({"never asked"})});

    // The trigger matches assistant rows only, so the person's "Plan" is still stored and is the
    // one message left after this turn.
    refuse_messages("assistant");
    auto events = drain(QLM_MUST(start_turn(engine, chat.id, "Plan", {})));
    EXPECT_EQ(types(events), (std::vector<std::string> {"text", "text", "error", "done"}));
    EXPECT_EQ(error_of(events), "The reply could not be saved: database or disk is full");
    ASSERT_EQ(messages().size(), 1U);
    EXPECT_EQ(messages()[0].role, Role::user);

    // A tool message that cannot be stored: the result is shown, then the turn stops.
    test_support::RawDb(config::database_path(paths)).exec("DROP TRIGGER no_room");
    refuse_messages("tool");
    auto tooled = drain(QLM_MUST(start_turn(engine, chat.id, "Look", {})));
    EXPECT_EQ(
        types(tooled), (std::vector<std::string> {"text", "tool_call", "tool_result", "error", "done"}));
    EXPECT_EQ(error_of(tooled), "The tool result could not be saved: database or disk is full");
    EXPECT_EQ(server.requests().size(), 2U) << "the model was not asked again";
    // The reply that made the tool call was stored before the tool message was refused, so it is
    // the chat's last row.
    EXPECT_EQ(messages().back().content, "Looking.");

    auto log = test_support::get(log_path);
    EXPECT_NE(log.find(fmt::format("zk_core::engine: chat {}: reply could not be stored: ", chat.id)),
        std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("zk_core::engine: chat {}: tool result could not be stored: ", chat.id)),
        std::string::npos)
        << log;
}

} // namespace
} // namespace qlm::engine::test

namespace qlm::engine::test {
namespace {

// A reply stream that never ends: the same text piece for ever.
class EndlessText final : public providers::ReplyStream {
public:
    explicit EndlessText(std::string piece)
        : m_piece(std::move(piece))
    {
    }
    // Never gives nullopt, so a turn reading this ends only by a limit of its own.
    std::optional<records::TurnEvent> next() override { return records::TextEvent {m_piece}; }

private:
    std::string m_piece;
};

// Runs the task without start_turn, so no request is made for the first reply and no person's
// message is stored: the reply is the chat's first row.
class TurnLimits : public TurnFixture {
protected:
    // The turn task on a reply stream of the test's own, with a time limit of its own.
    std::vector<records::TurnEvent> run(providers::ReplyStreamPtr reply, std::chrono::seconds limit)
    {
        auto [sender, receiver] = make_channel<records::TurnEvent>(TURN_EVENT_ROOM);
        TurnTask task {.scope = {.engine = engine,
                           .chat_id = chat.id,
                           .agent = agent,
                           .context = tool_context(*engine),
                           .offered = {},
                           .events = std::move(sender)},
            .model_label = "fake/m",
            .model = "m",
            .messages = {},
            .system = "",
            .tools = {},
            .first_reply = std::move(reply),
            .provider = registry(*engine)->at("fake"),
            .time_limit = limit};
        // The task runs on its own thread while this one takes its events. The lambda is mutable
        // because it moves the captured task out.
        std::thread runner([task = std::move(task)]() mutable { run_turn_task(std::move(task)); });
        auto events = drain(std::move(receiver));
        // Once joined, the task has returned, so callers can read the stored messages and the live
        // text without waiting. A thread still joinable when destroyed would end the process.
        runner.join();
        return events;
    }

    // Searches from the end, so of several errors the latest is given.
    static std::string last_error(std::vector<records::TurnEvent> const& events)
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (auto const* error = std::get_if<records::ErrorEvent>(&*it))
                return error->message;
        return "(no error)";
    }
};

TEST_F(TurnLimits, AnEndlessReplyStopsAtTheCapAndKeepsWhatCame)
{
    // Four bytes and 65,532 more make 65,536; the two-byte character added in the call below
    // brings each piece to 65,538 bytes.
    std::string const piece = "ab\xc3\xa9" + std::string(64 * 1024 - 4, 'x'); // not a multiple of the cap
    auto events = run(std::make_unique<EndlessText>(piece + "\xc3\xa9"), TURN_TIME_LIMIT);
    EXPECT_EQ(last_error(events), "The reply was stopped at 8 MB of text, the most one reply may hold.");
    EXPECT_EQ(types(events).back(), "done");
    auto stored = messages();
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_LE(stored[0].content.size(), MAX_REPLY_TEXT_BYTES);
    // With the check above, this allows exactly the cap or one byte less: a two-byte character
    // that would straddle the cap has to be left out whole to keep the text valid UTF-8.
    EXPECT_GT(stored[0].content.size(), MAX_REPLY_TEXT_BYTES - 2);
    EXPECT_TRUE(text::is_valid_utf8(stored[0].content));
    EXPECT_FALSE(live::get(chat.id));
}

TEST_F(TurnLimits, ATurnPastItsTimeEndsWithAnError)
{
    // Even with no time at all, the first piece is sent and stored before the limit ends the turn.
    auto events = run(std::make_unique<EndlessText>("more "), std::chrono::seconds(0));
    EXPECT_EQ(types(events), (std::vector<std::string> {"text", "error", "done"}));
    // The message names the constant, not the limit given to this task, so it reads the same with
    // zero seconds.
    EXPECT_EQ(last_error(events),
        fmt::format(
            "The turn was stopped after {} minutes, the longest one turn may run.", TURN_TIME_LIMIT.count()));
    EXPECT_EQ(messages().at(0).content, "more ");
}

TEST_F(TurnLimits, ACutOffStreamAndArgumentsThatAreNotJson)
{
    // Cut off: no finish reason, no "[DONE]".
    server.on("POST", "/v1/chat/completions")
        .stream(200, {chunk(json::Object {{"content", "Half a"}})})
        .stream(200,
            {chunk(json::Object {{"tool_calls",
                 json::Array {
                     json::Object {{"function",
                                       json::Object {{"arguments", "{\"path\": \"a.txt\", \"content\":"},
                                           {"name", "builtin__files__write_file"}}},
                         {"id", "w1"}, {"index", 0}, {"type", "function"}}}}}),
                chunk(json::Object {}, "tool_calls"), "data: [DONE]\n\n"})
        .stream(200, {text_reply({"Sorry."})});
    // The scripted stream just stops after its one chunk. What had arrived is stored all the same,
    // and the chat can take another turn.
    auto cut = drain(QLM_MUST(start_turn(engine, chat.id, "Go", {})));
    EXPECT_EQ(types(cut), (std::vector<std::string> {"text", "error", "done"}));
    EXPECT_EQ(last_error(cut), "The model service ended the reply early.");
    EXPECT_EQ(messages().back().content, "Half a");

    // The arguments break off after "content":, so they do not parse. That is a tool result marked
    // as an error, not the end of the turn: the model is asked again and answers "Sorry."
    auto bad = drain(QLM_MUST(start_turn(engine, chat.id, "Write it", {})));
    EXPECT_EQ(types(bad), (std::vector<std::string> {"tool_call", "tool_result", "text", "done"}));
    auto const& result = std::get<records::ToolResultEvent>(bad[1]);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output,
        "The arguments of builtin__files__write_file were not valid JSON, so it did not run. Call it again "
        "with "
        "its arguments as one JSON object.");
    // The path given was relative, so both folders are checked for a file written by mistake.
    EXPECT_FALSE(std::filesystem::exists(shared() / "a.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.txt"));
}

} // namespace
} // namespace qlm::engine::test
