/*
 * Reads TOML text into sample settings records and checks both the values and the exact wording of
 * the errors. parse() turns text into a tree of Value nodes that know their place in the text,
 * decode() fills a record from such a tree, and decode_document() goes from text to record and
 * puts the place in front of the error. The enums and records declared first are the targets that
 * most tests share. The last part builds very deep documents to check the nesting bound from both
 * sides.
 */
#include "core/toml/toml.hpp"

#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qlm::toml {
namespace {

// Three names, so that an unknown one is answered with the "expected one of" list; Place, with
// two, gets the "`local` or `cloud`" wording.
enum class Kind3 { anthropic, openai_compat, ollama };
QLM_ENUM(Kind3, {Kind3::anthropic, "anthropic"}, {Kind3::openai_compat, "openai_compat"},
    {Kind3::ollama, "ollama"});

enum class Place { local, cloud };
QLM_ENUM(Place, {Place::local, "local"}, {Place::cloud, "cloud"});

// Differs from the other enums through the specialization below: a number given here is reported
// as "invalid type: integer `5`, expected enum Strict", where the others say "wanted string or
// table".
enum class Strict { a, b };
QLM_ENUM(Strict, {Strict::a, "a"}, {Strict::b, "b"});

} // namespace

// The unnamed namespace is closed around this because a specialization cannot be declared inside
// it. It has to stand before the first decoding of Strict that would use the general template.
template <>
inline constexpr std::string_view enum_type_expectation<Strict> = "enum Strict";

