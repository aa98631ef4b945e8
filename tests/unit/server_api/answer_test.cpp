/*
 * Checks the status, headers and exact body text of JSON answers and error answers. Most cases go
 * through expect_json, which compares the complete header list, so an additional header fails the
 * test as surely as a wrong body. Free JSON values are expected with their members sorted by name,
 * while records keep the order in which their fields are declared. The last test runs a small
 * handler that unwraps two kinds of result and shows how each failure becomes the response.
 */
#include "server/api/answer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qlm::api {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> header_lines(server::http::Headers const& headers)
{
    std::vector<std::string> lines;
    for (auto const& header : headers)
        lines.push_back(header.name + ": " + header.value);
    return lines;
}

// Holds for buffered JSON answers with a single header; plain-text refusals have to be checked by
// hand.
void expect_json(Response const& response, std::uint16_t status, std::string_view body)
{
    EXPECT_EQ(response.status, status);
    EXPECT_THAT(header_lines(response.headers), ElementsAre("content-type: application/json"));
    EXPECT_FALSE(response.is_streamed());
    EXPECT_EQ(response.body, body);
}

struct Entry {
    std::string slug;
    std::filesystem::path dir;
    bool has_avatar = false;
    std::optional<std::uint64_t> avatar_v;
};
// With skip_none an empty avatar_v is left out of the text altogether, whereas has_avatar is
// written even when false.
QLM_RECORD(Entry, field(&Self::slug, "slug", required), field(&Self::dir, "dir", required),
    field(&Self::has_avatar, "has_avatar", defaulted),
    field(&Self::avatar_v, "avatar_v", defaulted, skip_none));

struct Session {
    std::string title;
    std::optional<std::string> project;
    std::string agent;
};
// project has no skip_none, so an empty one is written as null and the member stays visible.
QLM_RECORD(Session, field(&Self::title, "title", required), field(&Self::project, "project", optional),
    field(&Self::agent, "agent", required));

