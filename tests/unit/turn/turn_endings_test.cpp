#include "tests/unit/turn/fixture.hpp"

#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/config/data_dir.hpp"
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
        test_support::RawDb db(config::database_path(paths));
        db.exec(fmt::format("CREATE TRIGGER no_room BEFORE INSERT ON messages WHEN NEW.role = '{}' "
                            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
            role));
    }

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
    server.on("POST", "/v1/chat/completions")
        .stream(200, {text_reply({"All ", "of it."})})
        .stream(200, {tool_reply("Looking.", "c1", "builtin__files__list_dir", list)})
        .stream(200, {text_reply({"never asked"})});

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