namespace {

// Both fields are required, so the array form needs two elements and a missing `node` table cannot
// be made up from defaults.
struct Node {
    std::string id;
    std::string name;
    friend bool operator==(Node const&, Node const&) = default;
};
// Errors use the name given here and not that of the struct: "expected struct NodeConfig". The
// order of the fields is also the order in which the array form fills them.
QLM_RECORD_NAMED(Node, "NodeConfig", field(&Self::id, "id", required), field(&Self::name, "name", required));

// Every field has a default, so an empty array decodes to Server {}. The initial values here and
// the defaults in the record description are separate and have to agree for that comparison to
// hold.
struct Server {
    std::string bind = "0.0.0.0";
    std::uint16_t port = 7788;
    bool require_auth = false;
    friend bool operator==(Server const&, Server const&) = default;
};
QLM_RECORD_NAMED(Server, "ServerConfig", field(&Self::bind, "bind", defaulted("0.0.0.0")),
    field(&Self::port, "port", defaulted(std::uint16_t {7788})),
    field(&Self::require_auth, "require_auth", defaulted));

// The defaulted `name` stands between two required fields on purpose. The array form [\"r\"]
// passes over `name` at index 1 and fails at `command`, index 2, which gives "invalid length 2".
struct Runner {
    std::string id;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
    friend bool operator==(Runner const&, Runner const&) = default;
};
QLM_RECORD_NAMED(Runner, "RunnerConfig", field(&Self::id, "id", required),
    field(&Self::name, "name", defaulted), field(&Self::command, "command", required),
    field(&Self::args, "args", defaulted), field(&Self::cwd, "cwd", defaulted),
    field(&Self::env, "env", defaulted));

// Holds both kinds of enum. `enabled` defaults to true, so a reader that filled in a plain false
// for a missing key would be noticed.
struct Provider {
    Kind3 kind = Kind3::anthropic;
    std::string base_url;
    Place locality = Place::local;
    std::optional<std::string> secret;
    bool enabled = true;
    friend bool operator==(Provider const&, Provider const&) = default;
};
QLM_RECORD_NAMED(Provider, "ProviderConfig", field(&Self::kind, "kind", required),
    field(&Self::base_url, "base_url", required), field(&Self::locality, "locality", required),
    field(&Self::secret, "secret", defaulted), field(&Self::enabled, "enabled", defaulted(true)));

// One field for each number width, as the width decides the type named in an error: u8, u32, u64,
// f32.
struct Numbers {
    std::uint8_t small = 0;
    std::uint32_t middle = 0;
    std::uint64_t large = 0;
    std::int64_t signed_large = 0;
    float size = 0;
    std::vector<std::uint8_t> days;
    Strict strict = Strict::a;
    friend bool operator==(Numbers const&, Numbers const&) = default;
};
QLM_RECORD(Numbers, field(&Self::small, "small", defaulted), field(&Self::middle, "middle", defaulted),
    field(&Self::large, "large", defaulted), field(&Self::signed_large, "signed_large", defaulted),
    field(&Self::size, "size", defaulted), field(&Self::days, "days", defaulted),
    field(&Self::strict, "strict", defaulted));

// Only `node` is required. `folders` is an optional list so that a missing key and an empty list
// can be told apart.
struct Root {
    Node node;
    std::optional<Server> server;
    std::vector<Runner> runners;
    std::map<std::string, Provider> providers;
    Numbers numbers;
    std::optional<std::vector<std::string>> folders;
    friend bool operator==(Root const&, Root const&) = default;
};
QLM_RECORD_NAMED(Root, "AppConfig", field(&Self::node, "node", required),
    field(&Self::server, "server", defaulted), field(&Self::runners, "runners", defaulted),
    field(&Self::providers, "providers", defaulted), field(&Self::numbers, "numbers", defaulted),
    field(&Self::folders, "folders", defaulted));

constexpr char NODE[] = "node = { id = \"n1\", name = \"Desk\" }\n";

// A failure is reported with its full text, and an empty Root is returned so that the caller can
// go on comparing.
Root must_read(std::string const& text)
{
    auto root = decode_document<Root>(text);
    EXPECT_TRUE(root) << (root ? "" : root.error().full_text());
    return root ? *root : Root {};
}

TEST(TomlRead, EveryTableSpellingReadsTheSame)
{
    struct Case {
        char const* name;
        std::string text;
    };
    // The last case writes an enum as a table with one key, whose value may be an empty table or
    // an empty array: { ollama = {} } and { local = [] } are the same as the plain names.
    Case const cases[] = {
        {"sections and an array of tables",
            "[node]\nid = \"n1\"\nname = \"Desk\"\n[[runners]]\nid = \"r\"\ncommand = \"c\"\n"
            "[runners.env]\nA = \"1\"\n[providers.ollama]\nkind = \"ollama\"\nbase_url = \"u\"\nlocality = "
            "\"local\"\n"},
        {"inline tables",
            "node = { id = \"n1\", name = \"Desk\" }\nrunners = [{ id = \"r\", command = \"c\", env = { A = "
            "\"1\" } }]\n"
            "providers = { ollama = { kind = \"ollama\", base_url = \"u\", locality = \"local\" } }\n"},
        {"dotted keys",
            "node.id = \"n1\"\nnode.name = \"Desk\"\nrunners = [{ id = \"r\", command = \"c\", env.A = \"1\" "
            "}]\n"
            "providers.ollama.kind = \"ollama\"\nproviders.ollama.base_url = "
            "\"u\"\nproviders.ollama.locality = \"local\"\n"},
        {"array forms and the table form of enums",
            "node = [\"n1\", \"Desk\"]\nrunners = [[\"r\", \"\", \"c\", [], \"x\", { A = \"1\" }]]\n"
            "providers.ollama = [{ ollama = {} }, \"u\", { local = [] }]\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = must_read(c.text);
        EXPECT_EQ(root.node, (Node {"n1", "Desk"}));
        ASSERT_EQ(root.runners.size(), 1u);
        // The runner is compared field by field because the array form has to give a text for
        // `cwd` ("x") to reach `env` behind it, while the other spellings leave `cwd` out.
        EXPECT_EQ(root.runners[0].id, "r");
        EXPECT_EQ(root.runners[0].command, "c");
        EXPECT_EQ(root.runners[0].env, (std::map<std::string, std::string> {{"A", "1"}}));
        // Asserted before the lookup, as operator[] on a std::map would add a missing entry.
        ASSERT_EQ(root.providers.count("ollama"), 1u);
        EXPECT_EQ(
            root.providers["ollama"], (Provider {Kind3::ollama, "u", Place::local, std::nullopt, true}));
    }
}

TEST(TomlRead, MissingKeysTakeTheirDefaultsAndUnknownKeysAreSkipped)
{
    // Keys are matched by exact case: `Bind` is unknown and skipped like the nested `unknown`, so
    // `bind` keeps its default while `port` becomes 8000.
    auto root = must_read(std::string(NODE)
        + "unknown = { deep = [[1, 2], { x = 1979-05-27 }] }\n[server]\nport = 8000\nBind = \"x\"\n");
    ASSERT_TRUE(root.server);
    EXPECT_EQ(*root.server, (Server {"0.0.0.0", 8000, false}));
    EXPECT_TRUE(root.runners.empty());
    EXPECT_FALSE(root.folders) << "a missing optional list is none";

    auto empty_list = must_read(std::string(NODE) + "folders = []\n");
    ASSERT_TRUE(empty_list.folders);
    EXPECT_TRUE(empty_list.folders->empty()) << "an empty list is a value, not none";

    auto texts = must_read(std::string(NODE) + "[server]\nbind = \"  Mixed Case \"\n");
    EXPECT_EQ(texts.server->bind, "  Mixed Case ") << "texts are taken as they stand";
}

// The value of `v` in a one-line document.
Value value_of(std::string const& text)
{
    auto root = parse("v = " + text + "\n");
    EXPECT_TRUE(root) << (root ? "" : root.error().full_text());
    // find() points into the tree held by the local `root`, so the value is copied out before the
    // tree is gone.
    auto const* value = root ? root->find("v") : nullptr;
    return value ? *value : Value();
}

TEST(TomlRead, ArrayFormFillsKeysInOrderAndIgnoresExtraElements)
{
    struct Case {
        char const* name;
        char const* text;
        Server want;
    };
    // Elements go to bind, port and require_auth in that order. The third case therefore gives
    // port 1 and ignores both the text and the table after the third element, whatever their
    // types.
    Case const cases[] = {
        {"empty", "[]", Server {}},
        {"first element", "[\"127.0.0.1\"]", Server {"127.0.0.1", 7788, false}},
        {"every element and more", "[\"::1\", 1, true, \"extra\", { x = 1 }]", Server {"::1", 1, true}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = decode<Server>(value_of(c.text));
        ASSERT_TRUE(server) << server.error().message;
        EXPECT_EQ(*server, c.want);
    }

    // Three elements reach just as far as `command`, the last required field; args, cwd and env
    // take their defaults.
    auto runner = decode<Runner>(value_of("[\"r\", \"n\", \"c\"]"));
    ASSERT_TRUE(runner) << runner.error().message;
    EXPECT_EQ(*runner, (Runner {"r", "n", "c", {}, std::nullopt, {}}));
}

TEST(TomlRead, NumbersFitTheirWidthAndFloatsTakeIntegers)
{
    // 255 and 4294967295 are the largest u8 and u32. For `large` the limit is that of TOML's
    // signed 64-bit integers, so the upper half of u64 is not reached.
    auto root = must_read(std::string(NODE)
        + "[numbers]\nsmall = 255\nmiddle = 4294967295\nlarge = 9223372036854775807\nsigned_large = -5\n"
          "size = 3\ndays = [1, 7, 8]\n");
    EXPECT_EQ(root.numbers.small, 255);
    EXPECT_EQ(root.numbers.middle, 4294967295u);
    EXPECT_EQ(root.numbers.large, 9223372036854775807u);
    EXPECT_EQ(root.numbers.signed_large, -5);
    EXPECT_EQ(root.numbers.size, 3.0f);
    EXPECT_EQ(root.numbers.days, (std::vector<std::uint8_t> {1, 7, 8}));

    auto fraction = must_read(std::string(NODE) + "numbers.size = 1.1\n");
    // The decimal text must arrive as the same float that the compiler makes of 1.1f; a value kept
    // in double precision would not compare equal.
    EXPECT_EQ(fraction.numbers.size, 1.1f);
}

TEST(TomlRead, FailuresNameTheKeyPathAndTheProblem)
{
    struct Case {
        char const* name;
        std::string text;
        // The bare problem, without place or path. decode() must give exactly this text, and the
        // message of decode_document() must end with it.
        char const* message;
        // Keys from the root joined by dots, without quoting ("providers.my id"). Array positions
        // are left out, so an element of `days` is reported as "numbers.days"; a failure at the
        // root has an empty path.
        char const* keys;
    };
    std::string node = NODE;
    // Some rows fix less obvious behaviour. A date acts as a table: it is a "map" where a text is
    // expected, and a record finds its first required field missing. A float is refused for an
    // integer even when whole. An enum inside an array form is reported at the array, as elements
    // add nothing to the path. Entries are decoded in file order, so `b` fails before `a` although
    // the std::map would sort `a` first.
    Case const cases[] = {
        {"missing record at the root", "[server]\n", "missing field `node`", ""},
        {"missing field in a section", "[node]\nid = \"x\"\n", "missing field `name`", "node"},
        {"text for an integer", node + "[server]\nport = \"7788\"\n",
            "invalid type: string \"7788\", expected u16", "server.port"},
        {"integer above the width", node + "[server]\nport = 70000\n",
            "invalid value: integer `70000`, expected u16", "server.port"},
        {"negative for unsigned", node + "[server]\nport = -1\n", "invalid value: integer `-1`, expected u16",
            "server.port"},
        {"float for an integer", node + "[server]\nport = 12.5\n",
            "invalid type: floating point `12.5`, expected u16", "server.port"},
        {"whole float for an integer", node + "[server]\nport = 5.0\n",
            "invalid type: floating point `5.0`, expected u16", "server.port"},
        {"text for a boolean", node + "server.require_auth = \"true\"\n",
            "invalid type: string \"true\", expected a boolean", "server.require_auth"},
        {"date for a text", node + "server.bind = 1979-05-27T07:32:00Z\n",
            "invalid type: map, expected a string", "server.bind"},
        {"text for a list", node + "runners = \"x\"\n", "invalid type: string \"x\", expected a sequence",
            "runners"},
        {"list for a keyed table", node + "providers = []\n", "invalid type: sequence, expected a map",
            "providers"},
        {"text for a record", "node = \"x\"\n", "invalid type: string \"x\", expected struct NodeConfig",
            "node"},
        {"boolean for a record", "node = true\n", "invalid type: boolean `true`, expected struct NodeConfig",
            "node"},
        {"date for a record", "node = 1979-05-27\n", "missing field `id`", "node"},
        {"missing field in an array of tables", node + "[[runners]]\nid = \"r\"\n", "missing field `command`",
            "runners"},
        {"wrong type in a table of texts", node + "[[runners]]\nid = \"r\"\ncommand = \"c\"\nenv.A = 1\n",
            "invalid type: integer `1`, expected a string", "runners.env.A"},
        {"array form too short", "node = [\"x\"]\n",
            "invalid length 1, expected struct NodeConfig with 2 elements", "node"},
        {"array form empty", "node = []\n", "invalid length 0, expected struct NodeConfig with 2 elements",
            "node"},
        {"array form passes over defaults", node + "runners = [[\"r\"]]\n",
            "invalid length 2, expected struct RunnerConfig with 6 elements", "runners"},
        {"unknown variant of three",
            node + "providers.x = { kind = \"openai\", base_url = \"u\", locality = \"local\" }\n",
            "unknown variant `openai`, expected one of `anthropic`, `openai_compat`, `ollama`",
            "providers.x.kind"},
        {"unknown variant of two", node + "providers.x = [\"ollama\", \"u\", \"Local\"]\n",
            "unknown variant `Local`, expected `local` or `cloud`", "providers.x"},
        {"table form with two names",
            node
                + "providers.x = { kind = \"ollama\", base_url = \"u\", locality = { cloud = {}, local = {} "
                  "} }\n",
            "wanted exactly 1 element, more than 1 element", "providers.x.locality"},
        {"table form empty", node + "providers.x = { kind = \"ollama\", base_url = \"u\", locality = {} }\n",
            "wanted exactly 1 element, found 0 elements", "providers.x.locality"},
        {"table form unknown name",
            node + "providers.x = { kind = { sse = {} }, base_url = \"u\", locality = \"local\" }\n",
            "unknown variant `sse`, expected one of `anthropic`, `openai_compat`, `ollama`",
            "providers.x.kind"},
        {"table form over a table",
            node
                + "providers.x = { kind = \"ollama\", base_url = \"u\", locality = { cloud = { a = 1 } } }\n",
            "expected empty table", "providers.x.locality"},
        {"table form over an array",
            node + "providers.x = { kind = \"ollama\", base_url = \"u\", locality = { cloud = [1] } }\n",
            "expected empty array", "providers.x.locality"},
        {"table form over a number",
            node + "providers.x = { kind = \"ollama\", base_url = \"u\", locality = { cloud = 1 } }\n",
            "expected table, found integer", "providers.x.locality"},
        {"enum given a number",
            node + "providers.x = { kind = \"ollama\", base_url = \"u\", locality = 5 }\n",
            "wanted string or table", "providers.x.locality"},
        {"enum with its own type error", node + "numbers.strict = 5\n",
            "invalid type: integer `5`, expected enum Strict", "numbers.strict"},
        {"missing required field of an entry",
            node + "[providers.\"my id\"]\nkind = \"ollama\"\nbase_url = \"u\"\n", "missing field `locality`",
            "providers.my id"},
        {"first failing entry in file order", node + "[providers.b]\nkind = 1\n[providers.a]\nkind = 2\n",
            "wanted string or table", "providers.b.kind"},
        {"u8 above its width", node + "numbers.small = 256\n", "invalid value: integer `256`, expected u8",
            "numbers.small"},
        {"u32 above its width", node + "numbers.middle = 4294967296\n",
            "invalid value: integer `4294967296`, expected u32", "numbers.middle"},
        {"u64 below zero", node + "numbers.large = -1\n", "invalid value: integer `-1`, expected u64",
            "numbers.large"},
        {"list element above its width", node + "numbers.days = [1, 256]\n",
            "invalid value: integer `256`, expected u8", "numbers.days"},
        {"text for a float", node + "numbers.size = \"x\"\n", "invalid type: string \"x\", expected f32",
            "numbers.size"},
        {"text for an optional list", node + "folders = \"x\"\n",
            "invalid type: string \"x\", expected a sequence", "folders"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = parse(c.text);
        // The texts are valid TOML, so the failure has to come from decoding and not from parsing.
        ASSERT_TRUE(root) << root.error().full_text();
        auto decoded = decode<Root>(*root);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message, c.message);
        EXPECT_EQ(decoded.error().key_path(), c.keys);

        // The same text through the one-step reader: the place may be put in front, so only the
        // end of the message is compared.
        auto whole = decode_document<Root>(c.text);
        ASSERT_FALSE(whole);
        EXPECT_TRUE(whole.error().is(ErrorKind::InvalidInput));
        EXPECT_TRUE(whole.error().message().ends_with(c.message)) << whole.error().message();
    }
}

TEST(TomlRead, ErrorsShowTheOffendingLine)
{
    struct Case {
        char const* name;
        std::string text;
        char const* shown;
    };
    // The carets cover the whole offending value: `port = ` takes 7 characters, so the value
    // starts at column 8 and its quotes make 6 carets. A missing field has no value to point at
    // and marks the table's header. In the third case the two non-ASCII characters take 5 bytes
    // but count as 2 columns, giving 32 and not 35. In the fourth, the two-digit line number
    // widens the margin by one.
    Case const cases[] = {
        {"a value", std::string(NODE) + "[server]\nport = \"7788\"\n",
            "TOML parse error at line 3, column 8\n"
            "  |\n"
            "3 | port = \"7788\"\n"
            "  |        ^^^^^^\n"
            "invalid type: string \"7788\", expected u16"},
        {"a section header", "[node]\nid = \"x\"\n",
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | [node]\n"
            "  | ^^^^^^\n"
            "missing field `name`"},
        {"columns count characters",
            std::string(NODE) + "server = { bind = \"\xc3\xa9\xe2\x82\xac\", port = \"x\" }\n",
            "TOML parse error at line 2, column 32\n"
            "  |\n"
            "2 | server = { bind = \"\xc3\xa9\xe2\x82\xac\", port = \"x\" }\n"
            "  |                                ^^^\n"
            "invalid type: string \"x\", expected u16"},
        {"a wide line number", std::string(NODE) + std::string(8, '\n') + "[server]\nport = true\n",
            "TOML parse error at line 11, column 8\n"
            "   |\n"
            "11 | port = true\n"
            "   |        ^^^^\n"
            "invalid type: boolean `true`, expected u16"},
        {"no position at the root", "[server]\n", "missing field `node`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_document<Root>(c.text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), c.shown);
    }
}

TEST(TomlRead, ErrorsOfBuiltValuesShowTheKeyPath)
{
    // Values built in code have no place in a text, so the error names the key path in a last line
    // instead of showing the source.
    Value server = Value::table();
    server.insert("port", Value::string("7788"));
    Value root = Value::table();
    // The empty array makes `node` fail first, for want of its two elements.
    root.insert("node", Value::array());
    auto node_error = decode<Root>(root);
    ASSERT_FALSE(node_error);
    EXPECT_EQ(node_error.error().render(""),
        "invalid length 0, expected struct NodeConfig with 2 elements\nin `node`");

    Value node = Value::array();
    node.push(Value::string("n"));
    node.push(Value::string("m"));
    // Replaces the empty array under the same key. With `node` now valid, decoding gets as far as
    // the text in `server.port`.
    root.insert("node", node);
    root.insert("server", server);
    auto port_error = decode<Root>(root);
    ASSERT_FALSE(port_error);
    EXPECT_EQ(port_error.error().render(""), "invalid type: string \"7788\", expected u16\nin `server.port`");
}

TEST(TomlRead, DocumentsThatDoNotParseFailWithTheirPlace)
{
    struct Case {
        char const* name;
        std::string text;
        // Only the start of the message. A header ending in "column " leaves the column open; one
        // ending in a newline fixes it. For the lone "[" that is column 2, one past the end of the
        // text.
        char const* header;
    };
    Case const cases[] = {
        {"a key given twice", "a = 1\na = 2\n", "TOML parse error at line 2, column "},
        {"a table given twice", "[t]\n[t]\n", "TOML parse error at line 2, column "},
        {"not UTF-8", "a = \"\xff\"\n", "TOML parse error at line 1, column "},
        {"an unclosed string", "a = \"x\n", "TOML parse error at line 1, column "},
        {"an integer beyond 64 bits", "a = 99999999999999999999\n", "TOML parse error at line 1, column "},
        {"a header of one dot", "[.]\n", "TOML parse error at line 1, column 2\n"},
        {"a header cut short", "[", "TOML parse error at line 1, column 2\n"},
        {"a header of a sign", "[!]\n", "TOML parse error at line 1, column 2\n"},
        {"a header of two dots", "[..]\n", "TOML parse error at line 1, column 2\n"},
        {"an array header of one dot", "[[.]]\n", "TOML parse error at line 1, column 3\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().is(ErrorKind::Parse));
        EXPECT_TRUE(parsed.error().message().starts_with(c.header)) << parsed.error().message();
        EXPECT_NE(parsed.error().message().find("\n  |"), std::string::npos) << parsed.error().message();
        // The message quotes the source line, so this must hold even for the input that is not
        // UTF-8.
        EXPECT_TRUE(text::is_valid_utf8(parsed.error().message())) << parsed.error().message();
    }
    // Both bad bytes in the shown line, the one that caused the error and the cut-off character in
    // the comment behind it, appear as U+FFFD (bytes EF BF BD).
    auto not_utf8 = parse("a = \"\xff\" # caf\xc3\n");
    ASSERT_FALSE(not_utf8);
    EXPECT_NE(
        not_utf8.error().message().find("\n1 | a = \"\xef\xbf\xbd\" # caf\xef\xbf\xbd\n"), std::string::npos)
        << not_utf8.error().message();
}

TEST(TomlRead, ALineEndingBackslashKeepsTheCharactersAfterIt)
{
    // Characters of the Latin-1, Greek, Cyrillic and CJK punctuation blocks, right after the lines
    // a backslash joined.
    for (std::string const joined : {"\xc2\xa7", "\xce\xbc", "\xd0\x96", "\xe3\x80\x81"}) {
        SCOPED_TRACE(joined);
        // The backslash removes the line break and the two spaces after it. Trimming must stop at
        // the first byte of `joined`, which is above 0x7F in each case, and keep the character
        // whole.
        auto root = parse("s = \"\"\"\\\n  " + joined + "x\"\"\"\n");
        ASSERT_TRUE(root) << root.error().message();
        EXPECT_EQ(root->find("s")->text(), joined + "x");
    }
}

TEST(TomlRead, TablesKeepTheOrderOfTheFile)
{
    // The keys are out of alphabetical order, so a tree that sorted its tables would fail.
    auto root = parse("zeta = 1\nalpha = 2\n[m]\ny = 1\n[b]\nx = 1\n");
    ASSERT_TRUE(root);
    std::vector<std::string> keys;
    for (auto const& entry : root->entries())
        keys.push_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string> {"zeta", "alpha", "m", "b"}));
    // In `alpha = 2` the value is the ninth character. Lines and columns count from 1 and the end
    // column is the one after the last character, hence 9 to 10.
    EXPECT_EQ(root->find("alpha")->span(), (Span {{2, 9}, {2, 10}}));
}

} // namespace
} // namespace qlm::toml

namespace qlm::toml {
namespace {

// A document of a deep shape: its text and where its first level beyond the bound stands.
struct Deep {
    std::string text;
    // Line and column stay 0 when the document does not go beyond the bound.
    std::size_t line = 0;
    std::size_t column = 0;
};

// Builds a document part by part; `level` counts key parts and arrays as the bound does.
class DeepWriter {
public:
    // Appends `piece`; when it opens a level, that level may be the first beyond the bound.
    void add(std::string_view piece, bool opens_level = false)
    {
        // The level is counted only for pieces that open one, and the equality holds just once, so
        // later levels do not overwrite the place. It is noted before the piece is appended and so
        // points at its first character.
        if (opens_level && ++m_level == MAX_NESTING + 1) {
            m_deep.line = m_line;
            // Columns count from 1: in "a.a" the second key part starts after 2 characters and
            // gets column 3. Byte counts serve as columns because the shapes are written in ASCII.
            m_deep.column = m_deep.text.size() - m_line_start + 1;
        }
        for (char c : piece) {
            m_deep.text += c;
            if (c == '\n') {
                ++m_line;
                // The offset just after the newline, where the next line begins.
                m_line_start = m_deep.text.size();
            }
        }
    }
    // Moves the document out, so the writer is not to be used afterwards.
    Deep take() { return std::move(m_deep); }

private:
    Deep m_deep;
    std::size_t m_level = 0;
    std::size_t m_line = 1;
    std::size_t m_line_start = 0;
};

// The shapes that nest, each as a document of `parts` levels (one less for the pairs of levels).
std::vector<std::pair<char const*, Deep>> deep_shapes(std::size_t parts)
{
    std::vector<std::pair<char const*, Deep>> shapes;
    // Each shape gets a new writer, so levels and lines start afresh.
    auto shape = [&](char const* name, auto build) {
        DeepWriter out;
        build(out);
        shapes.emplace_back(name, out.take());
    };
    // Each key part opens a level; the dots between them do not.
    auto dotted = [&](DeepWriter& out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0)
                out.add(".");
            out.add("a", true);
        }
    };
    shape("a dotted key", [&](DeepWriter& out) {
        dotted(out, parts);
        out.add(" = 1\n");
    });
    shape("a table header", [&](DeepWriter& out) {
        out.add("[");
        dotted(out, parts);
        out.add("]\n");
    });
    shape("an array-of-tables header", [&](DeepWriter& out) {
        out.add("[[");
        dotted(out, parts - 1);
        // The array itself is a level on top of its key parts and is counted at the first closing
        // bracket. That is why the header has only parts - 1 keys, and why a header one level too
        // deep is reported at that bracket.
        out.add("]", true);
        out.add("]\n");
    });
    shape("inline tables", [&](DeepWriter& out) {
        out.add("a", true);
        // The brace opens no level, only the key inside it does. With 3 parts this writes `a = {a
        // = {a = 1}}`, which has parts - 1 braces to close.
        for (std::size_t i = 1; i < parts; ++i) {
            out.add(" = {");
            out.add("a", true);
        }
        out.add(" = 1" + std::string(parts - 1, '}') + "\n");
    });
    shape("arrays", [&](DeepWriter& out) {
        out.add("a", true);
        out.add(" = ");
        // The key is the first level, so parts - 1 brackets follow: 3 parts give `a = [[1]]`.
        for (std::size_t i = 1; i < parts; ++i)
            out.add("[", true);
        out.add("1" + std::string(parts - 1, ']') + "\n");
    });
    shape("arrays over lines", [&](DeepWriter& out) {
        out.add("a", true);
        out.add(" = ");
        for (std::size_t i = 1; i < parts; ++i) {
            out.add("[", true);
            out.add("\n");
        }
        out.add("1" + std::string(parts - 1, ']') + "\n");
    });
    shape("dotted keys in an inline table", [&](DeepWriter& out) {
        out.add("a", true);
        out.add(" = { ");
        dotted(out, parts - 1);
        out.add(" = 1 }\n");
    });
    shape("tables in arrays in tables", [&](DeepWriter& out) {
        out.add("a", true);
        out.add(" = ");
        // Each pair adds two levels, an array and the key in its table, on top of the first key. 5
        // parts give 2 pairs: `a = [{ a = [{ a = 1 }] }]`. An even count, such as 8, rounds down
        // to 3 pairs and 7 levels.
        std::size_t const pairs = (parts - 1) / 2;
        for (std::size_t i = 0; i < pairs; ++i) {
            out.add("[", true);
            out.add("{ ");
            out.add("a", true);
            out.add(" = ");
        }
        out.add("1");
        for (std::size_t i = 0; i < pairs; ++i)
            out.add(" }]");
        out.add("\n");
    });
    shape("quoted parts and white space", [&](DeepWriter& out) {
        // Each of these is one level, also `"a.b"` with its dot and `'[{'` with its brackets,
        // since quoted text has no structure. White space around the dots changes nothing either.
        constexpr std::string_view PARTS[] = {"\"a\"", "'a'", "a", "\"a.b\"", "'[{'"};
        constexpr std::string_view DOTS[] = {". ", " .", " . ", "\t.", "."};
        for (std::size_t i = 0; i < parts; ++i) {
            if (i > 0)
                out.add(DOTS[i % 5]);
            out.add(PARTS[i % 5], true);
        }
        out.add(" = 1\n");
    });
    shape("a header and a dotted key below it", [&](DeepWriter& out) {
        // The brackets and braces in the string, in the comment and in the multi-line string below
        // are decoys that must not count. The keys `top` and `s` are not counted because they lie
        // off the deepest path.
        out.add("top = \"[[[{{{\" # [[[[\n[");
        dotted(out, parts / 2);
        out.add("]\ns = '''\n[[[\n'''\n");
        // Keys under a header go on from the header's depth, so the two halves add up to `parts`,
        // also for an odd number: 7 is 3 + 4.
        dotted(out, parts - parts / 2);
        out.add(" = 1\n");
    });
    return shapes;
}

TEST(TomlRead, NestingBeyondTheBoundIsRefusedWithItsPlace)
{
    for (auto const& [name, deep] : deep_shapes(60'000)) {
        SCOPED_TRACE(name);
        auto parsed = parse(deep.text);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().is(ErrorKind::Parse));
        auto const& message = parsed.error().message();
        // The place must be that of the first level beyond the bound, not the end of the document
        // or its deepest point.
        EXPECT_TRUE(message.starts_with(
            fmt::format("TOML parse error at line {}, column {}\n", deep.line, deep.column)))
            << message.substr(0, 200);
        EXPECT_TRUE(message.ends_with("\n" + nested_too_deep_message())) << message.substr(0, 200);
        // The line is shown around the place, not whole.
        EXPECT_LT(message.size(), 1000u);
        // Every reader of a settings file goes through the same refusal.
        auto decoded = decode_document<Root>(deep.text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), message);
    }
}