TEST(JsonAnswer, CompactTextWithMembersInNameOrder)
{
    struct Case {
        char const* name;
        json::Value value;
        std::string_view body;
    };
    json::Object handler_object;
    handler_object.insert_or_assign("status", "ok");
    handler_object.insert_or_assign("error", json::Value());
    // The second insert under the same key replaces "ok" with "again" and leaves two members,
    // which come out as error, then status, despite the insertion order.
    handler_object.insert_or_assign("status", "again");
    Case const cases[] = {
        {"inserted as status then error", json::Value(handler_object), R"({"error":null,"status":"again"})"},
        {"empty object", json::Value(json::Object {}), "{}"},
        {"empty list", json::Value(json::Array {}), "[]"},
        {"nested, no spaces anywhere",
            json::Object {{"list", json::Array {1, -2, 1.5, true, nullptr}},
                {"inner", json::Object {{"b", 1}, {"a", 2}}}},
            R"({"inner":{"a":2,"b":1},"list":[1,-2,1.5,true,null]})"},
        {"a bare number", json::Value(42), "42"},
        {"escapes and plain UTF-8", json::Value("q\"b\\/\b\t\n\f\r\x01\x7f\xC3\xA9"),
            "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\x7f\xC3\xA9\""},
        {"float in its shortest form", json::Value(0.1), "0.1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        expect_json(json_response(c.value), 200, c.body);
    }
}

TEST(JsonAnswer, RecordsInDeclarationOrder)
{
    expect_json(json_record_response(Session {"Plans", std::nullopt, "ada"}), 200,
        R"({"title":"Plans","project":null,"agent":"ada"})");
    // The first entry shows avatar_v as 3; the second has none, so its object ends after
    // has_avatar.
    expect_json(
        json_record_response(std::vector<Entry> {{"ada", "/home/a", true, 3}, {"bo", "/home/b", false, {}}}),
        200,
        R"([{"slug":"ada","dir":"/home/a","has_avatar":true,"avatar_v":3},{"slug":"bo","dir":"/home/b","has_avatar":false}])");
    expect_json(json_record_response(std::vector<Entry> {}), 200, "[]");
    // The list holds free JSON values, so a and b are sorted here, unlike the fields of a record.
    expect_json(json_list_response({json::Object {{"b", 1}, {"a", 2}}, "x"}), 200, R"([{"a":2,"b":1},"x"])");
    expect_json(json_names_response({"api_key_a", "openai"}), 200, R"(["api_key_a","openai"])");
    expect_json(json_names_response({}), 200, "[]");
}

TEST(JsonAnswer, RecordThatCannotBeWrittenIsA500InPlainText)
{
    // Byte 0xFF can never occur in UTF-8, so the second entry's path cannot become JSON text. The
    // good first entry does not rescue the answer: the whole list gives way to a 500 with the
    // message as plain text.
    std::vector<Entry> const list = {{"ada", "/home/a", true, 3}, {"bad", "/home/\xff", false, {}}};
    auto const response = json_record_response(list);
    EXPECT_EQ(response.status, 500);
    EXPECT_THAT(header_lines(response.headers), ElementsAre("content-type: text/plain; charset=utf-8"));
    EXPECT_EQ(response.body, "path contains invalid UTF-8 characters");
}

TEST(ErrorAnswer, OutermostMessageOnlyWithStatus400)
{
    struct Case {
        char const* name;
        Error error;
        std::string_view body;
    };
    // Each context call wraps the error once more, so the last one added is the outermost. In the
    // second case "disk full" and "saving config.toml" therefore stay out of the body.
    Case const cases[] = {
        {"plain", Error("no such session"), R"({"error":"no such session"})"},
        {"context over a cause",
            Error("disk full").context("saving config.toml").context("That did not work."),
            R"({"error":"That did not work."})"},
        {"quote and line break escaped", Error("bad \"name\"\nline two"),
            R"({"error":"bad \"name\"\nline two"})"},
        {"letters beyond ASCII unescaped", Error("Überall grün"), "{\"error\":\"Überall grün\"}"},
        {"empty", Error(""), R"({"error":""})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        expect_json(error_response(c.error), 400, c.body);
    }
}

TEST(ErrorAnswer, OtherStatusesAndThePeerRefusal)
{
    // The overload with a status uses it as given, unlike the one taking an Error, which answers
    // 400. peer_error_json takes just a message and answers 401.
    for (std::uint16_t status : {401, 403, 404, 409, 410, 500, 502}) {
        SCOPED_TRACE(status);
        expect_json(error_response(status, "no such session"), status, R"({"error":"no such session"})");
    }
    expect_json(peer_error_json(""), 401, R"({"error":""})");
    expect_json(peer_error_json("peer signature rejected"), 401, R"({"error":"peer signature rejected"})");
    // error_json builds the bare value without a response around it.
    EXPECT_EQ(error_json("x"), json::Value(json::Object {{"error", "x"}}));
}

// Fails with an Error, which still has to be turned into a response.
Result<int> counted(bool ok)
{
    if (!ok)
        return fail(Error("cause").context("counting failed"));
    return 7;
}

// Fails with a finished Response, which must reach the caller unchanged.
std::expected<int, Response> refused(bool ok)
{
    if (!ok)
        return std::unexpected(Response::plain_text(415, "no"));
    return 8;
}

Response handler(bool count_ok, bool refusal_ok)
{
    // QLM_API_TRY gives the value on success and otherwise returns from the handler at once. An
    // Error leaves as a 400 with its outermost message; a Response leaves as it is. With both
    // successful the sum is 7 + 8 = 15.
    int const a = QLM_API_TRY(counted(count_ok));
    int const b = QLM_API_TRY(refused(refusal_ok));
    return json_response(json::Value(a + b));
}

TEST(ErrorAnswer, TryPassesRefusalsAndErrorsUp)
{
    expect_json(handler(true, true), 200, "15");
    expect_json(handler(false, true), 400, R"({"error":"counting failed"})");
    // This refusal is plain text, so expect_json would reject its content type.
    auto const refusal = handler(true, false);
    EXPECT_EQ(refusal.status, 415);
    EXPECT_EQ(refusal.body, "no");
}

} // namespace
} // namespace qlm::api
