/*
 * Checks how chat request bodies, such as messages, new sessions, titles and moves, are decoded
 * from JSON or refused. The table goes through `test::run`, which decodes each text by itself and
 * compares the record or the full refusal text. Between them the cases fix how field names are
 * matched, which values may be left out in object and array form, and that texts and lists arrive
 * as they were sent.
 */
#include "server/bodies/chat.hpp"

#include "tests/unit/server_bodies/decode.hpp"

namespace qlm::bodies {
namespace {

using test::decodes;
using test::refuses;

// Whether an array may stop before an optional depends on the record. `["hi"]` is a full
// `SendBody`, but `["writer"]` is refused for `CreateSession` and `["coder"]` for `MoveBody`,
// although their object forms accept the same omissions. Values are not tidied up: a title of one
// space stays a space, and the attachments keep both their order and the repeated `b.png`.
TEST(ChatBodies, DecodeWithTheirDefaultsAndRefusals)
{
    test::run({
        decodes(R"({"text": "hi"})", SendBody {"hi", {}, std::nullopt}),
        decodes(R"(["hi"])", SendBody {"hi", {}, std::nullopt}),
        decodes(R"({"text": "hi", "agent": null})", SendBody {"hi", {}, std::nullopt}),
        decodes(R"(["hi", ["b.png", "a.png", "b.png"], "writer"])",
            SendBody {"hi", {"b.png", "a.png", "b.png"}, "writer"}),
        decodes(R"({"\u0074ext": "hi"} trailing bytes)", SendBody {"hi", {}, std::nullopt}),
        refuses<SendBody>(
            R"({"text": 5})", "text: invalid type: integer `5`, expected a string at line 1 column 10"),
        refuses<SendBody>("{}", "missing field `text` at line 1 column 2"),
        refuses<SendBody>(R"({"Text": "hi"})", "missing field `text` at line 1 column 14"),
        refuses<SendBody>(R"({"text": "a", "text": "b"})", "duplicate field `text` at line 1 column 20"),
        refuses<SendBody>("null", "invalid type: null, expected struct SendBody at line 1 column 4"),
        refuses<SendBody>(
            "[]", "invalid length 0, expected struct SendBody with 3 elements at line 1 column 2"),
        refuses<SendBody>(R"({"text": "hi", "attachments": ["a", 2]})",
            "attachments[1]: invalid type: integer `2`, expected a string at line 1 column 37"),

        decodes(R"({"agent": "writer"})", CreateSession {"writer", {}, {}, {}}),
        decodes(R"(["writer", null, "anthropic/claude", "Plans"])",
            CreateSession {"writer", std::nullopt, "anthropic/claude", "Plans"}),
        refuses<CreateSession>(R"(["writer"])",
            "invalid length 1, expected struct CreateSession with 4 elements at line 1 column 10"),

        decodes(R"({"model": "ollama/llama3"})", SwitchModel {"ollama/llama3"}),
        refuses<SwitchModel>(
            "[]", "invalid length 0, expected struct SwitchModel with 1 element at line 1 column 2"),
        decodes(R"({"title": " "})", TitleBody {" "}),
        refuses<TitleBody>(
            R"({"title": null})", "title: invalid type: null, expected a string at line 1 column 14"),
        decodes(R"({"agent": "coder"})", MoveBody {"coder", std::nullopt}),
        decodes(R"(["coder", "site"])", MoveBody {"coder", "site"}),
        refuses<MoveBody>(
            R"(["coder"])", "invalid length 1, expected struct MoveBody with 2 elements at line 1 column 9"),
        decodes(R"({"agents": []})", Participants {}),
        refuses<Participants>("{}", "missing field `agents` at line 1 column 2"),
        decodes(R"({"where": "here"})", FilesOn {"here"}),
        decodes(R"({"on": true})", InterviewBody {true}),
        refuses<InterviewBody>(
            R"({"on": 1})", "on: invalid type: integer `1`, expected a boolean at line 1 column 8"),
        refuses<InterviewBody>(
            R"({"on": "true"})", "on: invalid type: string \"true\", expected a boolean at line 1 column 13"),
        decodes(R"({"name": "notes"})", SkillFromChat {"notes", false, std::nullopt}),
        decodes(R"(["notes", true, null])", SkillFromChat {"notes", true, std::nullopt}),
        refuses<SkillFromChat>(R"(["notes", true])",
            "invalid length 2, expected struct SkillFromChat with 3 elements at line 1 column 15"),
        refuses<SkillFromChat>(R"(["notes"])",
            "invalid length 2, expected struct SkillFromChat with 3 elements at line 1 column 9"),
    });
}

} // namespace
} // namespace qlm::bodies
