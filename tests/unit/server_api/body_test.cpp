/*
 * Checks how a request body is read into a record, a free JSON value or a free object, and the
 * exact wording of each refusal. Cases pair a request from post with an expected string; run
 * passes the request to outcome, which reads it with json_body and flattens either result into one
 * string for comparison. The content type is examined before the size limit, and both come before
 * parsing. Broken JSON gives 400, while well-formed JSON of the wrong shape gives 422, with the
 * path and column where reading stopped.
 */
#include "server/api/body.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qlm::api {
namespace {

using ::testing::ElementsAre;

// The declaration order matters beyond output: a body may also be an array whose elements fill the
// fields in this order, as in ["hi",[],null].
struct SendBody {
    std::string text;
    std::vector<std::string> attachments;
    std::optional<std::string> agent;
};
// When missing, attachments reads as an empty list and agent as null; a missing text refuses the
// body.
QLM_RECORD(SendBody, field(&Self::text, "text", required),
    field(&Self::attachments, "attachments", defaulted), field(&Self::agent, "agent", defaulted));

struct TitleBody {
    std::string title;
};
QLM_RECORD(TitleBody, field(&Self::title, "title", required));

enum class McpKind { stdio, http };
// These strings are the accepted spellings, compared with case, and they appear in this order in
// the message for an unknown variant.
QLM_ENUM(McpKind, {McpKind::stdio, "stdio"}, {McpKind::http, "http"});

struct McpServerConfig {
    std::optional<std::string> label;
    McpKind kind = McpKind::stdio;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool enabled = false;
};
// kind is required although the struct gives it a default, so an empty config object is refused
// rather than read as stdio.
QLM_RECORD(McpServerConfig, field(&Self::label, "label", defaulted), field(&Self::kind, "kind", required),
    field(&Self::args, "args", defaulted), field(&Self::env, "env", defaulted),
    field(&Self::enabled, "enabled", defaulted));

struct UpsertMcp {
    std::string id;
    McpServerConfig config;
};
QLM_RECORD(UpsertMcp, field(&Self::id, "id", required), field(&Self::config, "config", required));

struct PhoneRule {
    std::string agent;
    // The element type sets the accepted range: 0 to 255 is read, and 300 is refused instead of
    // being cut down.
    std::vector<std::uint8_t> days;
};
QLM_RECORD(PhoneRule, field(&Self::agent, "agent", defaulted), field(&Self::days, "days", defaulted));

struct PhoneConfig {
    bool enabled = false;
    std::vector<PhoneRule> rules;
};
QLM_RECORD(PhoneConfig, field(&Self::enabled, "enabled", defaulted), field(&Self::rules, "rules", defaulted));

struct PhoneBody {
    PhoneConfig config;
};
QLM_RECORD(PhoneBody, field(&Self::config, "config", required));

struct EmailAccount {
    std::string address;
    std::uint16_t imap_port = 0;
};
QLM_RECORD(
    EmailAccount, field(&Self::address, "address", required), field(&Self::imap_port, "imap_port", required));

struct UpsertEmail {
    std::string id;
    EmailAccount account;
};
QLM_RECORD(UpsertEmail, field(&Self::id, "id", required), field(&Self::account, "account", required));

// The fixed texts of the refusals: this one stands alone after 415, SYNTAX precedes a parser
// message after 400, and DATA precedes one after 422.
constexpr std::string_view NOT_JSON = "Expected request with `Content-Type: application/json`";
constexpr std::string_view SYNTAX = "Failed to parse the request body as JSON: ";
constexpr std::string_view DATA = "Failed to deserialize the JSON body into the target type: ";

// Passing nullopt leaves the header out entirely, which differs from sending an unsuitable type.
// Tests that need a second header or the over-limit flag change the returned request.
server::http::Request post(std::string body, std::optional<std::string> content_type = "application/json")
{
    server::http::Request request {.method = "POST", .target = "/api/x", .path = "/api/x"};
    if (content_type)
        request.headers.add("Content-Type", *content_type);
    request.body = std::move(body);
    return request;
}

// What the extractor made of a request: the record as compact JSON, or the refusal as
// "status text" (after checking that it is plain text).
template <typename T>
std::string outcome(server::http::Request const& request)
{
    auto read = json_body<T>(request);
    // Writing the record back out makes the defaults visible, so a body with just text also proves
    // what attachments and agent became.
    if (read)
        return codec::to_json(*read);
    auto const& refusal = read.error();
    std::vector<std::string> headers;
    for (auto const& header : refusal.headers)
        headers.push_back(header.name + ": " + header.value);
    // Checked for each refusal, so the expected strings need to hold just status and body.
    EXPECT_THAT(headers, ElementsAre("content-type: text/plain; charset=utf-8"));
    return std::to_string(refusal.status) + " " + refusal.body;
}

// The expected string uses the format of outcome: compact JSON on success, or the status, a space
// and the message.
struct Case {
    char const* name;
    server::http::Request request;
    std::string expected;
};

// T is the target type, so one table can be read as a record, a value or an object; the trace
// names the failing case.
template <typename T>
void run(std::vector<Case> const& cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome<T>(c.request), c.expected);
    }
}

