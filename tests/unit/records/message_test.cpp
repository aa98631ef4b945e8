/*
 * Pins the JSON forms of chat messages, tool events and model references by comparing records with
 * literal text. Stored rows go through a text reader and a byte reader, which agree on valid input
 * and part ways on broken UTF-8. Rows keep role, time and data as plain strings, while the store
 * message holds them typed, so its data is nested JSON where a row has an escaped string.
 * Functions that write into a string follow the record's member order; conversions to a
 * json::Value come out sorted by key. The tests share constants and a sample builder but no
 * changing state.
 */
#include "core/records/message.hpp"

#include "core/json/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qlm::records {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both optional members are filled here. The data member is a JSON string whose content is itself
// JSON: its escaped quotes decode to the seven characters {"a":1}.
constexpr std::string_view FULL_ROW
    = R"({"id":"m1","session_id":"s1","role":"user","content":"hi","model":"gpt",)"
      R"("kind":"text","data":"{\"a\":1}","created_at":"2025-01-01T00:00:00+00:00",)"
      R"("origin_node":"n1"})";

// Object members are matched by name, so their order is free, an unknown key is passed over with
// its nested value, and an absent model or data reads the same as null. The array form goes by
// position, so its nulls must hold their places.
TEST(MessageRowTest, ReadsObjectAndArrayForms)
{
    struct Case {
        char const* name;
        std::string input;
        MessageRow expected;
    };
    // Positional values follow the record's order: id, session_id, role, content, model, kind,
    // data, created_at, origin_node. Swapping two string members in the record would still compile
    // here; the comparison below is what shows it.
    MessageRow bare {"m1", "s1", "user", "hi", std::nullopt, "text", std::nullopt, "t", "n1"};
    // A row does not check its role against the known set: robot comes back as robot, where
    // role_from_text would turn it into user.
    MessageRow robot = bare;
    robot.role = "robot";
    Case const cases[] = {
        {"no model, no data",
            R"({"id":"m1","session_id":"s1","role":"user","content":"hi","kind":"text","created_at":"t","origin_node":"n1"})",
            bare},
        {"model and data null",
            R"({"id":"m1","session_id":"s1","role":"user","content":"hi","model":null,"kind":"text","data":null,)"
            R"("created_at":"t","origin_node":"n1"})",
            bare},
        {"keys in another order, extra key skipped",
            R"({"origin_node":"n1","extra":[[[1]]],"created_at":"t","kind":"text","content":"hi","role":"user",)"
            R"("session_id":"s1","id":"m1"})",
            bare},
        {"unknown role kept as it is",
            R"({"id":"m1","session_id":"s1","role":"robot","content":"hi","kind":"text","created_at":"t","origin_node":"n1"})",
            robot},
        {"array of nine with nulls", R"(["m1","s1","user","hi",null,"text",null,"t","n1"])", bare},
        {"full row", std::string(FULL_ROW),
            {"m1", "s1", "user", "hi", "gpt", "text", R"({"a":1})", "2025-01-01T00:00:00+00:00", "n1"}},
    };
    for (auto const& c : cases) {
        // ASSERT_TRUE leaves the whole test at the first input that cannot be read, before the
        // result is dereferenced, so the trace is what tells which case it was.
        SCOPED_TRACE(c.name);
        auto text = message_row_from_json(c.input);
        ASSERT_TRUE(text) << text.error().full_text();
        EXPECT_EQ(*text, c.expected);
        // The byte reader gets the same table, so a rule changed in one entry point alone can show
        // up here.
        auto bytes = message_row_from_json_bytes(c.input);
        ASSERT_TRUE(bytes) << bytes.error().full_text();
        EXPECT_EQ(*bytes, c.expected);
    }
}

