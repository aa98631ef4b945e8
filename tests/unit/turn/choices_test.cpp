/*
 * Exercises the question card tools and the interview flag, first by calling run_choices directly
 * and then through a whole turn with a scripted model. The flag lives in the store under
 * "interview." plus the chat id; done writes it and interview_mode reads it, so the tests look at
 * both the raw value and the answer. The turn test counts model requests to show that a card stops
 * the turn.
 */
#include "tests/unit/turn/fixture.hpp"

#include "core/engine/chat_marks.hpp"
#include "tests/fakes/scripted_openai.hpp"

namespace qlm::engine::test {
namespace {

constexpr char SHOWN[]
    = "The card is in front of the person. Stop here; their answers arrive as their next message.";
constexpr char OFF[] = "Interview mode is off for this chat. Carry on with the work.";

// The text is a JSON value, not a string, so that a case can pass the number 4 as a question. The
// options are labelled by index: a count of 2 gives "Choice 0" and "Choice 1".
json::Value question(json::Value text, std::size_t options)
{
    json::Array choices;
    for (std::size_t i = 0; i < options; ++i)
        choices.push_back(json::Object {{"label", "Choice " + std::to_string(i)}});
    return json::Object {{"options", std::move(choices)}, {"question", std::move(text)}};
}

// An empty vector still yields a "questions" key holding an empty list, which is a different case
// from an object without the key.
json::Value card(std::vector<json::Value> questions)
{
    json::Array list;
    for (auto& one : questions)
        list.push_back(std::move(one));
    return json::Object {{"questions", std::move(list)}};
}

class Choices : public TurnFixture {
protected:
    // An absent flag comes back as nullopt, which keeps "never written" apart from a stored "0".
    std::optional<std::string> flag() const
    {
        return QLM_MUST(store::kv_get(engine->store, "interview." + chat.id));
    }
};

TEST_F(Choices, TheCardIsCheckedAndDoneEndsInterviewMode)
{
    std::string const needs = "Each question needs its text and two to four choices.";
    std::string const count = "Give one to three questions.";
    auto good = question("Which wood?", 2);
    struct Case {
        char const* name;
        json::Value input;
        std::string expected;
        bool is_error;
    };
    // The limits are tried from both sides: zero and four questions fail where one to three are
    // allowed, and one and five options fail where two to four are. The question with one option
    // sits between two good ones, so checking just the first or the last would not catch it.
    Case const cases[] = {
        {"no questions", json::Object {}, count, true},
        {"not an object", json::Array {good}, count, true},
        {"questions not a list", json::Object {{"questions", good}}, count, true},
        {"an empty list", card({}), count, true},
        {"four questions", card({good, good, good, good}), count, true},
        {"one option", card({good, question("Oak?", 1), good}), needs, true},
        {"five options", card({good, question("Oak?", 5)}), needs, true},
        {"a question of blanks", card({question(" \t ", 3)}), needs, true},
        {"a question that is no text", card({question(4, 3)}), needs, true},
        {"options as plain texts",
            json::Object {{"questions",
                json::Array {json::Object {{"question", "Oak?"}, {"options", json::Array {"yes", "no"}}}}}},
            SHOWN, false},
        {"three questions of two and four", card({good, question("Oak?", 4), question("Ash?", 3)}), SHOWN,
            false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = builtins::run_choices(*engine, chat.id, builtins::QuestionCard::choices, c.input);
        EXPECT_EQ(outcome.text, c.expected);
        EXPECT_EQ(outcome.is_error, c.is_error);
    }
    // The card itself writes nothing.
    EXPECT_EQ(flag(), std::nullopt);

    // Done writes "0" even though nothing had turned interview mode on, so the flag goes from
    // absent to off.
    auto done = builtins::run_choices(*engine, chat.id, builtins::QuestionCard::done, json::Object {});
    EXPECT_EQ(done.text, OFF);
    EXPECT_FALSE(done.is_error);
    EXPECT_EQ(flag(), "0");
    // Switched on first so that done has a mode to end. The second done gets a default JSON value
    // in place of an object, and its input makes no difference.
    QLM_MUST(set_interview_mode(*engine, chat.id, true));
    EXPECT_TRUE(interview_mode(*engine, chat.id));
    EXPECT_EQ(builtins::run_choices(*engine, chat.id, builtins::QuestionCard::done, json::Value()).text, OFF);
    EXPECT_FALSE(interview_mode(*engine, chat.id));
}

TEST_F(Choices, OnlyTheTextOneIsOn)
{
    EXPECT_FALSE(interview_mode(*engine, chat.id));
    // The stored text is compared exactly: "1 " and " 1" count as off, since blanks are not
    // trimmed.
    for (auto [stored, on] :
        {std::pair {"1", true}, {"0", false}, {"true", false}, {"1 ", false}, {" 1", false}}) {
        SCOPED_TRACE(stored);
        QLM_MUST(store::kv_set(engine->store, "interview." + chat.id, stored));
        EXPECT_EQ(interview_mode(*engine, chat.id), on);
    }
}

// A card ends the turn after every call of its reply has run, without asking the model again, and
// asks for no leave even in a mirror of a shared chat, where everything but looking does.
TEST_F(Choices, ACardEndsTheTurnAfterTheOtherCallsOfItsReply)
{
    QLM_MUST(store::kv_set(engine->store, "shared_mirror_of." + chat.id, "theirs"));
    json::Value list = json::Object {{"path", shared().string()}};
    // The second scripted reply is there to be left over. If the turn asked the model again after
    // the card, it would be served, and both the event list and the request count would differ.
    server.on("POST", "/v1/chat/completions")
        .stream(200,
            {fakes::openai_calls({{"l1", "builtin__files__list_dir", list},
                                     {"q1", "builtin__ask__choices", card({question("Which wood?", 2)})}},
                "One question.")})
        .stream(200, {text_reply({"never asked"})});
    auto events = drain(QLM_MUST(start_turn(engine, chat.id, "Help me choose", {})));
    // The reply's text comes first, then each call directly followed by its own result. No text
    // follows the card's result.
    EXPECT_EQ(types(events),
        (std::vector<std::string> {"text", "tool_call", "tool_result", "tool_call", "tool_result", "done"}));
    ASSERT_EQ(server.requests().size(), 1U);
    std::vector<std::string> offered;
    auto const sent = request(0);
    for (auto const& tool : *sent["tools"].as_array())
        offered.emplace_back(*tool["function"]["name"].as_string());
    // Both card tools are offered although this test never turns interview mode on.
    EXPECT_NE(std::ranges::find(offered, "builtin__ask__choices"), offered.end());
    EXPECT_NE(std::ranges::find(offered, "builtin__ask__done"), offered.end());

    auto stored = messages();
    // The two tool events come last, in the order of the calls, after the person's message and the
    // reply's text.
    ASSERT_EQ(stored.size(), 4U);
    auto listed = QLM_MUST(records::tool_event_from_value(*stored[2].data));
    EXPECT_EQ(listed.name, "builtin__files__list_dir");
    EXPECT_FALSE(listed.is_error) << listed.output;
    auto asked = QLM_MUST(records::tool_event_from_value(*stored[3].data));
    EXPECT_EQ(asked.name, "builtin__ask__choices");
    EXPECT_EQ(asked.output, SHOWN);
}

} // namespace
} // namespace qlm::engine::test
