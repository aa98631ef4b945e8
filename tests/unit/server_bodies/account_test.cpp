/*
 * Checks how the account request bodies decode from JSON, either as an object or as an array with
 * the fields by position, and which message a bad body gets. decodes pairs a text with the
 * expected value, refuses pairs one with the expected error, and test::run takes the whole list.
 */
#include "server/bodies/account.hpp"

#include "tests/unit/server_bodies/decode.hpp"

namespace qlm::bodies {
namespace {

using test::decodes;
using test::refuses;

TEST(AccountBodies, DecodeWithTheirDefaultsAndRefusals)
{
    // The expected value for two texts that leave fields out, an object and a short array: a
    // missing share_chats means true, and the other missing fields are empty.
    SignupBody ann {"", "Ann", "ann@example.org", {"pw"}, true, "", "", ""};
    // An array may stop early only if the fields left over have defaults. For SignupBody, []
    // reports length 1 because the first field has a default and the second, name, does not.
    // LocalBody refuses [] but takes three nulls, although {} is enough as an object. For a value
    // of the wrong type the column is where that value ends: the null of share_chats ends at byte
    // 62. Keys that LoginBody does not have are ignored.
    test::run({
        decodes(R"({"name":"Ann","email":"ann@example.org","password":"pw"})", ann),
        decodes(R"(["", "Ann", "ann@example.org", "pw"])", ann),
        decodes(R"(["123456", "Ann", "a@b", "pw", false, "laptop", "v3", "inv"])",
            SignupBody {"123456", "Ann", "a@b", {"pw"}, false, "laptop", "v3", "inv"}),
        refuses<SignupBody>("{}", "missing field `name` at line 1 column 2"),
        refuses<SignupBody>(
            "[]", "invalid length 1, expected struct SignupBody with 8 elements at line 1 column 2"),
        refuses<SignupBody>(R"({"name":"Ann","email":"a@b","password":"pw","share_chats":null})",
            "share_chats: invalid type: null, expected a boolean at line 1 column 62"),
        refuses<SignupBody>(R"({"name":"Ann","email":"a@b","password":"pw","share_chats":"true"})",
            "share_chats: invalid type: string \"true\", expected a boolean at line 1 column 64"),

        decodes(R"({"email":"a@b"})", SignupCodeBody {"a@b", ""}),

        decodes(
            R"({"email":"a@b","password":"pw","name":"Ann","share_chats":true,"terms":"v3","invite":"","email_code":"1"})",
            LoginBody {"a@b", {"pw"}, ""}),
        refuses<LoginBody>(R"({"email":"a@b"})", "missing field `password` at line 1 column 15"),

        decodes(
            R"({"pending":"p","code":"123456","password":"pw"})", LoginCodeBody {"p", "123456", {"pw"}, ""}),
        refuses<LoginCodeBody>(
            R"({"pending":"p","code":"123456"})", "missing field `password` at line 1 column 31"),

        decodes("{}", TotpBody {}),
        decodes("[]", TotpBody {}),
        decodes(R"({"code":"123456"})", TotpBody {{}, "123456"}),

        refuses<ResetReq>("{}", "missing field `email` at line 1 column 2"),
        decodes(R"(["a@b", "c", "new"])", ResetBody {"a@b", "c", {"new"}}),
        refuses<ResetBody>(R"({"email":"a","email":"b"})", "duplicate field `email` at line 1 column 20"),
        refuses<Unlock>("{}", "missing field `password` at line 1 column 2"),
        refuses<DeleteBody>("{}", "missing field `password` at line 1 column 2"),
        decodes(R"(["pw"])", Unlock {{"pw"}}),

        decodes("{}", LocalBody {}),
        decodes("[null, null, null]", LocalBody {}),
        decodes(R"({"name":"  "})", LocalBody {"  ", std::nullopt, std::nullopt}),
        decodes(R"({"backup":true})", LocalBody {std::nullopt, std::nullopt, true}),
        refuses<LocalBody>(
            "[]", "invalid length 0, expected struct LocalBody with 3 elements at line 1 column 2"),

        refuses<LogLine>("{}", "missing field `line` at line 1 column 2"),
        refuses<LogLine>("5", "invalid type: integer `5`, expected struct LogLine at line 1 column 1"),
    });
}

} // namespace
} // namespace qlm::bodies
