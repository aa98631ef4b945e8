#include "server/bodies/people.hpp"
#include "server/bodies/shared.hpp"

#include "tests/unit/server_bodies/decode.hpp"

namespace qlm::bodies {
namespace {

using test::decodes;
using test::refuses;

TEST(SharedChatBodies, DecodeWithTheirDefaultsAndRefusals)
{
    test::run({
        decodes(R"({"session":"s","people":[]})", SharedFrom {"s", {}, false}),
        decodes(R"(["s", ["a1", "a2", "a1"]])", SharedFrom {"s", {"a1", "a2", "a1"}, false}),
        refuses<SharedFrom>(
            R"(["s"])", "invalid length 1, expected struct SharedFrom with 3 elements at line 1 column 5"),
        refuses<SharedFrom>(R"({"session":"s","people":null})",
            "people: invalid type: null, expected a sequence at line 1 column 28"),
        refuses<SharedFrom>(R"({"session":"s","people":[],"history":true,"history":false})",
            "duplicate field `history` at line 1 column 51"),

        decodes(R"({"chat":"c","people":["a"],"history":true})", SharedAdd {"c", {"a"}, true}),
        refuses<SharedAdd>(R"({"chat":"c"})", "missing field `people` at line 1 column 12"),

        decodes(R"({"chat":"c"})", SharedSend {"c", "", ""}),
        decodes(R"(["c"])", SharedSend {"c", "", ""}),
        decodes(R"(["c", "hi", "writer"])", SharedSend {"c", "hi", "writer"}),
        refuses<SharedSend>(R"({"chat":"c","agent":null})",
            "agent: invalid type: null, expected a string at line 1 column 24"),

        decodes(R"({"chat":"c","account":"me"})", SharedRemove {"c", "me"}),
        refuses<SharedRemove>(
            R"(["c"])", "invalid length 1, expected struct SharedRemove with 2 elements at line 1 column 5"),

        decodes(
            R"({"chat":"c","id":"h","send":true,"text":null})", SharedRelease {"c", "h", true, std::nullopt}),
        decodes(R"({"chat":"c","id":"h","send":true})", SharedRelease {"c", "h", true, std::nullopt}),
        decodes(R"(["c", "h", false])", SharedRelease {"c", "h", false, std::nullopt}),
        decodes(R"(["c", "h", true, "edited"])", SharedRelease {"c", "h", true, "edited"}),
        refuses<SharedRelease>(R"({"chat":"c","id":"h"})", "missing field `send` at line 1 column 21"),
        refuses<SharedRelease>(R"(["c", "h"])",
            "invalid length 2, expected struct SharedRelease with 4 elements at line 1 column 10"),
        refuses<SharedRelease>(R"({"chat":"c","id":"h","send":true,"text":null,"text":"x"})",
            "duplicate field `text` at line 1 column 51"),

        decodes(R"({"chat":"c","seq":-1})", SharedDelete {"c", -1, false}),
        decodes(R"(["c", 7])", SharedDelete {"c", 7, false}),
        decodes(R"({"chat":"c","seq":7,"For_all":true})", SharedDelete {"c", 7, false}),
        refuses<SharedDelete>(R"({"chat":"c","seq":1.0})",
            "seq: invalid type: floating point `1.0`, expected i64 at line 1 column 21"),
        refuses<SharedDelete>(
            R"({"chat":"c","seq":"7"})", "seq: invalid type: string \"7\", expected i64 at line 1 column 21"),
        refuses<SharedDelete>(R"({"chat":"c","seq":9223372036854775808})",
            "seq: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37"),

        decodes(R"({"chat":"c","on":false})", SharedFullSend {"c", false}),
        refuses<SharedFullSend>(R"({"chat":"c"})", "missing field `on` at line 1 column 12"),
        refuses<SharedFullSend>(R"(["c"])",
            "invalid length 1, expected struct SharedFullSend with 2 elements at line 1 column 5"),
    });
}

TEST(PeopleBodies, DecodeWithTheirDefaultsAndRefusals)
{
    test::run({
        decodes(R"({"to":"ann"})", PeopleTo {"ann", ""}),
        decodes(R"(["ann"])", PeopleTo {"ann", ""}),
        decodes(R"(["ann", "ann@example.org"])", PeopleTo {"ann", "ann@example.org"}),
        refuses<PeopleTo>(R"({"email":"a@b"})", "missing field `to` at line 1 column 15"),
        refuses<PeopleTo>(
            R"({"to":"ann","email":"","email":""})", "duplicate field `email` at line 1 column 30"),

        decodes(R"({"account":"a1","accept":true})", PeopleAnswer {"a1", true}),
        refuses<PeopleAnswer>(R"({"account":"a1"})", "missing field `accept` at line 1 column 16"),
        refuses<PeopleAnswer>(
            R"(["a1"])", "invalid length 1, expected struct PeopleAnswer with 2 elements at line 1 column 6"),
        refuses<PeopleAnswer>(R"({"account":"a1","accept":"true"})",
            "accept: invalid type: string \"true\", expected a boolean at line 1 column 31"),

        decodes("{}", PeopleRemove {}),
        decodes("[]", PeopleRemove {}),
        decodes(R"(["a1"])", PeopleRemove {"a1", ""}),
        refuses<PeopleRemove>(
            R"({"account":null})", "account: invalid type: null, expected a string at line 1 column 15"),
        refuses<PeopleRemove>(R"({"email":"","email":""})", "duplicate field `email` at line 1 column 19"),

        decodes(R"({"handle":"ann"})", PeopleHandle {"ann"}),
        refuses<PeopleHandle>(
            "[]", "invalid length 0, expected struct PeopleHandle with 1 element at line 1 column 2"),

        decodes(R"({"account":"a1","code":"1234 5678-9012"})", PeopleVerify {"a1", "1234 5678-9012"}),
        refuses<PeopleVerify>(R"({"account":"a1","code":12345678})",
            "code: invalid type: integer `12345678`, expected a string at line 1 column 31"),
    });
}

} // namespace
} // namespace qlm::bodies
