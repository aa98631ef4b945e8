/*
 * Feeds JSON texts to the decoders of the settings and skills request bodies and compares the
 * outcome: either a decoded value or a refusal message with its path, line and column. One table
 * holds the cases. A decodes row pairs a text with the expected struct, a refuses row pairs it
 * with the expected words, and test::run receives the rows together. Bodies may come as JSON
 * objects keyed by field name or as arrays in field order, and the rows show how omitted fields
 * are treated in either form. Small builders supply the expected nested configurations.
 */
#include "server/bodies/settings.hpp"
#include "server/bodies/skills.hpp"

#include "tests/unit/server_bodies/decode.hpp"

namespace qlm::bodies {
namespace {

using test::decodes;
using test::refuses;

// Expected counterpart of OLLAMA_JSON. The kind and base address must stay equal to those in that
// text, because rows for UpsertProvider and DraftTest decode the text and expect this value.
config::ProviderConfig ollama()
{
    config::ProviderConfig provider;
    provider.kind = config::ProviderKind::ollama;
    provider.base_url = "http://127.0.0.1:11434";
    return provider;
}
// Joined into larger bodies by concatenation, so it has to stay one complete JSON object. Only
// rows that decode use it, so lengthening it shifts no expected column.
constexpr char OLLAMA_JSON[] = R"({"kind":"ollama","base_url":"http://127.0.0.1:11434","locality":"local"})";

config::McpServerConfig stdio_server()
{
    // A default-constructed configuration is expected where the text gives just the kind stdio,
    // which ties the type's own defaults to the decoder's. Two spellings lead here: the plain
    // string "stdio" and the object {"stdio":null}.
    return config::McpServerConfig {};
}

// Columns count from 1. A missing field is reported at the closing brace, so {"name":"n"}, 12
// characters long, gives column 12. A repeated field is reported at the end of its second key,
// column 18 in {"name":"a","name":"b"}. An error inside a nested value is prefixed with its path,
// as in config.kind. Keys match by exact case and unknown ones are skipped, so
// {"Name":"n","value":"v"} fails for want of name. Changing the spacing of a refused input can
// therefore change its expected column.
TEST(SettingsBodies, DecodeWithTheirDefaultsAndRefusals)
{
    // A std::string, since two character arrays cannot be joined with +.
    std::string const provider = OLLAMA_JSON;
    // Default apart from kind and env. Its row is an array that stops after five of nine elements,
    // so whatever follows env keeps its default.
    config::McpServerConfig http_server;
    http_server.kind = config::McpKind::http;
    // The row for this value gives A twice, first 1 and then 2. In a map the later entry wins, so
    // 2 remains, whereas a repeated struct field such as name or bind is refused.
    http_server.env = {{"A", "2"}};
    // Leaving fields out is judged by form: {} decodes to a default ServerSettings, yet [null,
    // null] is refused as length 2 of 4, while DefaultsSet takes even []. For [] the reported
    // length is 1 with UpsertProvider but 0 with DefaultModel, because the leading id of
    // UpsertProvider may be absent and the count stops at the first element that may not. Number
    // rows test type limits: compact_at takes 255 and refuses 300, port takes 0 and refuses 70000,
    // and 18446744073709551615 is the largest u64.
    test::run({
        decodes(R"({"name":"n","value":"v","extra":{"deep":[1,{"x":null}]}})", SetSecret {"n", {"v"}}),
        decodes(R"(["n", "v"])", SetSecret {"n", {"v"}}),
        refuses<SetSecret>(R"({"name":"n"})", "missing field `value` at line 1 column 12"),
        refuses<SetSecret>("{}", "missing field `name` at line 1 column 2"),
        refuses<SetSecret>(R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"),
        refuses<SetSecret>(
            R"(["n"])", "invalid length 1, expected struct SetSecret with 2 elements at line 1 column 5"),
        refuses<SetSecret>(R"({"Name":"n","value":"v"})", "missing field `name` at line 1 column 24"),
        refuses<SetSecret>(
            R"("n")", "invalid type: string \"n\", expected struct SetSecret at line 1 column 3"),
        refuses<SetSecret>(
            "true", "invalid type: boolean `true`, expected struct SetSecret at line 1 column 4"),
        refuses<SetSecret>("", "EOF while parsing a value at line 1 column 0"),
        refuses<SetSecret>(R"(["n", "v", "w"])", "trailing characters at line 1 column 12"),

        decodes(R"({"config":)" + provider + "}", UpsertProvider {"", ollama(), std::nullopt}),
        decodes(R"(["ollama", )" + provider + "]", UpsertProvider {"ollama", ollama(), std::nullopt}),
        decodes(R"({"id":"o","config":)" + provider + R"(,"key":"sk"})",
            UpsertProvider {"o", ollama(), SecretText {"sk"}}),
        refuses<UpsertProvider>(
            "[]", "invalid length 1, expected struct UpsertProvider with 3 elements at line 1 column 2"),
        refuses<UpsertProvider>(
            R"({"id":null})", "id: invalid type: null, expected a string at line 1 column 10"),
        refuses<UpsertProvider>(R"({"config":"x"})",
            "config: invalid type: string \"x\", expected struct ProviderConfig at line 1 column 13"),
        refuses<UpsertProvider>(R"({"config":{"kind":"openai"}})",
            "config.kind: unknown variant `openai`, expected one of `anthropic`, `openai_compat`, `ollama` "
            "at line 1 column 26"),
        decodes(R"({"config":)" + provider + "}", DraftTest {"", ollama(), std::nullopt}),
        refuses<DraftTest>(
            "[]", "invalid length 1, expected struct DraftTest with 3 elements at line 1 column 2"),

        decodes(R"({"model":"ollama/llama3"})", DefaultModel {"ollama/llama3"}),
        refuses<DefaultModel>(
            "[]", "invalid length 0, expected struct DefaultModel with 1 element at line 1 column 2"),

        decodes("{}", DefaultsSet {}),
        decodes("[]", DefaultsSet {}),
        decodes(
            R"({"device":"n1","choices":[]})", DefaultsSet {std::nullopt, "n1", std::vector<std::string> {}}),
        decodes(R"([["a/b", "c/d"]])",
            DefaultsSet {std::vector<std::string> {"a/b", "c/d"}, std::nullopt, std::nullopt}),

        refuses<CreateKey>("{}", "missing field `label` at line 1 column 2"),
        decodes(R"({"label":"phone"})", CreateKey {"phone"}),

        decodes("{}", ServerSettings {}),
        decodes("[null, null, null, null]", ServerSettings {}),
        decodes(R"({"bind":"127.0.0.1","port":0,"compact_at":255,"require_auth":true})",
            ServerSettings {"127.0.0.1", 0, 255, true}),
        refuses<ServerSettings>(R"([null, null])",
            "invalid length 2, expected struct ServerSettings with 4 elements at line 1 column 12"),
        refuses<ServerSettings>(R"({"bind":null,"bind":"x"})", "duplicate field `bind` at line 1 column 19"),
        refuses<ServerSettings>(
            R"({"port":70000})", "port: invalid value: integer `70000`, expected u16 at line 1 column 13"),
        refuses<ServerSettings>(R"({"port":8080.0})",
            "port: invalid type: floating point `8080.0`, expected u16 at line 1 column 14"),
        refuses<ServerSettings>(
            R"({"port":"8080"})", "port: invalid type: string \"8080\", expected u16 at line 1 column 14"),
        refuses<ServerSettings>(R"({"compact_at":300})",
            "compact_at: invalid value: integer `300`, expected u8 at line 1 column 17"),
        refuses<ServerSettings>(R"({"require_auth":1})",
            "require_auth: invalid type: integer `1`, expected a boolean at line 1 column 17"),

        decodes(R"({"code":"ABCD-1234"})", JoinBody {"ABCD-1234"}),
        decodes("{}", SyncConfigBody {}),
        decodes(R"([true, null, 18446744073709551615, "desk"])",
            SyncConfigBody {true, std::nullopt, 18446744073709551615u, "desk"}),
        refuses<SyncConfigBody>(R"({"interval_secs":-5})",
            "interval_secs: invalid value: integer `-5`, expected u64 at line 1 column 19"),
        refuses<SyncConfigBody>(R"([true])",
            "invalid length 1, expected struct SyncConfigBody with 4 elements at line 1 column 6"),

        decodes(R"({"id":"fs","config":{"kind":"stdio"}})", UpsertMcp {"fs", stdio_server()}),
        decodes(R"(["fs", {"kind":{"stdio":null}}])", UpsertMcp {"fs", stdio_server()}),
        decodes(R"({"id":"w","config":[null, "http", null, [], {"A":"1","A":"2"}]})",
            UpsertMcp {"w", http_server}),
        refuses<UpsertMcp>(R"({"id":"fs","config":{}})", "config: missing field `kind` at line 1 column 22"),
        refuses<UpsertMcp>(R"({"id":"fs","config":{"kind":"Stdio"}})",
            "config.kind: unknown variant `Stdio`, expected `stdio` or `http` at line 1 column 35"),
        refuses<UpsertMcp>(R"({"id":"fs","config":{"kind":{"stdio":true}}})",
            "config.kind.stdio: invalid type: boolean `true`, expected unit at line 1 column 41"),
        refuses<UpsertMcp>(
            R"({"id":"fs","config":{"kind":null}})", "config.kind: expected value at line 1 column 29"),
        refuses<UpsertMcp>(R"({"id":"fs","config":[null]})",
            "config: invalid length 1, expected struct McpServerConfig with 9 elements at line 1 column 26"),
        refuses<UpsertMcp>(R"({"id":"fs","config":{"kind":"stdio","args":null}})",
            "config.args: invalid type: null, expected a sequence at line 1 column 47"),
        refuses<UpsertMcp>(R"({"id":"fs","config":{"kind":"stdio","enabled":null}})",
            "config.enabled: invalid type: null, expected a boolean at line 1 column 50"),
        refuses<UpsertMcp>(R"({"id":"fs","config":{"kind":"stdio","env":{"A":1}}})",
            "config.env.A: invalid type: integer `1`, expected a string at line 1 column 48"),
        refuses<UpsertMcp>(
            R"(["fs"])", "invalid length 1, expected struct UpsertMcp with 2 elements at line 1 column 6"),

        decodes(R"({"name":"n","description":"d","body":"b"})", SkillSave {std::nullopt, "n", "d", "b", {}}),
        decodes(R"([null, "n", "d", "b", ["writer"]])", SkillSave {std::nullopt, "n", "d", "b", {"writer"}}),
        refuses<SkillSave>(R"({"name":"n","body":"b"})", "missing field `description` at line 1 column 23"),
        refuses<SkillSave>(R"(["o", "n", "d"])",
            "invalid length 3, expected struct SkillSave with 5 elements at line 1 column 15"),
        refuses<SkillSave>(
            "[]", "invalid length 1, expected struct SkillSave with 5 elements at line 1 column 2"),

        refuses<ImportFolder>("{}", "missing field `path` at line 1 column 2"),
        refuses<ImportFolder>(R"("/skills")",
            "invalid type: string \"/skills\", expected struct ImportFolder at line 1 column 9"),
    });
}

} // namespace
} // namespace qlm::bodies
