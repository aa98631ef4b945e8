/*
 * Checks the decoding of request bodies for devices, support messages, switches, decisions, peers
 * and storage clearing. Each table entry pairs a JSON text with a record or a refusal text, and
 * `test::run` tries them one after another without carrying anything over. The cases centre on the
 * difference between a value that is absent, null, empty or of the wrong type, since these records
 * do not treat those alike.
 */
#include "server/bodies/devices.hpp"

#include "tests/unit/server_bodies/decode.hpp"

namespace qlm::bodies {
namespace {

using test::decodes;
using test::refuses;

// `PeerBody` keeps an absent list apart from an empty one: null or no `addresses` gives no value,
// while `[]` gives a list with no entries. The expected record therefore spells out
// `std::vector<std::string> {}`, as a bare `{}` would mean no value. Its array form needs both
// positions, so `[null, null]` decodes and `[]` does not. Entries are kept as sent, including the
// blanks around an address and an empty string.
TEST(DeviceBodies, DecodeWithTheirDefaultsAndRefusals)
{
    // `number` in `Decide` is a signed 64-bit integer that becomes 0 when left out, so a decoded 0
    // does not tell whether the caller sent it. 9223372036854775808 is one above the largest such
    // integer and is refused as an invalid value, while `7.0` and "7" are refused for their type.
    // A failed `ASSERT` in a case leaves only that case's check, so later entries still run.
    test::run({
        decodes(R"({"node_id":"n1","name":"Desk"})", DeviceRename {"n1", "Desk"}),
        refuses<DeviceRename>(R"({"node_id":"n1"})", "missing field `name` at line 1 column 16"),
        refuses<DeviceRename>("{}", "missing field `node_id` at line 1 column 2"),

        decodes(R"(["n1"])", NodeForget {"n1"}),
        decodes(R"(["n1"])", DeviceId {"n1"}),
        refuses<NodeForget>(
            "[]", "invalid length 0, expected struct NodeForget with 1 element at line 1 column 2"),
        refuses<DeviceId>(
            "[]", "invalid length 0, expected struct DeviceId with 1 element at line 1 column 2"),

        refuses<LocalRestoreBody>("{}", "missing field `file` at line 1 column 2"),
        refuses<ReportBody>("{}", "missing field `text` at line 1 column 2"),
        refuses<Code>("{}", "missing field `code` at line 1 column 2"),
        refuses<OpenUrl>("{}", "missing field `url` at line 1 column 2"),
        decodes(R"({"file":"~/b.qlmb"})", LocalRestoreBody {"~/b.qlmb"}),

        decodes("{}", SupportBody {}),
        decodes("[]", SupportBody {}),
        decodes(R"(["help", "data:image/jpeg;base64,AA", "", "a chat"])",
            SupportBody {"help", "data:image/jpeg;base64,AA", "", "a chat"}),
        // The page sends null for a recording or a picture it does not have, and so may any caller.
        decodes(R"({"text":"typed","audio":null,"picture":null})", SupportBody {"typed", {}, {}, ""}),
        decodes(R"({"audio":"data:audio/wav;base64,AA","picture":null,"page":"a chat"})",
            SupportBody {"", {}, "data:audio/wav;base64,AA", "a chat"}),
        decodes(R"(["t", null, null, "x"])", SupportBody {"t", {}, {}, "x"}),
        refuses<SupportBody>(R"({"text":null})", "text: invalid type: null, expected a string at line 1 column 12"),
        refuses<SupportBody>(
            R"({"audio":7})", "audio: invalid type: integer `7`, expected a string at line 1 column 10"),

        decodes(R"({"on":true})", OnOff {true}),
        refuses<OnOff>(R"({"on":1})", "on: invalid type: integer `1`, expected a boolean at line 1 column 7"),
        refuses<OnOff>(
            R"({"on":"true"})", "on: invalid type: string \"true\", expected a boolean at line 1 column 12"),

        decodes(R"({"id":"p","approve":false})", Decide {"p", false, 0}),
        decodes(R"({"id":"p","approve":true,"number":-7})", Decide {"p", true, -7}),
        decodes(R"(["p", true])", Decide {"p", true, 0}),
        refuses<Decide>(
            R"(["p"])", "invalid length 1, expected struct Decide with 3 elements at line 1 column 5"),
        refuses<Decide>(R"({"id":"p","approve":true,"number":7.0})",
            "number: invalid type: floating point `7.0`, expected i64 at line 1 column 37"),
        refuses<Decide>(R"({"id":"p","approve":true,"number":"7"})",
            "number: invalid type: string \"7\", expected i64 at line 1 column 37"),
        refuses<Decide>(R"({"id":"p","approve":true,"number":null})",
            "number: invalid type: null, expected i64 at line 1 column 38"),
        refuses<Decide>(R"({"id":"p","approve":true,"number":9223372036854775808})",
            "number: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 53"),

        decodes("{}", PeerBody {}),
        decodes("[null, null]", PeerBody {}),
        decodes(R"({"addresses":[]})", PeerBody {std::nullopt, std::vector<std::string> {}}),
        decodes(R"({"name":"Laptop","addresses":[" 10.0.0.2 ", "", "host"]})",
            PeerBody {"Laptop", std::vector<std::string> {" 10.0.0.2 ", "", "host"}}),
        refuses<PeerBody>(
            "[]", "invalid length 0, expected struct PeerBody with 2 elements at line 1 column 2"),

        decodes(R"({"url":"https://example.org","target":"_blank"})", OpenUrl {"https://example.org"}),

        decodes("{}", StorageClear {}),
        decodes(R"({"dir":"tmp","leftover":"llama.part"})", StorageClear {"tmp", "llama.part"}),
    });
}

} // namespace
} // namespace qlm::bodies
