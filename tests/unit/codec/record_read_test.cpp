/*
 * Reads JSON text into small records and checks the exact outcome, either the record written back
 * as compact JSON or the error's text with its path and column. Most cases go through
 * run_body_cases, which hands each input to from_body and turns the result into text with outcome.
 * The others call from_json, from_json_bytes or from_body directly. The cases show how the two
 * readers differ: from_body puts the path of the failing member before the message and ignores
 * bytes after the value, while from_json gives no path and refuses trailing characters. The order
 * and the marks in each QLM_RECORD list decide what may be left out, in the object form and in the
 * array form alike.
 */
#include "core/codec/codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qlm::codec {
namespace {

struct SendBody {
    std::string text;
    std::vector<std::string> attachments;
    std::optional<std::string> agent;
};
// The mark covers absence, not null. A missing `attachments` becomes an empty list, but
// `"attachments":null` is refused because the member's type is a list. `agent` takes null only
// because it is a std::optional.
QLM_RECORD(SendBody, field(&Self::text, "text", required),
    field(&Self::attachments, "attachments", defaulted), field(&Self::agent, "agent", defaulted));

struct MessageRow {
    std::string id;
    std::string session_id;
    std::string role;
    std::string content;
    std::optional<std::string> model;
    std::string kind;
    std::optional<json::Value> data;
    std::string created_at;
    std::string origin_node;
};
// The order of this list is the order of the elements in the array form, so moving a field changes
// which element fills it. `model` is the fifth and `data` the seventh, which is where the array
// test puts its nulls.
QLM_RECORD(MessageRow, field(&Self::id, "id", required), field(&Self::session_id, "session_id", required),
    field(&Self::role, "role", required), field(&Self::content, "content", required),
    field(&Self::model, "model", optional), field(&Self::kind, "kind", required),
    field(&Self::data, "data", optional), field(&Self::created_at, "created_at", required),
    field(&Self::origin_node, "origin_node", required));

struct SetSecret {
    std::string name;
    std::string value;
};
QLM_RECORD(SetSecret, field(&Self::name, "name", required), field(&Self::value, "value", required));

struct DefaultModel {
    std::string model;
};
// A record of one field, which makes the length error say "1 element" in the singular.
QLM_RECORD(DefaultModel, field(&Self::model, "model", required));

struct LogLine {
    std::string line;
};
QLM_RECORD(LogLine, field(&Self::line, "line", required));

enum class ProviderKind { anthropic, openai_compat, ollama };
// Names are matched by exact case. With three of them the error lists the choices as "expected one
// of"; McpKind has two and gets "expected `stdio` or `http`".
QLM_ENUM(ProviderKind, {ProviderKind::anthropic, "anthropic"}, {ProviderKind::openai_compat, "openai_compat"},
    {ProviderKind::ollama, "ollama"});

struct ProviderConfig {
    ProviderKind kind = ProviderKind::anthropic;
    std::string base_url;
};
// `kind` is required, so its initializer does not show in a record that was read. `base_url` may
// be missing and is then empty.
QLM_RECORD(
    ProviderConfig, field(&Self::kind, "kind", required), field(&Self::base_url, "base_url", defaulted));

struct UpsertProvider {
    std::string id;
    ProviderConfig config;
    std::optional<std::string> key;
};
// A defaulted field stands before a required one. In the array form `[]` therefore gets past `id`
// and fails on `config`, at length 1 rather than 0.
QLM_RECORD(UpsertProvider, field(&Self::id, "id", defaulted), field(&Self::config, "config", required),
    field(&Self::key, "key", defaulted));

struct DefaultsSet {
    std::optional<std::vector<std::string>> all;
    std::optional<std::string> device;
    std::optional<std::vector<std::string>> choices;
};
// With every field defaulted, both `{}` and `[]` read as three nulls. ServerSettings, whose fields
// are marked optional, accepts `{}` but not a short array.
QLM_RECORD(DefaultsSet, field(&Self::all, "all", defaulted), field(&Self::device, "device", defaulted),
    field(&Self::choices, "choices", defaulted));

struct ServerSettings {
    std::optional<std::string> bind;
    std::optional<std::uint16_t> port;
    std::optional<std::uint8_t> compact_at;
    std::optional<bool> require_auth;
};
// An optional field may be missing from an object, yet the array form must still hold an element
// for it, if only null. The integer widths set the accepted ranges: up to 65535 for `port` and up
// to 255 for `compact_at`.
QLM_RECORD(ServerSettings, field(&Self::bind, "bind", optional), field(&Self::port, "port", optional),
    field(&Self::compact_at, "compact_at", optional), field(&Self::require_auth, "require_auth", optional));

struct SyncConfigBody {
    std::optional<bool> enabled;
    std::optional<std::string> relay_url;
    std::optional<std::uint64_t> interval_secs;
    std::optional<std::string> node_name;
};
QLM_RECORD(SyncConfigBody, field(&Self::enabled, "enabled", optional),
    field(&Self::relay_url, "relay_url", optional), field(&Self::interval_secs, "interval_secs", optional),
    field(&Self::node_name, "node_name", optional));

enum class McpKind { stdio, http };
QLM_ENUM(McpKind, {McpKind::stdio, "stdio"}, {McpKind::http, "http"});

struct McpServerConfig {
    std::optional<std::string> label;
    McpKind kind = McpKind::stdio;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};
// `env` is a std::map, so its entries are written back in key order, and a repeated key replaces
// the earlier value instead of failing as a repeated record field does.
QLM_RECORD(McpServerConfig, field(&Self::label, "label", defaulted), field(&Self::kind, "kind", required),
    field(&Self::args, "args", defaulted), field(&Self::env, "env", defaulted));

struct UpsertMcp {
    std::string id;
    McpServerConfig config;
};
QLM_RECORD(UpsertMcp, field(&Self::id, "id", required), field(&Self::config, "config", required));

struct PhoneRule {
    std::string agent;
    std::vector<std::uint8_t> days;
};
QLM_RECORD(PhoneRule, field(&Self::agent, "agent", defaulted), field(&Self::days, "days", defaulted));

struct PhoneConfig {
    bool enabled = false;
    std::string provider;
    std::vector<PhoneRule> rules;
    bool auto_reply_sms = true;
};
// A default given in the mark is used when the member is missing. `provider` has no initializer,
// so the text seen for `{}` comes from this list.
QLM_RECORD(PhoneConfig, field(&Self::enabled, "enabled", defaulted),
    field(&Self::provider, "provider", defaulted("telnyx")), field(&Self::rules, "rules", defaulted),
    field(&Self::auto_reply_sms, "auto_reply_sms", defaulted(true)));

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

struct DeriveBody {
    std::vector<std::pair<std::string, std::string>> params;
};
// Each pair is read from an array of exactly two strings; a shorter or longer one is an error.
QLM_RECORD(DeriveBody, field(&Self::params, "params", required));

struct Counts {
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::uint64_t size = 0;
    double f = 0;
    float g = 0;
    std::int8_t small = 0;
};
// `u` and `size` have the same C++ type. The as_usize mark makes errors for `size` name usize
// instead of u64.
QLM_RECORD(Counts, field(&Self::u, "u", defaulted), field(&Self::i, "i", defaulted),
    field(&Self::size, "size", defaulted, as_usize), field(&Self::f, "f", defaulted),
    field(&Self::g, "g", defaulted), field(&Self::small, "small", defaulted));

// Second field defaulted, third optional: the array form still needs the third element.
struct Trio {
    std::string a;
    std::string b;
    std::optional<std::string> c;
};
// With `["a"]`, `b` takes its default and counts as passed, then `c` has no element, so the error
// reports length 2 although one element was given.
QLM_RECORD(
    Trio, field(&Self::a, "a", required), field(&Self::b, "b", defaulted), field(&Self::c, "c", optional));

// Takes JSON of any shape, so nesting is stopped by the depth limit and not by a type mismatch.
struct Holder {
    json::Value value;
};
QLM_RECORD(Holder, field(&Self::value, "value", required));

// One input with its expected outcome. The pointers and the view do not own their text, which is
// fine for string literals because they last for the whole run. A view built from a literal ends
// at the first zero byte, so an input with one inside would be cut short.
struct Case {
    char const* name;
    std::string_view input;
    // The compact text of the record read, or "error: " and the error's text.
    char const* expected;
};

// Folds success and failure into one string, so a single comparison covers both. The prefix keeps
// an error apart from a record's text, which starts with a brace.
template <typename T>
std::string outcome(Result<T> const& result)
{
    if (!result)
        return "error: " + result.error().message();
    // Writing the record back shows the filled-in defaults and the loss of unknown members,
    // neither of which a bare success check would reveal.
    return to_json(*result);
}

// T has to be named by the caller, as it cannot be deduced from a list of Case.
template <typename T>
void run_body_cases(std::initializer_list<Case> cases)
{
    for (auto const& c : cases) {
        // The trace lasts for one pass of the loop, so a failure is reported with the name of its
        // own case.
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT, so one failing case does not hide those after it. The whole
        // message is compared, which means a change of wording or column in the codec shows up
        // here.
        EXPECT_EQ(outcome(from_body<T>(c.input)), c.expected);
    }
}

TEST(RecordRead, SendBodyAsARequestBody)
{
    // Columns count bytes from 1 and usually mark the last byte read: in `{"text": 5}` the 5 is
    // byte 10. A missing field is reported at the closing brace. A duplicate is found once the
    // second key is read, before its value, so `{"text":"a","text":"b"}` fails at column 18, the
    // key's closing quote; spaces before the colon are counted too, giving 21 in the next case.
    // Unknown members are dropped but must still be valid JSON. In the array form the path uses
    // positions, so `[1][0]` is the first attachment.
    run_body_cases<SendBody>({
        {"all members", R"({"text":"hi","attachments":["a.png"],"agent":"ada"})",
            R"({"text":"hi","attachments":["a.png"],"agent":"ada"})"},
        {"defaults", R"({"text":"hi"})", R"({"text":"hi","attachments":[],"agent":null})"},
        {"wrong type", R"({"text": 5})",
            "error: text: invalid type: integer `5`, expected a string at line 1 column 10"},
        {"missing field", "{}", "error: missing field `text` at line 1 column 2"},
        {"null body", "null", "error: invalid type: null, expected struct SendBody at line 1 column 4"},
        {"string body", R"("hi")",
            "error: invalid type: string \"hi\", expected struct SendBody at line 1 column 4"},
        {"empty body", "", "error: EOF while parsing a value at line 1 column 0"},
        {"byte order mark", "\xef\xbb\xbf{}", "error: expected value at line 1 column 1"},
        {"bytes after the value are ignored", R"({"text": "hi"} and more)",
            R"({"text":"hi","attachments":[],"agent":null})"},
        {"keys compare exactly", R"({"Text": "hi"})", "error: missing field `text` at line 1 column 14"},
        {"escaped key matches", R"({"\u0074ext": "hi"})", R"({"text":"hi","attachments":[],"agent":null})"},
        {"duplicate field", R"({"text":"a","text":"b"})",
            "error: duplicate field `text` at line 1 column 18"},
        {"duplicate after whitespace", R"({"text":"a", "text"  :"b"})",
            "error: duplicate field `text` at line 1 column 21"},
        {"duplicate after null", R"({"text":"a","agent":null,"agent":"x"})",
            "error: duplicate field `agent` at line 1 column 32"},
        {"defaulted text refuses null", R"({"text":null})",
            "error: text: invalid type: null, expected a string at line 1 column 12"},
        {"defaulted optional takes null", R"({"text":"a","agent":null})",
            R"({"text":"a","attachments":[],"agent":null})"},
        {"list element", R"({"text":"a","attachments":["x",7]})",
            "error: attachments[1]: invalid type: integer `7`, expected a string at line 1 column 32"},
        {"list refuses a string", R"({"text":"a","attachments":"x"})",
            "error: attachments: invalid type: string \"x\", expected a sequence at line 1 column 29"},
        {"list refuses null", R"({"text":"a","attachments":null})",
            "error: attachments: invalid type: null, expected a sequence at line 1 column 30"},
        {"missing comma in list", R"({"text":"a","attachments":["a" "b"]})",
            "error: attachments: expected `,` or `]` at line 1 column 32"},
        {"unknown member of any shape", R"({"zz":{"a":[1,{"b":null}]},"text":"hi","yy":-1.5e3})",
            R"({"text":"hi","attachments":[],"agent":null})"},
        {"syntax error in an unknown member", R"({"text":"a","zz":[1,]})",
            "error: zz: expected value at line 1 column 21"},
        {"missing colon", R"({"text" 5})", "error: expected `:` at line 1 column 9"},
        {"missing comma between members", R"({"text":"a" 5})",
            "error: expected `,` or `}` at line 1 column 13"},
        {"trailing comma", R"({"text":"a",})", "error: trailing comma at line 1 column 13"},
        {"array form", R"(["hi",["a"],null])", R"({"text":"hi","attachments":["a"],"agent":null})"},
        {"array form, defaults left off", R"(["hi"])", R"({"text":"hi","attachments":[],"agent":null})"},
        {"array form too long", R"(["hi",[],null,1])", "error: trailing characters at line 1 column 15"},
        {"array form too long, trailing comma", R"(["hi",[],null,])",
            "error: trailing comma at line 1 column 15"},
        {"array form element", R"(["hi",[1]])",
            "error: [1][0]: invalid type: integer `1`, expected a string at line 1 column 8"},
        {"empty array", "[]",
            "error: invalid length 0, expected struct SendBody with 3 elements at line 1 column 2"},
    });
}

TEST(RecordRead, ErrorKindsOfABody)
{
    // Well-formed JSON that does not fit the record, such as a missing or repeated field, is
    // InvalidInput. Text that breaks off or breaks the grammar is Parse.
    EXPECT_TRUE(from_body<SendBody>("{}").error().is(ErrorKind::InvalidInput));
    EXPECT_TRUE(from_body<SendBody>("").error().is(ErrorKind::Parse));
    // One element too many counts as Parse, not InvalidInput, because it is reported as trailing
    // characters.
    EXPECT_TRUE(from_body<SendBody>(R"(["a",[],null,1])").error().is(ErrorKind::Parse));
    // The bad comma sits in a member that would have been ignored, and the body still fails.
    EXPECT_TRUE(from_body<SendBody>(R"({"text":"a","zz":[1,]})").error().is(ErrorKind::Parse));
    EXPECT_TRUE(from_body<SendBody>(R"({"text":"a","text":"a"})").error().is(ErrorKind::InvalidInput));
}

TEST(RecordRead, ArrayFormLengths)
{
    // The nulls fill `model` and `data`. The other seven elements are strings, since those fields
    // are required.
    std::string nine = R"(["1","2","3","4",null,"6",null,"8","9"])";
    EXPECT_TRUE(from_json<MessageRow>(nine));
    // The number in the message is the zero-based position of the first field that could not be
    // filled: eight elements fill positions 0 to 7, and 8 is `origin_node`. Column 35 is the
    // closing bracket.
    EXPECT_EQ(from_json<MessageRow>(R"(["1","2","3","4",null,"6",null,"8"])").error().message(),
        "invalid length 8, expected struct MessageRow with 9 elements at line 1 column 35");
    // Column 40 is the opening quote of the tenth element, so the extra value is refused without
    // being read.
    EXPECT_EQ(from_json<MessageRow>(R"(["1","2","3","4",null,"6",null,"8","9","10"])").error().message(),
        "trailing characters at line 1 column 40");
    EXPECT_EQ(from_json<Trio>(R"(["a"])").error().message(),
        "invalid length 2, expected struct Trio with 3 elements at line 1 column 5");
    // The same length as for `["a"]`, this time with `b` really given; only the column differs.
    EXPECT_EQ(from_json<Trio>(R"(["a","b"])").error().message(),
        "invalid length 2, expected struct Trio with 3 elements at line 1 column 9");
    EXPECT_TRUE(from_json<Trio>(R"(["a","b",null])"));
    EXPECT_EQ(from_json<DefaultModel>("[]").error().message(),
        "invalid length 0, expected struct DefaultModel with 1 element at line 1 column 2");
}

TEST(RecordRead, SettingsBodies)
{
    // When several fields are missing, the first in the record's list is named. `Name` is just an
    // unknown member, so the error for `name` comes at the closing brace, column 24, and not at
    // the key with the different case.
    run_body_cases<SetSecret>({
        {"third member ignored", R"({"name":"n","value":"v","other":[1]})", R"({"name":"n","value":"v"})"},
        {"missing value", R"({"name":"n"})", "error: missing field `value` at line 1 column 12"},
        {"empty object names the first", "{}", "error: missing field `name` at line 1 column 2"},
        {"name twice", R"({"name":"a","name":"a"})", "error: duplicate field `name` at line 1 column 18"},
        {"array form", R"(["n","v"])", R"({"name":"n","value":"v"})"},
        {"array form short", R"(["n"])",
            "error: invalid length 1, expected struct SetSecret with 2 elements at line 1 column 5"},
        {"case differs", R"({"Name":"n","value":"v"})", "error: missing field `name` at line 1 column 24"},
        {"a number", "5", "error: invalid type: integer `5`, expected struct SetSecret at line 1 column 1"},
        {"true", "true", "error: invalid type: boolean `true`, expected struct SetSecret at line 1 column 4"},
    });
    // An enum is read from a string or from an object with one member. A number is neither and
    // gives "expected value", a grammar error, where other fields would say "invalid type". A
    // nested record applies its own defaults, so `base_url` comes out empty.
    run_body_cases<UpsertProvider>({
        {"empty array passes the defaulted id", "[]",
            "error: invalid length 1, expected struct UpsertProvider with 3 elements at line 1 column 2"},
        {"id and config", R"(["p",{"kind":"ollama"}])",
            R"({"id":"p","config":{"kind":"ollama","base_url":""},"key":null})"},
        {"only config", R"({"config":{"kind":"anthropic"}})",
            R"({"id":"","config":{"kind":"anthropic","base_url":""},"key":null})"},
        {"id null", R"({"id":null,"config":{"kind":"anthropic"}})",
            "error: id: invalid type: null, expected a string at line 1 column 10"},
        {"config as a string", R"({"config":"x"})",
            "error: config: invalid type: string \"x\", expected struct ProviderConfig at line 1 column 13"},
        {"unknown kind", R"({"config":{"kind":"Ollama"}})",
            "error: config.kind: unknown variant `Ollama`, expected one of `anthropic`, `openai_compat`, "
            "`ollama` at line 1 column 26"},
        {"kind as a number", R"({"config":{"kind":3}})",
            "error: config.kind: expected value at line 1 column 19"},
    });
    run_body_cases<DefaultsSet>({
        {"empty object", "{}", R"({"all":null,"device":null,"choices":null})"},
        {"empty array", "[]", R"({"all":null,"device":null,"choices":null})"},
        {"device with choices", R"({"device":"d","choices":[]})",
            R"({"all":null,"device":"d","choices":[]})"},
    });
    // An integer outside the range is an "invalid value", while a float, a string or a boolean
    // mismatch is an "invalid type". 8080.0 is refused although it is whole, because the form of
    // the number decides. `bind` given first as null still counts as seen, so the second one is a
    // duplicate.
    run_body_cases<ServerSettings>({
        {"empty object", "{}", R"({"bind":null,"port":null,"compact_at":null,"require_auth":null})"},
        {"four nulls", "[null,null,null,null]",
            R"({"bind":null,"port":null,"compact_at":null,"require_auth":null})"},
        {"two elements", R"(["0.0.0.0",80])",
            "error: invalid length 2, expected struct ServerSettings with 4 elements at line 1 column 14"},
        {"bind twice after null", R"({"bind":null,"bind":"x"})",
            "error: duplicate field `bind` at line 1 column 19"},
        {"port too large", R"({"port": 70000})",
            "error: port: invalid value: integer `70000`, expected u16 at line 1 column 14"},
        {"port as a float", R"({"port": 8080.0})",
            "error: port: invalid type: floating point `8080.0`, expected u16 at line 1 column 15"},
        {"port as text", R"({"port": "8080"})",
            "error: port: invalid type: string \"8080\", expected u16 at line 1 column 15"},
        {"port negative", R"({"port": -1})",
            "error: port: invalid value: integer `-1`, expected u16 at line 1 column 11"},
        {"compact_at too large", R"({"compact_at":300})",
            "error: compact_at: invalid value: integer `300`, expected u8 at line 1 column 17"},
        {"require_auth as a number", R"({"require_auth":1})",
            "error: require_auth: invalid type: integer `1`, expected a boolean at line 1 column 17"},
        {"require_auth as text", R"({"require_auth":"true"})",
            "error: require_auth: invalid type: string \"true\", expected a boolean at line 1 column 22"},
    });
    // 18446744073709551615 is 2^64 - 1, the top of the range, and has to come back digit for
    // digit; passing through a double would round it.
    run_body_cases<SyncConfigBody>({
        {"negative interval", R"({"interval_secs": -5})",
            "error: interval_secs: invalid value: integer `-5`, expected u64 at line 1 column 20"},
        {"largest interval", R"({"interval_secs": 18446744073709551615})",
            R"({"enabled":null,"relay_url":null,"interval_secs":18446744073709551615,"node_name":null})"},
    });
    run_body_cases<LogLine>({
        {"a number", "5", "error: invalid type: integer `5`, expected struct LogLine at line 1 column 1"},
    });
}

TEST(RecordRead, NestedPaths)
{
    // `{"http":null}` means the same as `"http"`. The object must hold exactly one member, and its
    // value must be null. For a missing field the path names the enclosing record, `config`, and
    // column 30 is the inner closing brace. A map entry adds its key to the path, or `?` when the
    // key is not a string and so has no name to show; a record's own bad key adds nothing.
    run_body_cases<UpsertMcp>({
        {"kind as a tagged object", R"({"id":"m","config":{"kind":{"http":null}}})",
            R"({"id":"m","config":{"label":null,"kind":"http","args":[],"env":{}}})"},
        {"kind compared exactly", R"({"id":"m","config":{"kind":"HTTP"}})",
            "error: config.kind: unknown variant `HTTP`, expected `stdio` or `http` at line 1 column 33"},
        {"unknown kind", R"({"id":"m","config":{"kind":"ftp"}})",
            "error: config.kind: unknown variant `ftp`, expected `stdio` or `http` at line 1 column 32"},
        {"tagged kind with a value", R"({"id":"m","config":{"kind":{"http":1}}})",
            "error: config.kind.http: invalid type: integer `1`, expected unit at line 1 column 36"},
        {"tagged kind with two members", R"({"id":"m","config":{"kind":{"http":null,"stdio":null}}})",
            "error: config.kind: expected value at line 1 column 39"},
        {"tagged kind cut short", R"({"id":"m","config":{"kind":{"http":null)",
            "error: config.kind: EOF while parsing an object at line 1 column 39"},
        {"empty tagged kind", R"({"id":"m","config":{"kind":{}}})",
            "error: config.kind: expected value at line 1 column 29"},
        {"map value", R"({"id":"m","config":{"kind":"stdio","env":{"PATH":5}}})",
            "error: config.env.PATH: invalid type: integer `5`, expected a string at line 1 column 50"},
        {"map keeps the last value",
            R"({"id":"m","config":{"kind":"stdio","env":{"B":"1","A":"2","B":"3"}}})",
            R"({"id":"m","config":{"label":null,"kind":"stdio","args":[],"env":{"A":"2","B":"3"}}})"},
        {"map key not a string", R"({"id":"m","config":{"kind":"stdio","env":{1:"x"}}})",
            "error: config.env.?: key must be a string at line 1 column 43"},
        {"missing field names the record", R"({"id":"m","config":{"args":[]}})",
            "error: config: missing field `kind` at line 1 column 30"},
        {"key not a string at the top", R"({1:2})", "error: key must be a string at line 1 column 2"},
    });
    // `config` itself is required, but `{}` is enough for it since its four fields have defaults.
    // Path indexes start at 0, so `rules[0].days[1]` is the 300, which is above the 255 that a day
    // can hold.
    run_body_cases<PhoneBody>({
        {"defaults of their own", R"({"config":{}})",
            R"({"config":{"enabled":false,"provider":"telnyx","rules":[],"auto_reply_sms":true}})"},
        {"day out of range", R"({"config":{"rules":[{"days":[7,300]}]}})",
            "error: config.rules[0].days[1]: invalid value: integer `300`, expected u8 at line 1 column 34"},
        {"second rule", R"({"config":{"rules":[{},{"agent":5}]}})",
            "error: config.rules[1].agent: invalid type: integer `5`, expected a string at line 1 column 33"},
    });
    run_body_cases<UpsertEmail>({
        {"port beyond 16 bits", R"({"id":"e","account":{"address":"a","imap_port":70000}})",
            "error: account.imap_port: invalid value: integer `70000`, expected u16 at line 1 column 52"},
    });
    // The index in the path names the pair, not the string inside it. For three strings, column 21
    // is where the third one starts.
    run_body_cases<DeriveBody>({
        {"pairs", R"({"params":[["a","b"],["c","d"]]})", R"({"params":[["a","b"],["c","d"]]})"},
        {"pair too short", R"({"params":[["a"]]})",
            "error: params[0]: invalid length 1, expected a tuple of size 2 at line 1 column 16"},
        {"pair too long", R"({"params":[["a","b","c"]]})",
            "error: params[0]: trailing characters at line 1 column 21"},
        {"pair of the wrong kind", R"({"params":["a"]})",
            "error: params[0]: invalid type: string \"a\", expected a tuple of size 2 at line 1 column 14"},
    });
}

TEST(RecordRead, NumberRanges)
{
    // Each number is first classed as an integer or a float, and only then checked against the
    // field. 2^64 no longer fits an integer, becomes a float and is an "invalid type"; 2^63 still
    // fits u64, so for `i` it is an "invalid value". A minus zero, a fraction or an exponent also
    // makes a float, even where the value is whole, as in 2e3. Float fields do take integers, so 5
    // is written back as 5.0. 1e400 is beyond the range of a double and fails as a number,
    // whatever the field.
    run_body_cases<Counts>({
        {"largest u64", R"({"u":18446744073709551615})",
            R"({"u":18446744073709551615,"i":0,"size":0,"f":0.0,"g":0.0,"small":0})"},
        {"past u64 reads as a float", R"({"u":18446744073709551616})",
            "error: u: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column "
            "25"},
        {"u64 refuses -1", R"({"u":-1})",
            "error: u: invalid value: integer `-1`, expected u64 at line 1 column 7"},
        {"u64 refuses 1.0", R"({"u":1.0})",
            "error: u: invalid type: floating point `1.0`, expected u64 at line 1 column 8"},
        {"u64 refuses minus zero", R"({"u":-0})",
            "error: u: invalid type: floating point `-0.0`, expected u64 at line 1 column 7"},
        {"u64 refuses 2e3", R"({"u":2e3})",
            "error: u: invalid type: floating point `2000.0`, expected u64 at line 1 column 8"},
        {"smallest i64", R"({"i":-9223372036854775808})",
            R"({"u":0,"i":-9223372036854775808,"size":0,"f":0.0,"g":0.0,"small":0})"},
        {"i64 refuses 2^63", R"({"i":9223372036854775808})",
            "error: i: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
        {"size is usize", R"({"size":-1})",
            "error: size: invalid value: integer `-1`, expected usize at line 1 column 10"},
        {"i8 range", R"({"small":-129})",
            "error: small: invalid value: integer `-129`, expected i8 at line 1 column 13"},
        {"floats take integers", R"({"f":5,"g":-2})", R"({"u":0,"i":0,"size":0,"f":5.0,"g":-2.0,"small":0})"},
        {"f64 refuses text", R"({"f":"1"})",
            "error: f: invalid type: string \"1\", expected f64 at line 1 column 8"},
        {"f32 refuses null", R"({"g":null})",
            "error: g: invalid type: null, expected f32 at line 1 column 9"},
        {"number out of range", R"({"f":1e400})", "error: f: number out of range at line 1 column 10"},
        {"exponent in an integer field", R"({"u":1e2})",
            "error: u: invalid type: floating point `100.0`, expected u64 at line 1 column 8"},
    });
}

TEST(RecordRead, NestingOfAnyValue)
{
    // The text before the first bracket is 9 bytes long, which the expected columns below rely on.
    auto nested
        = [](int depth) { return R"({"value":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
    // Builds the path to an array nested inside `count` others, each time through the first
    // element.
    auto indexes = [](int count) {
        std::string path;
        for (int i = 0; i < count; ++i)
            path += "[0]";
        return path;
    };
    EXPECT_TRUE(from_json<Holder>(nested(126))) << "126 arrays and the record's own object make 127 levels";
    // The object plus 127 arrays is 128 levels, one too many. The last opening bracket is at 9 +
    // 127 = column 136.
    EXPECT_EQ(
        from_json<Holder>(nested(127)).error().message(), "recursion limit exceeded at line 1 column 136");
    // The first array is `value` itself, so the 127th lies 126 steps of `[0]` below it.
    EXPECT_EQ(from_body<Holder>(nested(127)).error().message(),
        "value" + indexes(126) + ": recursion limit exceeded at line 1 column 136");

    // An unknown member is skipped however deep it nests.
    std::string deep = R"({"text":"a","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    // 200 levels is well past what a json::Value may hold, so the limit covers values that are
    // kept and not those passed over.
    EXPECT_TRUE(from_json<SendBody>(deep));
    std::string very_deep
        = R"({"text":"a","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    // At 100,000 levels, a skip that called itself once per bracket would risk running out of
    // stack.
    EXPECT_TRUE(from_body<SendBody>(very_deep));

    // A free object body: 126 arrays inside its member read, 127 do not.
    EXPECT_TRUE(from_body<json::Object>(R"({"a":)" + std::string(126, '[') + std::string(126, ']') + "}"));
    // Here the text before the brackets is 5 bytes long, so the refused one is at 5 + 127 = column
    // 132.
    EXPECT_EQ(from_body<json::Object>(R"({"a":)" + std::string(127, '[') + std::string(127, ']') + "}")
                  .error()
                  .message(),
        "a" + indexes(126) + ": recursion limit exceeded at line 1 column 132");
    // The wrong kind is noticed before the bracket is consumed, hence column 0.
    EXPECT_EQ(from_body<json::Object>("[1]").error().message(),
        "invalid type: sequence, expected a map at line 1 column 0");
    // A free object keeps the last value of a repeated key, like the map in `env` and unlike a
    // record.
    EXPECT_EQ(outcome(from_body<json::Object>(R"({"b":1,"a":2,"b":3})")), R"({"a":2,"b":3})");

    // Two mebibytes of brackets: refused at the limit, without a deep stack. A record of texts
    // refuses the second bracket by type.
    auto brackets = std::string(2 * 1024 * 1024, '[');
    // The outermost bracket is taken as the array form of Holder, so the path starts with `[0]`
    // and not with `value`. The brackets are not closed, but the error comes at the 128th, long
    // before the end of the input.
    EXPECT_EQ(from_body<Holder>(brackets).error().message(),
        indexes(127) + ": recursion limit exceeded at line 1 column 128");
    // Column 1 is the outer bracket, the only byte consumed when the element is refused.
    EXPECT_EQ(from_body<SendBody>(brackets).error().message(),
        "[0]: invalid type: sequence, expected a string at line 1 column 1");
}

TEST(RecordRead, WholeDocuments)
{
    // The space at column 25 is allowed and the `x` at 26 is not. from_body accepts a similar
    // input in the SendBody cases.
    EXPECT_EQ(from_json<SetSecret>(R"({"name":"n","value":"v"} x)").error().message(),
        "trailing characters at line 1 column 26");
    // Whitespace after the value, newlines included, does not count as trailing characters.
    EXPECT_TRUE(from_json<SetSecret>("{\"name\":\"n\",\"value\":\"v\"}\n\n"));
    // The byte 0xff cannot occur in UTF-8. It is the tenth byte, and the error is placed at the
    // closing quote after it, column 11.
    EXPECT_EQ(from_json_bytes<SetSecret>("{\"name\":\"\xff\",\"value\":\"v\"}").error().message(),
        "invalid unicode code point at line 1 column 11");
    // The same message and column through from_body, with the member's name in front.
    EXPECT_EQ(from_body<SetSecret>("{\"name\":\"\xff\",\"value\":\"v\"}").error().message(),
        "name: invalid unicode code point at line 1 column 11");
    // Lists of records are read the same way.
    auto list = from_json<std::vector<SetSecret>>(R"([{"name":"a","value":"1"},["b","2"]])");
    // These two checks stop the test on failure, because the lines after them dereference the
    // result and index its second element.
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // The second record was given in the array form, so both forms can be mixed in one list.
    EXPECT_EQ((*list)[1].name, "b");
}

} // namespace
} // namespace qlm::codec
