// The JSON forms of agent.toml and project.toml records and the agent deletion body.

#include "core/config/agent_spec.hpp"

#include "core/json/json.hpp"
#include "core/toml/toml.hpp"
#include "tests/unit/config/read_cases.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::config {
namespace {

// Leaves the other fields at their defaults, so that a test shows just the field it changes.
AgentSpec named(std::string name)
{
    AgentSpec spec;
    spec.name = std::move(name);
    return spec;
}

ProjectSpec project_named(std::string name)
{
    ProjectSpec spec;
    spec.name = std::move(name);
    return spec;
}

// The writers append to a text that the caller owns; this gives them the value-returning form that
// the case table needs.
std::string agent_text(AgentSpec const& spec)
{
    std::string out;
    agents::agent_spec_to_json(out, spec);
    return out;
}

std::string project_text(ProjectSpec const& spec)
{
    std::string out;
    projects::project_spec_to_json(out, spec);
    return out;
}

// The deletion body is only read; the cases show it through its fields.
std::string delete_text(AgentDelete const& body)
{
    // Projects come first with "p:", then chats with "c:", each followed by a space. The input
    // order of keys is not kept: "b" before "a" is read, "p:a=bo p:b=delete" comes out.
    std::string out;
    for (auto const& [key, choice] : body.projects)
        out += "p:" + key + "=" + choice + " ";
    for (auto const& [key, choice] : body.chats)
        out += "c:" + key + "=" + choice + " ";
    // The brackets keep a missing value apart from the text "none", which is a choice that a body
    // can really hold.
    return out + "memory_to=" + body.memory_to.value_or("(none)");
}

TEST(AgentJson, ReadsAndWritesEveryForm)
{
    // Pairs a reader with a writer, so one case covers both directions: the JSON is read and the
    // record is written again for comparison.
    auto const agent = test::reads(agents::agent_spec_from_json, agent_text);
    auto const project = test::reads(projects::project_spec_from_json, project_text);
    // The same reader with the writer that builds a JSON value. Its keys come out in alphabetical
    // order, starting with "archived", while the direct writer keeps the order of the fields,
    // starting with "name".
    auto const project_value = test::reads(projects::project_spec_from_json, projects::project_spec_to_value);
    auto const deletion = test::reads(agents::agent_delete_from_json, delete_text);
    // Each case has a name, a reader, the input and the expected text, where "error: " marks input
    // that must be refused. An array gives the fields by position and may stop early once the
    // required name is there; a deletion body requires nothing, so its empty array is valid. Null
    // is accepted for optional values only, not for flags, lists or maps. Unset default_model,
    // locality and voice are written as null, while unset home, folders, desktop_mode and office
    // are left out. For surplus elements the column is where the first one stands, for example 82
    // for the sixteenth.
    test::ReadCase const cases[] = {
        {"agent: name alone", agent, R"({"name": "Ada"})",
            R"({"name":"Ada","role":"","default_model":null,"allowed_models":[],"locality":null,"tools":[],"can_write_team_memory":false,"can_read_team_memory":true,"voice":null,"directs":[],"summary":""})"},
        {"agent: one-element array", agent, R"(["Ada"])",
            R"({"name":"Ada","role":"","default_model":null,"allowed_models":[],"locality":null,"tools":[],"can_write_team_memory":false,"can_read_team_memory":true,"voice":null,"directs":[],"summary":""})"},
        {"agent: every field", agent,
            R"({"office": "Ada O", "desktop_mode": "free", "summary": "s", "directs": ["bo"], "voice": "v", "can_read_team_memory": false, "can_write_team_memory": true, "tools": ["*"], "folders": [], "home": "node-1", "locality": "local", "allowed_models": ["anthropic/*"], "default_model": "anthropic/claude", "role": "r", "name": "Ada", "slug": "ignored"})",
            R"({"name":"Ada","role":"r","default_model":"anthropic/claude","allowed_models":["anthropic/*"],"locality":"local","home":"node-1","folders":[],"tools":["*"],"can_write_team_memory":true,"can_read_team_memory":false,"voice":"v","directs":["bo"],"summary":"s","desktop_mode":"free","office":"Ada O"})"},
        {"agent: nulls for the optional values", agent,
            R"({"name": "A", "default_model": null, "locality": null, "home": null, "folders": null, "voice": null, "desktop_mode": null, "office": null})",
            R"({"name":"A","role":"","default_model":null,"allowed_models":[],"locality":null,"tools":[],"can_write_team_memory":false,"can_read_team_memory":true,"voice":null,"directs":[],"summary":""})"},
        {"agent: empty array", agent, "[]",
            "error: invalid length 0, expected struct AgentSpec with 15 elements at line 1 column 2"},
        {"agent: sixteen elements", agent,
            R"(["A", "", null, [], null, null, null, [], false, true, null, [], "", null, null, 1])",
            "error: trailing characters at line 1 column 82"},
        {"agent: no name", agent, R"({"role": "r"})", "error: missing field `name` at line 1 column 13"},
        {"agent: can_read_team_memory null", agent, R"({"name": "A", "can_read_team_memory": null})",
            "error: invalid type: null, expected a boolean at line 1 column 42"},
        {"agent: tools null", agent, R"({"name": "A", "tools": null})",
            "error: invalid type: null, expected a sequence at line 1 column 27"},
        {"agent: locality in capitals", agent, R"({"name": "A", "locality": "Cloud"})",
            "error: unknown variant `Cloud`, expected `local` or `cloud` at line 1 column 33"},
        {"agent: the same key twice", agent, R"({"name": "A", "name": "A"})",
            "error: duplicate field `name` at line 1 column 20"},
        {"project: name alone", project, R"({"name": "P"})",
            R"({"name":"P","description":"","default_model":null,"archived":false})"},
        {"project: value in key order", project_value,
            R"({"archived": true, "default_model": "ollama/llama3", "description": "d", "name": "P"})",
            R"({"archived":true,"default_model":"ollama/llama3","description":"d","name":"P"})"},
        {"project: default_model null", project, R"(["P", "", null])",
            R"({"name":"P","description":"","default_model":null,"archived":false})"},
        {"project: empty array", project, "[]",
            "error: invalid length 0, expected struct ProjectSpec with 4 elements at line 1 column 2"},
        {"project: five elements", project, R"(["P", "", null, false, 1])",
            "error: trailing characters at line 1 column 24"},
        {"project: description null", project, R"({"name": "P", "description": null})",
            "error: invalid type: null, expected a string at line 1 column 33"},
        {"delete: empty object", deletion, "{}", "memory_to=(none)"},
        {"delete: empty maps and null", deletion, R"({"projects": {}, "chats": {}, "memory_to": null})",
            "memory_to=(none)"},
        {"delete: choices", deletion,
            R"({"projects": {"b": "delete", "a": "bo"}, "chats": {"c1": ""}, "memory_to": "none"})",
            "p:a=bo p:b=delete c:c1= memory_to=none"},
        {"delete: empty array", deletion, "[]", "memory_to=(none)"},
        {"delete: four elements", deletion, R"([{}, {}, null, 1])",
            "error: trailing characters at line 1 column 16"},
        {"delete: projects null", deletion, R"({"projects": null})",
            "error: invalid type: null, expected a map at line 1 column 17"},
        {"delete: a number as choice", deletion, R"({"chats": {"c1": 2}})",
            "error: invalid type: integer `2`, expected a string at line 1 column 18"},
        {"delete: key twice", deletion, R"({"memory_to": null, "memory_to": "bo"})",
            "error: duplicate field `memory_to` at line 1 column 31"},
    };
    test::run_read_cases(cases);
}

// No folder list and an empty folder list are two different settings, and neither form of storage
// may turn one into the other.
TEST(AgentJson, FoldersAbsentAndEmptySurviveTomlAndJson)
{
    AgentSpec every = named("A");
    AgentSpec none = named("A");
    // Sets the optional to an empty list; in the other record the optional itself has no value.
    none.folders = std::vector<std::string> {};
    for (auto const* spec : {&every, &none}) {
        SCOPED_TRACE(spec->folders ? "empty folders" : "no folders");
        // Writes and reads through TOML, then does the same through JSON below. Comparing whole
        // records also catches a default that one side writes and the other reads differently.
        auto toml_back = toml::decode_document<AgentSpec>(agents::agent_spec_to_toml(*spec));
        ASSERT_TRUE(toml_back) << toml_back.error().full_text();
        EXPECT_EQ(*toml_back, *spec);
        auto json_back = agents::agent_spec_from_json(agent_text(*spec));
        ASSERT_TRUE(json_back) << json_back.error().full_text();
        EXPECT_EQ(*json_back, *spec);
    }
    // TOML has no null, so an unset value must be left out, whereas the JSON form writes
    // default_model as null.
    EXPECT_EQ(agents::agent_spec_to_toml(none).find("default_model"), std::string::npos);
    // The empty list has to be written out. If it were left out like an unset value, it would be
    // read back as no list at all.
    EXPECT_NE(agents::agent_spec_to_toml(none).find("folders = []"), std::string::npos);
    // Project records follow the same rule for their unset model.
    EXPECT_EQ(projects::project_spec_to_toml(project_named("P")).find("default_model"), std::string::npos);
}

} // namespace
} // namespace qlm::config