// With several members absent, the error names the first in record order: content, not created_at.
// A repeated key is refused as soon as it is met, so id given twice yields the duplicate error and
// not one about the absent session_id. For arrays, too few values is a length error, while a tenth
// value counts as trailing characters.
TEST(MessageRowTest, RefusesWhatDoesNotFit)
{
    struct Case {
        char const* name;
        std::string input;
        std::string error;
    };
    // Column 94 is the closing brace of the 94-character input: only when the object ends is it
    // certain that kind will not come.
    Case const cases[] = {
        {"no kind",
            R"({"id":"m1","session_id":"s1","role":"user","content":"hi","created_at":"t","origin_node":"n1"})",
            "missing field `kind` at line 1 column 94"},
        {"no origin_node",
            R"({"id":"m1","session_id":"s1","role":"user","content":"hi","kind":"text","created_at":"t"})",
            "missing field `origin_node`"},
        {"neither content nor created_at",
            R"({"id":"m1","session_id":"s1","role":"user","kind":"text","origin_node":"n1"})",
            "missing field `content`"},
        {"eight values", R"(["m1","s1","user","hi",null,"text",null,"t"])",
            "invalid length 8, expected struct MessageRow with 9 elements"},
        {"ten values", R"(["m1","s1","user","hi",null,"text",null,"t","n1","x"])", "trailing characters"},
        {"a number", "5", "invalid type: integer `5`, expected struct MessageRow"},
        {"id twice", R"({"id":"m1","id":"m1"})", "duplicate field `id`"},
        {"content as a number",
            R"({"id":"m1","session_id":"s1","role":"user","content":5,"kind":"text","created_at":"t","origin_node":"n1"})",
            "invalid type: integer `5`, expected a string"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = message_row_from_json(c.input);
        ASSERT_FALSE(row);
        // A substring is enough because the message goes on with a position, which only the first
        // case spells out.
        EXPECT_THAT(row.error().message(), HasSubstr(c.error));
    }
}

TEST(MessageRowTest, BytesMustBeUtf8)
{
    std::string input(FULL_ROW);
    // Two bytes replace two, so nothing else in the row moves. The byte 0xFF cannot occur in valid
    // UTF-8.
    input.replace(input.find("hi"), 2, "h\xff");
    // The text reader lets the byte through, so it leaves the encoding to its caller. Input of
    // unknown encoding belongs in the byte reader, which refuses it.
    EXPECT_TRUE(message_row_from_json(input));
    auto bytes = message_row_from_json_bytes(input);
    ASSERT_FALSE(bytes);
    EXPECT_THAT(bytes.error().message(), HasSubstr("invalid unicode code point"));
}

TEST(MessageRowTest, ListFailsWhole)
{
    auto rows = message_rows_from_json("[" + std::string(FULL_ROW) + "," + std::string(FULL_ROW) + "]");
    ASSERT_TRUE(rows) << rows.error().full_text();
    EXPECT_EQ(rows->size(), 2u);

    // The first element is a valid row, yet the result is an error as a whole: no partial list
    // comes back. The second element fails on session_id, the member right after id in record
    // order.
    auto bad = message_rows_from_json("[" + std::string(FULL_ROW) + R"(,{"id":"m2"}])");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), HasSubstr("missing field `session_id`"));
    // A lone row is not taken as a list of one.
    auto not_list = message_rows_from_json(std::string(FULL_ROW));
    ASSERT_FALSE(not_list);
    EXPECT_THAT(not_list.error().message(), HasSubstr("expected a sequence"));
}

// A row writes both optional members as null when they are empty, so a written row has nine
// members either way. The store message treats empty data differently.
TEST(MessageRowTest, WritesEveryMemberInOrder)
{
    std::string out;
    message_row_to_json(out, {"m1", "s1", "tool", "x", std::nullopt, "tool", std::nullopt, "t", "n1"});
    EXPECT_EQ(out,
        R"({"id":"m1","session_id":"s1","role":"tool","content":"x","model":null,"kind":"tool",)"
        R"("data":null,"created_at":"t","origin_node":"n1"})");

    out.clear();
    message_row_to_json(out, {"m1", "s1", "user", "a\nb", "gpt", "text", R"({"a":"\u00e9"})", "t", "n1"});
    EXPECT_EQ(out,
        R"({"id":"m1","session_id":"s1","role":"user","content":"a\nb","model":"gpt","kind":"text",)"
        R"("data":"{\"a\":\"\\u00e9\"}","created_at":"t","origin_node":"n1"})");
    auto back = message_row_from_json(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, R"({"a":"\u00e9"})");
}

// Returns a fresh record on each call, so a test can fill model and data without affecting
// another. Both start empty, which is the case where their written forms differ.
StoreMessage sample_message()
{
    using namespace std::chrono;
    // Designated initialisers must keep the order of declaration, so this list has to move with
    // the record. The time is midnight of 1 March 2025 plus 9 hours and 250 ms, expected in the
    // tests as 2025-03-01T09:00:00.250Z.
    return StoreMessage {
        .id = "m1",
        .session_id = "s1",
        .role = Role::assistant,
        .content = "hello",
        .created_at = time::TimePoint(sys_days(year(2025) / 3 / 1)) + hours(9) + milliseconds(250),
        .model = std::nullopt,
        .kind = "text",
        .data = std::nullopt,
    };
}

// An empty model is written as null, but empty data drops its key altogether.
TEST(StoreMessageTest, CompactTextKeepsRecordOrderAndLeavesOutNoData)
{
    StoreMessage message = sample_message();
    std::string out;
    message_to_json(out, message);
    EXPECT_EQ(out,
        R"({"id":"m1","session_id":"s1","role":"assistant","content":"hello",)"
        R"("created_at":"2025-03-01T09:00:00.250Z","model":null,"kind":"text"})");

    // Parsed with name first and written with agent first: the record's own order covers the outer
    // members, while the nested value is written by key.
    message.data = json::parse(R"({"name":"a","agent":"b"})").value();
    message.model = "gpt";
    out.clear();
    message_to_json(out, message);
    EXPECT_EQ(out,
        R"({"id":"m1","session_id":"s1","role":"assistant","content":"hello",)"
        R"("created_at":"2025-03-01T09:00:00.250Z","model":"gpt","kind":"text",)"
        R"("data":{"agent":"b","name":"a"}})");
}

