/*
 * Feeds JSON texts for agent, project, folder, team import and training requests to the body
 * decoder, and compares the outcome with either a whole record or the exact text of a refusal.
 * Each test passes one table to `test::run`, which decodes every body into a fresh record, so the
 * cases share no state and their order has no effect. A body can be an object, matched by field
 * name, or an array, matched by position, and the tables pin down where the two forms treat
 * omitted values differently. Refusal texts contain a column, so even one added space in a body
 * can change the text to expect.
 */
#include "server/bodies/agents.hpp"
#include "server/bodies/training.hpp"

#include "tests/unit/server_bodies/decode.hpp"

namespace qlm::bodies {
namespace {

using test::decodes;
using test::refuses;

// Builds the spec that both `{"name":"X"}` and the array `["X"]` must decode to. Everything except
// `name` keeps the value a new `AgentSpec` starts with, so the decoder's defaults have to agree
// with the struct's own.
config::AgentSpec spec_named(std::string name)
{
    config::AgentSpec spec;
    spec.name = std::move(name);
    return spec;
}

// An optional that an object may omit can still be required in an array: `["x", ["X"]]` is refused
// because the third position of `CreateAgent` has no default there. The reported length is the
// index of the first missing position without a default, not the number of elements given.
// `["Site"]` holds one element, but position 1 falls back to an empty string and position 2 fails,
// so the text says 2, just as for `["Site", "d"]`. In the same way `["/team"]` passes two
// defaulted positions and reports 3.
TEST(AgentBodies, DecodeWithTheirDefaultsAndRefusals)
{
    // Columns count from 1 and give the last character read. `{"slug":"x"}` is known to lack
    // `spec` only at its closing brace, column 12. An array offered for a map is refused before
    // its bracket is consumed, so `{"keep":["c1"]}` reports the colon in column 8. Keys of a map
    // may repeat, unlike record fields, and the last value wins: `c1` is true, then false, and
    // ends as false.
    test::run({
        decodes(R"({"slug":"x","spec":{"name":"X"}})", CreateAgent {"x", spec_named("X"), std::nullopt}),
        decodes(R"(["x", ["X"], "Be brief."])", CreateAgent {"x", spec_named("X"), "Be brief."}),
        refuses<CreateAgent>(R"({"slug":"x"})", "missing field `spec` at line 1 column 12"),
        refuses<CreateAgent>(R"({"slug":"x","spec":{}})", "spec: missing field `name` at line 1 column 21"),
        refuses<CreateAgent>(R"({"slug":"x","spec":"X"})",
            "spec: invalid type: string \"X\", expected struct AgentSpec at line 1 column 22"),
        refuses<CreateAgent>(R"({"slug":"x","spec":{"name":"X","tools":[1]}})",
            "spec.tools[0]: invalid type: integer `1`, expected a string at line 1 column 41"),
        refuses<CreateAgent>(R"(["x", ["X"]])",
            "invalid length 2, expected struct CreateAgent with 3 elements at line 1 column 12"),

        decodes(R"({"name":"Site"})", CreateProject {"Site", "", std::nullopt, std::nullopt}),
        decodes(
            R"(["Site", "d", null, "Use tabs."])", CreateProject {"Site", "d", std::nullopt, "Use tabs."}),
        refuses<CreateProject>(R"({"name":"Site","description":null})",
            "description: invalid type: null, expected a string at line 1 column 33"),
        refuses<CreateProject>(R"(["Site"])",
            "invalid length 2, expected struct CreateProject with 4 elements at line 1 column 8"),
        refuses<CreateProject>(R"(["Site", "d"])",
            "invalid length 2, expected struct CreateProject with 4 elements at line 1 column 13"),

        decodes("{}", ProjectDelete {}),
        decodes("[]", ProjectDelete {}),
        decodes(R"({"keep":{}})", ProjectDelete {}),
        decodes(
            R"({"keep":{"c1":true,"c2":false,"c1":false}})", ProjectDelete {{{"c1", false}, {"c2", false}}}),
        refuses<ProjectDelete>(
            R"({"keep":["c1"]})", "keep: invalid type: sequence, expected a map at line 1 column 8"),
        refuses<ProjectDelete>(
            R"({"keep":{"c1":null}})", "keep.c1: invalid type: null, expected a boolean at line 1 column 18"),

        decodes(R"({"folders":[]})", FoldersSet {}),
        decodes(R"({"folders":["/a","~/b"]})", FoldersSet {{"/a", "~/b"}}),
        refuses<FoldersSet>("{}", "missing field `folders` at line 1 column 2"),
        refuses<FoldersSet>(R"({"folders":"/a"})",
            "folders: invalid type: string \"/a\", expected a sequence at line 1 column 15"),
        refuses<FoldersSet>(
            "[]", "invalid length 0, expected struct FoldersSet with 1 element at line 1 column 2"),

        decodes(R"({"root":"/team"})", ScanBody {"/team"}),
        refuses<ScanBody>(
            "[]", "invalid length 0, expected struct ScanBody with 1 element at line 1 column 2"),

        // A triggers left out is true.
        decodes(R"({"root":"/team"})", ImportTeamBody {"/team", {}, true, std::nullopt}),
        decodes(R"(["/team", ["a"], false, null])", ImportTeamBody {"/team", {"a"}, false, std::nullopt}),
        decodes(R"({"root":"/team","default_model":"ollama/qwen"})",
            ImportTeamBody {"/team", {}, true, "ollama/qwen"}),
        refuses<ImportTeamBody>(R"({"root":"/team","triggers":null})",
            "triggers: invalid type: null, expected a boolean at line 1 column 31"),
        refuses<ImportTeamBody>(R"(["/team", [], true])",
            "invalid length 3, expected struct ImportTeamBody with 4 elements at line 1 column 19"),
        refuses<ImportTeamBody>(R"(["/team"])",
            "invalid length 3, expected struct ImportTeamBody with 4 elements at line 1 column 9"),
    });
}

// Leaving out `include_system` means true, so a caller has to send false to turn it off, and null
// is refused rather than read as the default. In array form `["book", null]` is enough because
// positions 2 and 3 have defaults, while `["book"]` fails at position 1, where the null must be
// written out. `MergeBody` accepts an empty `parts` but not a missing one, so a decoded body can
// hold no parts at all.
TEST(TrainingBodies, DecodeWithTheirDefaultsAndRefusals)
{
    // `CheckBody` shows the number rules. For `lessons`, `-1` is an integer with an invalid value,
    // while `1.2e2` has the wrong type even though it equals 120. `epochs` turns the integer 3
    // into 3.0 but does not convert the string "3". A missing `lessons` becomes 0 and a null one
    // is refused, whereas null for `epochs` means no value.
    test::run({
        decodes(R"({"name":"book"})", DatasetBody {"book", std::nullopt, {}, true}),
        decodes(R"(["book", null])", DatasetBody {"book", std::nullopt, {}, true}),
        decodes(R"(["book", "writer", ["s1"], false])", DatasetBody {"book", "writer", {"s1"}, false}),
        refuses<DatasetBody>(R"({"name":"book","include_system":null})",
            "include_system: invalid type: null, expected a boolean at line 1 column 36"),
        refuses<DatasetBody>(R"({"name":"book","sessions":null})",
            "sessions: invalid type: null, expected a sequence at line 1 column 30"),
        refuses<DatasetBody>(
            "[]", "invalid length 0, expected struct DatasetBody with 4 elements at line 1 column 2"),
        refuses<DatasetBody>(R"(["book"])",
            "invalid length 1, expected struct DatasetBody with 4 elements at line 1 column 8"),

        decodes(R"({"name":"b","source":"/l.jsonl"})", DatasetImportBody {"b", "/l.jsonl"}),
        refuses<DatasetImportBody>(R"({"name":"b"})", "missing field `source` at line 1 column 12"),

        decodes(R"({"name":"all","parts":[]})", MergeBody {"all", {}}),
        refuses<MergeBody>(R"({"name":"all"})", "missing field `parts` at line 1 column 14"),
        refuses<MergeBody>(R"({"name":"all","parts":"a"})",
            "parts: invalid type: string \"a\", expected a sequence at line 1 column 25"),

        decodes(R"({"start_file":"m.gguf"})", CheckBody {"m.gguf", 0, std::nullopt}),
        decodes(R"({"start_file":"m.gguf","lessons":120,"epochs":3})", CheckBody {"m.gguf", 120, 3.0}),
        decodes(R"(["m.gguf", 7, 0.5])", CheckBody {"m.gguf", 7, 0.5}),
        decodes(R"(["m.gguf", 7, null])", CheckBody {"m.gguf", 7, std::nullopt}),
        refuses<CheckBody>(R"({"start_file":"m.gguf","lessons":-1})",
            "lessons: invalid value: integer `-1`, expected usize at line 1 column 35"),
        refuses<CheckBody>(R"({"start_file":"m.gguf","lessons":1.2e2})",
            "lessons: invalid type: floating point `120.0`, expected usize at line 1 column 38"),
        refuses<CheckBody>(R"({"start_file":"m.gguf","lessons":null})",
            "lessons: invalid type: null, expected usize at line 1 column 37"),
        refuses<CheckBody>(R"({"start_file":"m.gguf","epochs":"3"})",
            "epochs: invalid type: string \"3\", expected f64 at line 1 column 35"),
        refuses<CheckBody>(R"(["m.gguf", 7])",
            "invalid length 2, expected struct CheckBody with 3 elements at line 1 column 13"),
        refuses<CheckBody>(R"(["m.gguf"])",
            "invalid length 2, expected struct CheckBody with 3 elements at line 1 column 10"),

        decodes(R"({"name":"run"})", StopBody {"run"}),
        refuses<StopBody>("{}", "missing field `name` at line 1 column 2"),
    });
}

} // namespace
} // namespace qlm::bodies