// refused(400, SYNTAX, "x") gives "400 ", then the SYNTAX text, then "x".
std::string refused(int status, std::string_view prefix, std::string_view detail)
{
    return std::to_string(status) + " " + std::string(prefix) + std::string(detail);
}

// The path of the innermost of `count` nested first elements.
std::string first_elements(int count)
{
    std::string path;
    for (int i = 0; i < count; ++i)
        path += "[0]";
    return path;
}

// For 2 levels the result is [[]]: the innermost array is empty, so the deepest bracket sits at
// column `levels`.
std::string nested_arrays(int levels)
{
    return std::string(static_cast<std::size_t>(levels), '[')
        + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JsonBody, ContentTypeIsCheckedFirst)
{
    std::string const valid = R"({"text":"hi"})";
    std::string const read = R"({"text":"hi","attachments":[],"agent":null})";
    // post adds text/plain first and the JSON type follows, so acceptance here would mean that a
    // later header had been consulted.
    server::http::Request two_headers = post(valid, "text/plain");
    two_headers.headers.add("content-type", "application/json");
    // Two faults at once show the order of the checks: the missing content type answers 415 before
    // the limit could answer 413.
    server::http::Request over_limit = post("", std::nullopt);
    over_limit.body_over_limit = true;
    // The type is matched without regard to case and a +json suffix is enough, but text/json is
    // not. A charset parameter neither blocks the body nor changes its decoding.
    run<SendBody>({
        {"no content type", post(valid, std::nullopt), "415 " + std::string(NOT_JSON)},
        {"text/plain", post(valid, "text/plain"), "415 " + std::string(NOT_JSON)},
        {"json under another type", post(valid, "text/json"), "415 " + std::string(NOT_JSON)},
        {"only the first content type counts", two_headers, "415 " + std::string(NOT_JSON)},
        {"over the limit without a content type", over_limit, "415 " + std::string(NOT_JSON)},
        {"capitals with a charset in capitals", post(valid, "APPLICATION/JSON; CHARSET=UTF-8"), read},
        {"latin1 charset read as UTF-8 all the same",
            post(R"({"text":"é"})", "application/json; charset=latin1"),
            R"({"text":"é","attachments":[],"agent":null})"},
        {"vendor type with the json suffix", post(valid, "application/vnd.api+json"), read},
    });
}