TEST(StoreMessageTest, ValueHoldsMembersInKeyOrder)
{
    StoreMessage message = sample_message();
    EXPECT_EQ(json::to_string(message_to_value(message)),
        R"({"content":"hello","created_at":"2025-03-01T09:00:00.250Z","id":"m1","kind":"text","model":null,)"
        R"("role":"assistant","session_id":"s1"})");
    // When set, data sorts between created_at and id instead of coming last. The array inside
    // keeps its element order, since sorting concerns keys only.
    message.data = json::Value(json::Array {1, 2});
    EXPECT_EQ(json::to_string(message_to_value(message)),
        R"({"content":"hello","created_at":"2025-03-01T09:00:00.250Z","data":[1,2],"id":"m1","kind":"text",)"
        R"("model":null,"role":"assistant","session_id":"s1"})");
}

// Matching is exact and sensitive to case. Unknown text, including "Assistant" and the empty text,
// becomes user instead of an error, so the original text cannot be recovered from the role.
TEST(RoleTest, TextsAndLenientReading)
{
    struct Case {
        std::string_view text;
        Role role;
    };
    Case const cases[] = {
        {"system", Role::system},
        {"user", Role::user},
        {"assistant", Role::assistant},
        {"tool", Role::tool},
        {"robot", Role::user},
        {"Assistant", Role::user},
        {"", Role::user},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(role_from_text(c.text), c.role);
    }
    EXPECT_EQ(role_text(Role::system), "system");
    EXPECT_EQ(role_text(Role::tool), "tool");
}

TEST(ToolEventTest, ValueInKeyOrderAndReadBack)
{
    ToolEvent event {"call_1", "read_file", json::parse(R"({"path":"a","b":1})").value(), "done", false};
    json::Value value = tool_event_to_value(event);
    EXPECT_EQ(json::to_string(value),
        R"({"id":"call_1","input":{"b":1,"path":"a"},"is_error":false,"name":"read_file","output":"done"})");

    // Reading goes by name, so the sorted order of the value does no harm.
    auto back = tool_event_from_value(value);
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(back->id, "call_1");
    EXPECT_EQ(back->input, event.input);
    EXPECT_FALSE(back->is_error);

    // Without names the position decides: id, name, input, output, is_error.
    auto array = tool_event_from_value(json::parse(R"(["c","n",null,"o",true])").value());
    ASSERT_TRUE(array) << array.error().full_text();
    EXPECT_TRUE(array->input.is_null());
    EXPECT_TRUE(array->is_error);
}

TEST(ToolEventTest, RefusesWhatDoesNotFit)
{
    struct Case {
        char const* name;
        char const* input;
        char const* error;
    };
    Case const cases[] = {
        {"no is_error", R"({"id":"c","name":"n","input":{},"output":"o"})", "missing field `is_error`"},
        {"name null", R"({"id":"c","name":null,"input":{},"output":"o","is_error":false})",
            "invalid type: null, expected a string"},
        {"short array", R"(["c","n",null,"o"])",
            "invalid length 4, expected struct ToolEvent with 5 elements"},
        {"a text", R"("c")", "invalid type: string \"c\", expected struct ToolEvent"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = tool_event_from_value(json::parse(c.input).value());
        ASSERT_FALSE(event);
        // Stricter than the substring match used for rows: nothing may stand before the expected
        // text.
        EXPECT_THAT(event.error().message(), StartsWith(c.error));
    }
    // A null input counts as given, because the member holds a JSON value and null is one. The
    // name above is refused as null because it must be a string.
    auto null_input = tool_event_from_value(
        json::parse(R"({"id":"c","name":"n","input":null,"output":"o","is_error":false})").value());
    ASSERT_TRUE(null_input) << null_input.error().full_text();
    EXPECT_TRUE(null_input->input.is_null());
}

// The same two members appear in opposite orders: provider leads in the compact text, model leads
// in the value because m sorts before p.
TEST(ModelRefTest, CompactTextAndValueOrders)
{
    ModelRef ref {"anthropic", "claude"};
    std::string out;
    model_ref_to_json(out, ref);
    EXPECT_EQ(out, R"({"provider":"anthropic","model":"claude"})");
    EXPECT_EQ(json::to_string(model_ref_to_value(ref)), R"({"model":"claude","provider":"anthropic"})");
}

} // namespace
} // namespace qlm::records
