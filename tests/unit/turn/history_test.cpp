/*
 * Checks the pure steps between stored messages and what a model is sent: telling an unreachable
 * service from other errors, shortening tool results, rebuilding the conversation from the store's
 * records and trimming it to the model's window. No engine or server is needed, as messages are
 * made by hand with small helpers. The cases sit on either side of the limits, so changing a
 * threshold by one should show up here.
 */
#include "core/engine/turn/helpers.hpp"
#include "core/engine/turn/history.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::engine {
namespace {

using chat::ChatMessage;
using chat::ContentPart;
using records::Role;
using records::StoreMessage;

TEST(Reachability, MarkersInTheWholeChainLowerCased)
{
    struct Case {
        Error error;
        bool unreachable;
    };
    // The context case shows that the cause is searched too, not just the outermost message, and
    // "Connection refused" that capitals do not matter. "code 15025" counts as unreachable
    // although no such status stands alone in it, which fits a plain search for digits such as 502
    // inside longer numbers. An authentication error must stay false.
    Case const cases[] {
        {Error(""), false},
        {Error("HTTP 503 Service Unavailable"), true},
        {Error("Invalid API key"), false},
        {Error("calling the model").context("outer"), false},
        {Error("Connection refused").context("calling the model"), true},
        {Error("peer disconnected"), true},
        {Error("status 401: bad credentials"), false},
        {Error("code 15025"), true},
        {Error("error sending request for url"), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error.full_text());
        EXPECT_EQ(is_unreachable_error(c.error), c.unreachable);
    }
}

TEST(ClipToolResult, TextBinaryAndCuts)
{
    // 150 bytes are too few to be judged as binary, so even NUL bytes are just cut at the limit.
    // The size is in whole kilobytes rounded down: 150 / 1024 gives 0.
    EXPECT_EQ(clip_tool_result(std::string(150, '\0'), 10),
        std::string(150, '\0').substr(0, 10)
            + "\n\u2026[Cut here to fit the model's window: the full result was 0 KB. Ask for a smaller part "
              "if more is needed.]");
    // Above 200 bytes a single NUL is enough to replace the whole result, though here it is 1 byte
    // in 201.
    std::string zero(201, 'a');
    zero[100] = '\0';
    EXPECT_EQ(clip_tool_result(zero, 5000), NOT_TEXT_RESULT);
    // Exactly 200 bytes are still passed on as they are, even when none of them is valid UTF-8.
    EXPECT_EQ(clip_tool_result(std::string(200, '\xff'), 5000), std::string(200, '\xff'));

    // Both strings are 300 bytes long and differ in how many bytes are invalid UTF-8. 15 of 300 is
    // exactly 5 percent and still passes as text; 16 of 300 is above it and does not.
    std::string fifteen(285, 'a');
    fifteen += std::string(15, '\x80');
    EXPECT_EQ(clip_tool_result(fifteen, 5000), fifteen);
    std::string sixteen(284, 'a');
    sixteen += std::string(16, '\x80');
    EXPECT_EQ(clip_tool_result(sixteen, 5000), NOT_TEXT_RESULT);

    // The size in the note is that of the full result, 5000 / 1024 = 4, not of the part kept. The
    // note is added after the cut, so the returned text is longer than the limit.
    std::string long_text(5000, 'x');
    EXPECT_EQ(clip_tool_result(long_text, 2000),
        std::string(2000, 'x')
            + "\n\u2026[Cut here to fit the model's window: the full result was 4 KB. Ask for a smaller part "
              "if more is "
              "needed.]");
    // A result exactly as long as the limit is neither cut nor given a note.
    EXPECT_EQ(clip_tool_result(std::string(2000, 'x'), 2000), std::string(2000, 'x'));
    // Byte 2000 falls inside "é": the cut moves back to where it begins.
    std::string accents = std::string(1999, 'x') + "\u00e9" + std::string(3000, 'y');
    EXPECT_TRUE(clip_tool_result(accents, 2000).starts_with(std::string(1999, 'x') + "\n\u2026"));
}

StoreMessage stored(
    Role role, std::string content, std::optional<json::Value> data = {}, std::string kind = "text")
{
    StoreMessage m;
    m.role = role;
    m.content = std::move(content);
    m.kind = std::move(kind);
    m.data = std::move(data);
    return m;
}

// The output is "out X" while the tests store "preview" as the message's content, so a result
// shows which of the two reached the model. Without input the record lacks the call's arguments.
json::Value tool_data(std::string id, bool with_input = true)
{
    json::Object data {
        {"id", id}, {"is_error", false}, {"name", "builtin__files__read_file"}, {"output", "out " + id}};
    if (with_input)
        data.insert_or_assign("input", json::Object {{"path", "a"}});
    return data;
}

std::string text_of(ChatMessage const& m)
{
    return m.text();
}

TEST(HistoryForModel, ToolMessagesAgentsAndLeftOuts)
{
    test_support::TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    // Nine stored messages become eight. X and Y turn into a call and a result each, which makes
    // four, and the user's message and the three plain assistant messages make the other four. Z
    // has no recorded input and is left out, as are the system message and the old summary.
    std::vector<StoreMessage> messages {
        stored(Role::user, "a"),
        stored(Role::tool, "preview", tool_data("X")),
        stored(Role::tool, "preview", tool_data("Y")),
        stored(Role::tool, "preview", tool_data("Z", false)),
        stored(Role::system, "system words"),
        stored(Role::assistant, "old summary", {}, "summary"),
        stored(Role::assistant, "b"),
        stored(Role::assistant, "scouting", json::Object {{"agent", "scout"}, {"name", "Scout"}}),
        stored(Role::assistant, "gone", json::Object {{"agent", "ghost"}}),
    };
    std::map<std::string, std::string> names {{"maya", "Maya"}, {"scout", "Scout"}};

    // The two ids are the agent about to answer and the agent whose chat it is. An assistant
    // message that names no agent counts as the second one's.
    auto list = history_for_model(paths, "c1", messages, true, "maya", "maya", names);
    ASSERT_EQ(list.size(), 8U);
    EXPECT_EQ(list[0].role, Role::user);
    EXPECT_EQ(text_of(list[0]), "a");
    EXPECT_EQ(list[1].role, Role::assistant);
    ASSERT_EQ(list[1].content.size(), 1U);
    EXPECT_EQ(std::get<chat::ToolCallPart>(list[1].content[0]).id, "X");
    EXPECT_EQ(list[2].role, Role::tool);
    EXPECT_EQ(std::get<chat::ToolResultPart>(list[2].content[0]).content, "out X");
    EXPECT_EQ(std::get<chat::ToolCallPart>(list[3].content[0]).id, "Y");
    EXPECT_EQ(list[4].role, Role::tool);
    EXPECT_EQ(list[5].role, Role::assistant);
    EXPECT_EQ(text_of(list[5]), "b");
    // A reply by another agent is handed over as a user message with its speaker named, so the
    // model does not take it for its own words.
    EXPECT_EQ(list[6].role, Role::user);
    EXPECT_EQ(text_of(list[6]), "(Scout replied:)\nscouting");
    // An agent missing from the names map is shown by its id.
    EXPECT_EQ(text_of(list[7]), "(ghost replied:)\ngone");

    // The same records seen by the other agent: now Maya's unmarked reply gets the heading and
    // Scout's own becomes a plain assistant message.
    auto as_scout = history_for_model(paths, "c1", messages, true, "scout", "maya", names);
    EXPECT_EQ(text_of(as_scout[5]), "(Maya replied:)\nb");
    EXPECT_EQ(as_scout[6].role, Role::assistant);
    EXPECT_EQ(text_of(as_scout[6]), "scouting");
}

// Two parts, so a content size of 1 after trimming means the picture went and the text stayed.
ChatMessage with_picture(Role role)
{
    ChatMessage m;
    m.role = role;
    m.content.emplace_back(chat::TextPart {"t"});
    m.content.emplace_back(chat::ImagePart {"image/jpeg", "AAAA", "p.jpg"});
    return m;
}

TEST(TrimHistory, PicturesOfTheNewestUserMessageAndClippedResults)
{
    ChatMessage result;
    result.role = Role::tool;
    result.content.emplace_back(chat::ToolResultPart {"x", std::string(3500, 'r'), false});
    std::vector<ChatMessage> list {with_picture(Role::user), with_picture(Role::user), result};
    // This newest user message has no picture, and the one in list[1] still keeps its own below.
    // So pictures stay with the latest user message that has any, and a follow-up question can
    // still refer to them.
    list.push_back({{chat::TextPart {"new"}}, Role::user});
    trim_history(list, 3000);
    EXPECT_EQ(list[0].content.size(), 1U);
    EXPECT_EQ(list[1].content.size(), 2U);
    auto clipped = std::get<chat::ToolResultPart>(list[2].content[0]).content;
    EXPECT_TRUE(clipped.starts_with(std::string(1500, 'r') + "\n\u2026"));

    struct Case {
        std::uint64_t window;
        std::size_t kept;
    };
    // A result keeps half the window, rounded down: 3000 gives 1500 and 2001 gives 1000. Half of
    // 1500 would be 750, so the lower bound of 1000 applies. A window of 0 means the size is not
    // known and is treated like 8000.
    for (auto c :
        {Case {8000, 4000}, Case {3000, 1500}, Case {2001, 1000}, Case {1500, 1000}, Case {0, 4000}}) {
        SCOPED_TRACE(c.window);
        std::vector<ChatMessage> one {result};
        // 9000 characters is more than any of the kept lengths, so the cut takes place in each
        // case.
        one[0].content[0] = chat::ToolResultPart {"x", std::string(9000, 'r'), false};
        trim_history(one, c.window);
        auto text = std::get<chat::ToolResultPart>(one[0].content[0]).content;
        // The kept part has no newline and the note begins with one, so the position of the first
        // newline is the number of characters kept.
        EXPECT_EQ(text.find('\n'), c.kept);
    }
}

} // namespace
} // namespace qlm::engine