TEST(TomlRead, NestingUpToTheBoundReadsAndIsWrittenBack)
{
    // One level more would be refused, so this is the deepest input that parsing, writing and
    // decoding have to cope with.
    for (auto const& [name, deep] : deep_shapes(MAX_NESTING)) {
        SCOPED_TRACE(name);
        auto parsed = parse(deep.text);
        ASSERT_TRUE(parsed) << parsed.error().message();
        auto written = write_document(*parsed);
        auto again = parse(written);
        ASSERT_TRUE(again) << again.error().message() << "\n" << written;
        // The written text is compared with a second writing and not with the input, whose
        // spelling of tables may differ from the writer's.
        EXPECT_EQ(write_document(*again), written);
        // None of the shapes has the required `node`, so decoding must come back with an error.
        EXPECT_FALSE(decode<Root>(*parsed));
    }
    // Brackets and dots in strings and comments are text.
    std::string const many(60'000, '[');
    // Each kind of string, a comment and a quoted key hold far more brackets or dots than the
    // bound allows levels.
    std::string const texts = "a = \"" + many + "\"\nb = '" + many + "'\n# " + many + "\nc = \"\"\"\n" + many
        + "\"\"\"\nd = '''" + many + "'''\n\"" + std::string(60'000, '.') + "\" = 1\n";
    auto parsed = parse(texts);
    ASSERT_TRUE(parsed) << parsed.error().message().substr(0, 300);
    // TOML drops a line break right after the opening quotes, so `c` is exactly the brackets.
    EXPECT_EQ(parsed->find("c")->text(), many);
}

TEST(TomlRead, ALongLineIsShownAroundThePlace)
{
    // `a = '` is 5 characters, the b's reach 305, the closing quote is 306 and the space 307,
    // which puts the stray x at column 308.
    std::string const line = "a = '" + std::string(300, 'b') + "' x";
    auto parsed = parse(line + "\n");
    ASSERT_FALSE(parsed);
    auto const& message = parsed.error().message();
    EXPECT_TRUE(message.starts_with("TOML parse error at line 1, column 308\n")) << message;
    // The last 160 characters, as the place is near the end.
    auto const shown = "1 | \u2026" + std::string(157, 'b') + "' x\n  |" + std::string(161, ' ') + "^\n";
    EXPECT_NE(message.find(shown), std::string::npos) << message;
}

} // namespace
} // namespace qlm::toml