TEST(JsonBody, BodyOverTheLimit)
{
    // The flag alone brings the refusal. The body is empty, and without the flag it would give the
    // 400 for an empty body instead.
    server::http::Request over = post("");
    over.body_over_limit = true;
    EXPECT_EQ(outcome<SendBody>(over), "413 Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(outcome<json::Value>(over), "413 Failed to buffer the request body: length limit exceeded");
}

TEST(JsonBody, RecordRefusalsWordForWord)
{
    // Columns count from 1 and point at the byte where reading stopped. In {"text": 5} the key
    // fills columns 2 to 7, the colon 8 and the space 9, so the number is at column 10. The
    // repeated member is refused at column 18, the end of its second key, before its value is
    // read. Reading ends with the first complete value, so later bytes do no harm, even when they
    // are not UTF-8. An unknown member is skipped at 300 levels, well past the depth at which a
    // free value is refused.
    run<SendBody>({
        {"empty body", post(""), refused(400, SYNTAX, "EOF while parsing a value at line 1 column 0")},
        {"malformed", post(R"({"text" "hi"})"), refused(400, SYNTAX, "expected `:` at line 1 column 9")},
        {"cut short", post(R"({"text":"hi")"),
            refused(400, SYNTAX, "EOF while parsing an object at line 1 column 12")},
        {"byte-order mark", post("\xEF\xBB\xBF{\"text\":\"hi\"}"),
            refused(400, SYNTAX, "expected value at line 1 column 1")},
        {"not UTF-8 inside a string", post("{\"text\":\"\xFF\"}"),
            refused(400, SYNTAX, "text: invalid unicode code point at line 1 column 11")},
        {"array form one element too long", post(R"(["hi",[],null,1])"),
            refused(400, SYNTAX, "trailing characters at line 1 column 15")},
        {"wrong type names its path", post(R"({"text": 5})"),
            refused(422, DATA, "text: invalid type: integer `5`, expected a string at line 1 column 10")},
        {"missing member has no path", post("{}"),
            refused(422, DATA, "missing field `text` at line 1 column 2")},
        {"null body names the record", post("null"),
            refused(422, DATA, "invalid type: null, expected struct SendBody at line 1 column 4")},
        {"repeated member", post(R"({"text":"a","text":"b"})"),
            refused(422, DATA, "duplicate field `text` at line 1 column 18")},
        {"list element", post(R"({"text":"a","attachments":["x",7]})"),
            refused(422, DATA,
                "attachments[1]: invalid type: integer `7`, expected a string at line 1 column 32")},
        {"array form too short", post("[]"),
            refused(
                422, DATA, "invalid length 0, expected struct SendBody with 3 elements at line 1 column 2")},
        {"trailing bytes after the first value are not looked at",
            post(R"({"text": "hi"} {"text": 5} ]]] garbage)"),
            R"({"text":"hi","attachments":[],"agent":null})"},
        {"trailing bytes that are not UTF-8", post("{\"text\":\"hi\"}\xFF\xFE"),
            R"({"text":"hi","attachments":[],"agent":null})"},
        {"unknown member skipped however deep", post(R"({"zz":)" + nested_arrays(300) + R"(,"text":"a"})"),
            R"({"text":"a","attachments":[],"agent":null})"},
    });
    // The string is read to its closing quote before its type is refused, hence column 7 for the
    // seven bytes of "Plans".
    run<TitleBody>({
        {"a string where the record belongs", post(R"("Plans")"),
            refused(
                422, DATA, "invalid type: string \"Plans\", expected struct TitleBody at line 1 column 7")},
    });
}

TEST(JsonBody, NestedSettingsRecordsCarryTheirPath)
{
    // The path joins member names with dots and goes as deep as the faulty value. A missing member
    // has no value to point at, so the path stops at the record that lacks it: config, at column
    // 21, its closing brace. A variant may be written as a bare name or as an object with the name
    // as key and null as value; any other value there is refused under config.kind.http.
    run<UpsertMcp>({
        {"unknown variant", post(R"({"id":"m","config":{"kind":"ftp"}})"),
            refused(422, DATA,
                "config.kind: unknown variant `ftp`, expected `stdio` or `http` at line 1 column 32")},
        {"names compare exactly", post(R"({"id":"m","config":{"kind":"HTTP"}})"),
            refused(422, DATA,
                "config.kind: unknown variant `HTTP`, expected `stdio` or `http` at line 1 column 33")},
        {"tagged form", post(R"({"id":"m","config":{"kind":{"http":null}}})"),
            R"({"id":"m","config":{"label":null,"kind":"http","args":[],"env":{},"enabled":false}})"},
        {"tagged form with a value", post(R"({"id":"m","config":{"kind":{"http":1}}})"),
            refused(
                422, DATA, "config.kind.http: invalid type: integer `1`, expected unit at line 1 column 36")},
        {"map value", post(R"({"id":"m","config":{"kind":"stdio","env":{"PATH":1}}})"),
            refused(422, DATA,
                "config.env.PATH: invalid type: integer `1`, expected a string at line 1 column 50")},
        {"missing member names the record that lacks it", post(R"({"id":"m","config":{}})"),
            refused(422, DATA, "config: missing field `kind` at line 1 column 21")},
        {"optional text as a number", post(R"({"id":"m","config":{"kind":"stdio","label":5}})"),
            refused(
                422, DATA, "config.label: invalid type: integer `5`, expected a string at line 1 column 44")},
        {"not JSON at all", post("id=m"), refused(400, SYNTAX, "expected value at line 1 column 1")},
    });
    // List positions count from 0, so 300 is days[1]; the 7 before it is accepted. The column, 34,
    // is that of the number's last digit.
    run<PhoneBody>({
        {"a day out of range", post(R"({"config":{"rules":[{"days":[7,300]}]}})"),
            refused(422, DATA,
                "config.rules[0].days[1]: invalid value: integer `300`, expected u8 at line 1 column 34")},
    });
    // A u16 ends at 65535, so 70000 is refused with its original value in the message rather than
    // wrapped to a smaller port.
    run<UpsertEmail>({
        {"a port out of range", post(R"({"id":"e","account":{"address":"a@b","imap_port":70000}})"),
            refused(422, DATA,
                "account.imap_port: invalid value: integer `70000`, expected u16 at line 1 column 54")},
    });
}

TEST(JsonBody, AnyValueAndFreeObject)
{
    // The depth limit lies between 127 and 128 nested arrays. The 128th opening bracket is at
    // column 128, and its path has 127 steps because the outermost array is the root and adds
    // none. Trailing text after the value is ignored here too.
    run<json::Value>({
        {"a bare number", post("5"), "5"},
        {"null", post("null"), "null"},
        {"an object in name order", post(R"({"b":1,"a":[true]} trailing)"), R"({"a":[true],"b":1})"},
        {"127 levels are read", post(nested_arrays(127)), nested_arrays(127)},
        {"128 levels are too deep", post(nested_arrays(128)),
            refused(400, SYNTAX, first_elements(127) + ": recursion limit exceeded at line 1 column 128")},
        {"empty", post(""), refused(400, SYNTAX, "EOF while parsing a value at line 1 column 0")},
        {"no content type", post("5", std::nullopt), "415 " + std::string(NOT_JSON)},
    });
    // The object itself uses up one level, so 126 arrays inside it reach the limit of 127 and one
    // more exceeds it. The prefix {"a": takes five columns, which puts the failing bracket at 5 +
    // 127 = 132. Unlike a record, a free object accepts a repeated key. An array is refused at
    // column 0, before its bracket is consumed, whereas a string is read to its end first.
    run<json::Object>({
        {"any members, a repeated key keeps its last value", post(R"({"b":1,"a":{"x":null},"b":[2]})"),
            R"({"a":{"x":null},"b":[2]})"},
        {"an array is not a map", post("[1]"),
            refused(422, DATA, "invalid type: sequence, expected a map at line 1 column 0")},
        {"a string is not a map", post(R"("x")"),
            refused(422, DATA, "invalid type: string \"x\", expected a map at line 1 column 3")},
        {"126 arrays inside the object are read", post(R"({"a":)" + nested_arrays(126) + "}"),
            R"({"a":)" + nested_arrays(126) + "}"},
        {"127 arrays inside the object are too deep", post(R"({"a":)" + nested_arrays(127) + "}"),
            refused(
                400, SYNTAX, "a" + first_elements(126) + ": recursion limit exceeded at line 1 column 132")},
    });
}

} // namespace
} // namespace qlm::api
