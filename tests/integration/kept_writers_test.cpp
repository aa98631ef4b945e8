// Each thing the node keeps, with each pair of its writers at once, over HTTP on a real node: the
// routes, an agent's tools in a turn, a peer's push (sync's apply), the team and skill imports,
// the bin and its restore. Every change answered 200 is kept, and nothing is mixed of two.

#include "tests/fakes/scripted_openai.hpp"
#include "tests/integration/kept_writers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ostream>

namespace kept_writers_test {

namespace {

using namespace qlm;
using fakes::openai_calls;
using fakes::openai_text;
using test_support::all_rounds_at_once;
using test_support::KeptNode;
using test_support::LONG_AGO_MS;
using test_support::PEER_MS;
using test_support::put;

// All rounds run at once, so a row takes a second or two whatever their number; a pair whose writes
// meet in a narrower moment has more.
constexpr int ROUNDS = 32;
// Two writers to a round make 128 threads at once here, against 64 with ROUNDS.
constexpr int MORE_ROUNDS = 64;

using Answer = http::Response;
using Answers = std::vector<Answer>;

// One pair of writers of one kept thing. `prepare` makes what round r writes to; `first` sends its
// `times` requests one after another while `second` sends its one, so that the second meets the
// first in the middle of some write; `check` says whether what they answered is what is kept.
struct Pair {
    // Becomes a part of the test's name, so it has to be unique among the rows and made of
    // letters, digits and underscores.
    std::string name;
    int rounds = ROUNDS;
    // Runs on the test's own thread, round after round, before a writer starts; it may therefore
    // write to the node's folder on the disk without meeting another writer.
    std::function<void(KeptNode&, int r)> prepare;
    // k runs from 0 to times - 1, and a request is sent once the one before it is answered. Some
    // rows build dates on k, so a larger number there also moves the dates.
    int times = 1;
    // Called on the round's own thread while the other rounds' writers run, so it shares nothing
    // with them but the KeptNode, whose kept values are under a lock.
    std::function<Answer(KeptNode&, int r, int k)> first;
    std::function<Answer(KeptNode&, int r)> second;
    // Runs after every thread has been joined, so it sees the final state. A refusal can be a
    // valid outcome, so rows look for a change mainly where its answer was 200.
    std::function<void(KeptNode&, int r, Answers const& first, Answer const& second)> check;
};

// A pair is named by its name where a test's parameter is printed.
void PrintTo(Pair const& pair, std::ostream* out)
{
    *out << pair.name;
}

// Gives a round names of its own: at(3, "ag") is "ag3", and a word that ends in a space gives
// "Skill 3". Rounds that shared a name would no longer be separate pairs.
std::string at(int r, std::string_view word)
{
    return fmt::format("{}{}", word, r);
}

std::string at(int r, int k, std::string_view word)
{
    return fmt::format("{}{}-{}", word, r, k);
}

// Looks for the whole line with its line break, so "- a1" is not found in "- a10". A missing file
// counts as not having the line, and so does a last line without a break.
bool has_line(std::optional<std::string> const& text, std::string const& line)
{
    return text && (text->starts_with(line + "\n") || text->find("\n" + line + "\n") != std::string::npos);
}

// Asks the node rather than reading agent.toml, so the list is what the node itself makes of the
// file. An answer without a list gives an empty one, and the checks then fail as lost grants.
std::vector<std::string> tools_of(KeptNode& node, std::string const& slug)
{
    auto const agent = KeptNode::parsed(node.call("GET", "/api/agents/" + slug));
    std::vector<std::string> tools;
    if (auto const* list = agent["spec"]["tools"].as_array())
        for (auto const& tool : *list)
            tools.emplace_back(tool.as_string().value_or(""));
    return tools;
}

bool holds(std::vector<std::string> const& list, std::string const& entry)
{
    return std::ranges::find(list, entry) != list.end();
}

// The exact text of SKILL.md that the node is expected to write for a saved skill, compared byte
// for byte in the checks. Imports, peers and the scripted chat use the same form as input.
std::string skill_text(std::string const& name, std::string const& body)
{
    return fmt::format("---\nname: {}\ndescription: For a test.\n---\n\n{}\n", name, body);
}

// A chat's skill as the model wrote it, which is stored with the white space at its ends taken off.
std::string chat_skill_text(std::string const& name)
{
    auto text = skill_text(name, "From the chat.");
    text.pop_back();
    return text;
}

// Without `original` this asks for a new skill, and a name already taken is refused; with it, the
// skill of that name is edited. `agents` lists the slugs that are to get the skill among their
// tools.
Answer save_skill(KeptNode& node, std::string const& name, std::string const& body,
    std::vector<std::string> const& agents = {}, std::optional<std::string> const& original = {})
{
    json::Array granted;
    for (auto const& agent : agents)
        granted.push_back(agent);
    json::Object record {{"name", name}, {"description", "For a test."}, {"body", body}, {"agents", granted}};
    if (original)
        record.insert_or_assign("original", *original);
    return node.post("/api/skills", record);
}

Answer import_team(KeptNode& node, std::string const& root, std::string const& slug)
{
    return node.post("/api/agents/import-team", json::Object {{"root", root}, {"slugs", json::Array {slug}}});
}

Answer remember(KeptNode& node, std::string const& slug, std::string const& text)
{
    return node.call("POST", "/api/agents/" + slug + "/memory", text, "text/plain");
}

// A turn in the round's chat whose model, once opened, asks for one tool call and then ends.
Answer turn_with_tool(
    KeptNode& node, int r, std::string const& model, std::string const& tool, json::Value input)
{
    // The script has to be in place before the send, because the turn will ask the model: its
    // first answer is the tool call, its second, after the tool has run, ends the turn.
    node.service().script(model, {openai_calls({{"c1", tool, std::move(input)}}), openai_text("Done.")});
    return node.post(
        "/api/sessions/" + node.kept(at(r, "chat")) + "/send", json::Object {{"text", "Note it."}});
}

// Empty when the answer has no id, so a check of the deletion's status has to come first.
std::string trash_id(Answer const& deleted)
{
    return std::string(KeptNode::parsed(deleted)["id"].as_string().value_or(""));
}

bool ok(Answer const& answer)
{
    return answer.status == 200;
}

// The writes of a burst to a thing that goes meanwhile: every one answered 200 comes before every
// refusal, and the last of them is what the thing held when it went. Its place in the burst.
std::optional<int> last_answered(Answers const& burst)
{
    // Answers 200, 200, 404, 404 give 1, and a burst refused from the start gives nothing.
    std::optional<int> last;
    for (int k = 0; k < static_cast<int>(burst.size()); ++k) {
        if (!ok(burst[static_cast<std::size_t>(k)]))
            continue;
        // The one before k has to be the last answered so far, with -1 standing for none: 200,
        // 404, 200 fails at k = 2, where 0 is compared with 1.
        EXPECT_EQ(last.value_or(-1), k - 1) << "a write answered 200 after one refused";
        last = k;
    }
    return last;
}

// Builds the table of rows before any test has a node, so the functions in the rows capture
// nothing and get the KeptNode as an argument. Each test makes a node of its own, so rows do not
// meet in a file, and words such as "ag" need to differ only within a row. A new row whose agent
// has a chat must also have its word in the list of models in the test below.
std::vector<Pair> pairs()
{
    std::vector<Pair> rows;

    // agent.toml

    rows.push_back({.name = "agent_toml_skill_grants_and_team_import",
        .prepare = [](KeptNode& node, int r) { node.agent(at(r, "ag"), at(r, "Ag")); },
        .times = 3,
        .first = [](KeptNode& node, int r,
                     int k) { return save_skill(node, at(r, k, "Skill "), "Do it.", {at(r, "ag")}); },
        .second =
            [](KeptNode& node, int r) {
                // The team folder is written on this thread just before the request. Its agent
                // "AG0" is asked for under the slug "ag0", which prepare has made already, so the
                // import updates an agent that the grants are changing too.
                return import_team(node, node.team(at(r, "ag"), at(r, "AG"), "Imported"), at(r, "ag"));
            },
        .check =
            [](KeptNode& node, int r, Answers const& grants, Answer const& import) {
                // The two writers change different parts of one agent.toml: grants add to the
                // tools, the import sets the role. Whichever of them wrote back an older copy of
                // the whole file would drop the other's part.
                auto const tools = tools_of(node, at(r, "ag"));
                for (int k = 0; k < static_cast<int>(grants.size()); ++k)
                    if (ok(grants[static_cast<std::size_t>(k)])) {
                        EXPECT_TRUE(holds(tools, "skill:" + at(r, k, "Skill ")))
                            << "a grant answered 200 is lost";
                    }
                if (ok(import)) {
                    auto const agent = KeptNode::parsed(node.call("GET", "/api/agents/" + at(r, "ag")));
                    EXPECT_EQ(agent["spec"]["role"].as_string().value_or(""), "Imported");
                }
            }});

    rows.push_back({.name = "agent_toml_sync_apply_and_skill_grant",
        .prepare =
            [](KeptNode& node, int r) {
                node.agent(at(r, "sg"), at(r, "Sg"));
                // The file made a moment ago would be newer than the peer's copy and the pushes
                // would change nothing, so its date is set far back.
                node.date("agents/" + at(r, "sg") + "/agent.toml", LONG_AGO_MS);
            },
        .times = 6,
        .first =
            [](KeptNode& node, int r, int k) {
                // Each push is a millisecond newer than the one before, 2'000'000 up to 2'000'005,
                // so it still counts as a change after an earlier one was applied. The text has no
                // tools, so applied over a grant it would wipe it out.
                return node.push({{"agents/" + at(r, "sg") + "/agent.toml", PEER_MS + k,
                    "name = \"" + at(r, "Sg") + "\"\nrole = \"From the peer\"\n"}});
            },
        .second
        = [](KeptNode& node, int r) { return save_skill(node, at(r, "Grant "), "Do it.", {at(r, "sg")}); },
        .check =
            [](KeptNode& node, int r, Answers const&, Answer const& grant) {
                // The pushes are not checked for their role: once the grant has written the file,
                // its date is that of the write, and the peer's older copies are expected to lose.
                if (ok(grant)) {
                    EXPECT_TRUE(holds(tools_of(node, at(r, "sg")), "skill:" + at(r, "Grant ")))
                        << "the grant is lost";
                }
            }});

    rows.push_back({.name = "agent_toml_skill_grant_and_chat_skill_grant",
        .prepare =
            [](KeptNode& node, int r) {
                node.agent(at(r, "cg"), at(r, "Cg"));
                // The chat is made while nothing else runs, and its id is left for the second
                // writer. The model is then held, so its answer waits until the first writer opens
                // it.
                node.keep(at(r, "chat"), node.chat(at(r, "cg"), at(r, "cg")));
                node.service().hold(at(r, "cg"));
                node.service().script(at(r, "cg"), {openai_text(skill_text(at(r, "own"), "From the chat."))});
            },
        .times = 1,
        .first =
            [](KeptNode& node, int r, int) {
                // Opens the model once the chat's request has reached it, so the node writes the
                // chat's skill and grant at about the time the shared skill's grant arrives.
                node.service().open_once_asked(at(r, "cg"));
                return save_skill(node, at(r, "Shared "), "Do it.", {at(r, "cg")});
            },
        .second =
            [](KeptNode& node, int r) {
                return node.post("/api/sessions/" + node.kept(at(r, "chat")) + "/skill",
                    json::Object {{"name", at(r, "own")}, {"shared", false}});
            },
        .check =
            [](KeptNode& node, int r, Answers const& grant, Answer const& chat) {
                auto const tools = tools_of(node, at(r, "cg"));
                if (ok(grant[0])) {
                    EXPECT_TRUE(holds(tools, "skill:" + at(r, "Shared ")))
                        << "the shared skill's grant is lost";
                }
                if (ok(chat)) {
                    EXPECT_TRUE(holds(tools, "skill:" + at(r, "own"))) << "the chat's skill's grant is lost";
                }
            }});

    // prompt.md

    rows.push_back({.name = "prompt_md_sync_apply_and_route",
        .prepare =
            [](KeptNode& node, int r) {
                node.agent(at(r, "pr"), at(r, "Pr"));
                node.date("agents/" + at(r, "pr") + "/prompt.md", LONG_AGO_MS);
            },
        .times = 6,
        .first =
            [](KeptNode& node, int r, int k) {
                return node.push({{"agents/" + at(r, "pr") + "/prompt.md", PEER_MS + k, "The peer's."}});
            },
        .second =
            [](KeptNode& node, int r) {
                return node.call(
                    "POST", "/api/agents/" + at(r, "pr") + "/prompt", at(r, "Mine "), "text/plain");
            },
        .check =
            [](KeptNode& node, int r, Answers const&, Answer const& prompt) {
                if (ok(prompt)) {
                    // The whole text is compared, so a mixture of the two would fail as well as a
                    // peer's copy put over the answered prompt.
                    EXPECT_EQ(node.file("agents/" + at(r, "pr") + "/prompt.md"), at(r, "Mine "));
                }
            }});

    rows.push_back({.name = "prompt_md_route_and_agent_delete",
        .prepare = [](KeptNode& node, int r) { node.agent(at(r, "pd"), at(r, "Pd")); },
        .times = 6,
        .first =
            [](KeptNode& node, int r, int k) {
                return node.call(
                    "POST", "/api/agents/" + at(r, "pd") + "/prompt", at(r, k, "Kept "), "text/plain");
            },
        .second = [](KeptNode& node,
                      int r) { return node.post("/api/agents/" + at(r, "pd") + "/delete", json::Object {}); },
        .check =
            [](KeptNode& node, int r, Answers const& prompts, Answer const& deleted) {
                // Fatal, because without the deletion's id there is no place in the bin to look
                // at. It leaves this check alone; the other rounds are still checked.
                ASSERT_EQ(deleted.status, 200) << deleted.body;
                // A prompt written after the folder had gone would make the folder anew with
                // prompt.md alone in it.
                EXPECT_FALSE(node.exists("agents/" + at(r, "pd"))) << "a part of the agent stayed";
                auto const kept
                    = node.file("trash/" + trash_id(deleted) + "/files/agents/" + at(r, "pd") + "/prompt.md");
                // With prompts 0 to 2 answered 200 and 3 to 5 refused, last is 2 and the bin must
                // hold "Kept 0-2" in round 0. Had the deletion come first, there is nothing to
                // compare.
                auto const last = last_answered(prompts);
                if (last) {
                    EXPECT_EQ(kept, at(r, *last, "Kept "))
                        << "the last prompt answered 200 is not in the bin";
                }
                for (auto const& prompt : prompts)
                    if (!ok(prompt)) {
                        // The refusal has to name the missing agent and not some file error met
                        // halfway through the deletion.
                        EXPECT_EQ(KeptNode::parsed(prompt)["error"].as_string().value_or(""),
                            "no such agent: " + at(r, "pd"));
                    }
            }});

    // memory.md

    rows.push_back({.name = "memory_md_sync_merge_and_route",
        .prepare = [](KeptNode& node, int r) { node.agent(at(r, "mm"), at(r, "Mm"), {}, "- first\n"); },
        .times = 6,
        .first =
            [](KeptNode& node, int r, int k) {
                // The date stays the same over the burst, unlike in the whole-file rows: memory
                // files are merged by line, so a push brings its new line and takes none away.
                return node.push({{"agents/" + at(r, "mm") + "/memory.md", PEER_MS,
                    "- first\n" + at(r, k, "- said there ") + "\n"}});
            },
        .second = [](KeptNode& node, int r) { return remember(node, at(r, "mm"), at(r, "- said here ")); },
        .check =
            [](KeptNode& node, int r, Answers const& merges, Answer const& said) {
                auto const memory = node.file("agents/" + at(r, "mm") + "/memory.md");
                if (ok(said)) {
                    EXPECT_TRUE(has_line(memory, at(r, "- said here ")))
                        << "a line answered 200 is lost: " << memory.value_or("");
                }
                for (int k = 0; k < static_cast<int>(merges.size()); ++k)
                    if (ok(merges[static_cast<std::size_t>(k)])) {
                        EXPECT_TRUE(has_line(memory, at(r, k, "- said there "))) << memory.value_or("");
                    }
            }});

    rows.push_back({.name = "memory_md_sync_merge_and_tool",
        .prepare =
            [](KeptNode& node, int r) {
                node.agent(at(r, "mt"), at(r, "Mt"), "tools = [\"builtin:memory\"]\n", "- first\n");
                node.keep(at(r, "chat"), node.chat(at(r, "mt"), at(r, "mt")));
                node.service().hold(at(r, "mt"));
            },
        .times = 6,
        .first =
            [](KeptNode& node, int r, int k) {
                // The pushes begin once the turn is waiting for its model, so that the tool's
                // write can fall among the six merges and not long before or after them.
                if (k == 0)
                    node.service().open_once_asked(at(r, "mt"));
                return node.push({{"agents/" + at(r, "mt") + "/memory.md", PEER_MS,
                    "- first\n" + at(r, k, "- from there ") + "\n"}});
            },
        .second =
            [](KeptNode& node, int r) {
                return turn_with_tool(node, r, at(r, "mt"), "builtin__memory__remember",
                    json::Object {{"fact", at(r, "told ")}});
            },
        .check =
            [](KeptNode& node, int r, Answers const& merges, Answer const& turn) {
                auto const memory = node.file("agents/" + at(r, "mt") + "/memory.md");
                // Expected without a condition: nothing in this row may refuse the turn, so its
                // line must be kept in each round.
                EXPECT_EQ(turn.status, 200) << turn.body;
                EXPECT_TRUE(has_line(memory, at(r, "- told ")))
                    << "the tool's line is lost: " << memory.value_or("");
                for (int k = 0; k < static_cast<int>(merges.size()); ++k)
                    if (ok(merges[static_cast<std::size_t>(k)])) {
                        EXPECT_TRUE(has_line(memory, at(r, k, "- from there "))) << memory.value_or("");
                    }
            }});

    rows.push_back({.name = "memory_md_route_and_team_import_of_memories",
        .prepare = [](KeptNode& node, int r) { node.agent(at(r, "im"), at(r, "Im")); },
        .times = 8,
        .first
        = [](KeptNode& node, int r, int k) { return remember(node, at(r, "im"), at(r, k, "- mine ")); },
        .second =
            [](KeptNode& node, int r) {
                // The file named after the agent, "Im0_Memories.md" in round 0, is what brings
                // memories into the import. It must be in the folder before the import is asked
                // for, and team() writes it first.
                return import_team(node,
                    node.team(
                        at(r, "im"), at(r, "IM"), "Helper", {{at(r, "Im") + "_Memories.md", "- imported\n"}}),
                    at(r, "im"));
            },
        .check =
            [](KeptNode& node, int r, Answers const& said, Answer const& import) {
                auto const memory = node.file("agents/" + at(r, "im") + "/memory.md");
                for (int k = 0; k < static_cast<int>(said.size()); ++k)
                    if (ok(said[static_cast<std::size_t>(k)])) {
                        EXPECT_TRUE(has_line(memory, at(r, k, "- mine ")))
                            << "a line answered 200 is lost: " << memory.value_or("");
                    }
                // The import has to succeed, but whether its own line is in the file is not asked
                // here; the check is about the lines said meanwhile.
                EXPECT_EQ(import.status, 200) << import.body;
            }});

    rows.push_back({.name = "memory_md_route_and_memory_handed_over_by_a_deletion",
        .prepare =
            [](KeptNode& node, int r) {
                node.agent(at(r, "ho"), at(r, "Ho"));
                node.agent(at(r, "hd"), at(r, "Hd"), {}, at(r, "- known by hd ") + "\n");
            },
        .times = 6,
        .first
        = [](KeptNode& node, int r, int k) { return remember(node, at(r, "ho"), at(r, k, "- mine ")); },
        .second =
            [](KeptNode& node, int r) {
                return node.post(
                    "/api/agents/" + at(r, "hd") + "/delete", json::Object {{"memory_to", at(r, "ho")}});
            },
        .check =
            [](KeptNode& node, int r, Answers const& said, Answer const& deleted) {
                // The deletion writes into the memory of another agent than the one it removes, so
                // the burst of lines and the handed line have to be in the same file.
                auto const memory = node.file("agents/" + at(r, "ho") + "/memory.md");
                for (int k = 0; k < static_cast<int>(said.size()); ++k)
                    if (ok(said[static_cast<std::size_t>(k)])) {
                        EXPECT_TRUE(has_line(memory, at(r, k, "- mine "))) << memory.value_or("");
                    }
                if (ok(deleted)) {
                    EXPECT_TRUE(has_line(memory, at(r, "- known by hd "))) << memory.value_or("");
                }
            }});

    // team-memory.md: one file for every round, so each writer meets all the others.

    rows.push_back({.name = "team_memory_md_sync_merge_and_route",
        .prepare = [](KeptNode&, int) {},
        .times = 4,
        .first =
            [](KeptNode& node, int r, int k) {
                // With 32 rounds, 128 pushes and 32 typed lines go to this one file.
                return node.push({{"team-memory.md", PEER_MS, at(r, k, "- said there ") + "\n"}});
            },
        .second
        = [](KeptNode& node,
              int r) { return node.call("POST", "/api/team-memory", at(r, "said here "), "text/plain"); },
        .check =
            [](KeptNode& node, int r, Answers const& merges, Answer const& said) {
                auto const memory = node.file("team-memory.md");
                if (ok(said)) {
                    // The typed line is looked for by its end, as the node may put something
                    // before the text. The line break behind it keeps round 1 from being satisfied
                    // by round 10's line.
                    EXPECT_NE(memory.value_or("").find(at(r, " said here ") + "\n"), std::string::npos)
                        << "a line answered 200 is lost";
                }
                for (int k = 0; k < static_cast<int>(merges.size()); ++k)
                    if (ok(merges[static_cast<std::size_t>(k)])) {
                        EXPECT_TRUE(has_line(memory, at(r, k, "- said there ")));
                    }
            }});

    rows.push_back({.name = "team_memory_md_route_and_tool",
        .prepare =
            [](KeptNode& node, int r) {
                node.agent(
                    at(r, "tt"), at(r, "Tt"), "tools = [\"builtin:memory\"]\ncan_write_team_memory = true\n");
                node.keep(at(r, "chat"), node.chat(at(r, "tt"), at(r, "tt")));
                node.service().hold(at(r, "tt"));
            },
        .times = 4,
        .first =
            [](KeptNode& node, int r, int k) {
                // Opened by the first of the four requests, once the model was asked: this burst
                // then runs while the tool writes to the same file.
                if (k == 0)
                    node.service().open_once_asked(at(r, "tt"));
                return node.call("POST", "/api/team-memory", at(r, k, "typed "), "text/plain");
            },
        .second =
            [](KeptNode& node, int r) {
                return turn_with_tool(node, r, at(r, "tt"), "builtin__memory__remember_team",
                    json::Object {{"fact", at(r, "told ")}});
            },
        .check =
            [](KeptNode& node, int r, Answers const& said, Answer const& turn) {
                auto const memory = node.file("team-memory.md");
                EXPECT_EQ(turn.status, 200) << turn.body;
                // The tool's line carries the agent's name and not its slug: "- [Tt0] told 0".
                EXPECT_TRUE(has_line(memory, "- [" + at(r, "Tt") + "] " + at(r, "told ")))
                    << "the tool's line is lost";
                for (int k = 0; k < static_cast<int>(said.size()); ++k)
                    if (ok(said[static_cast<std::size_t>(k)])) {
                        EXPECT_NE(memory.value_or("").find(at(r, k, " typed ") + "\n"), std::string::npos)
                            << "a line answered 200 is lost";
                    }
            }});

    // SKILL.md and the names of skills

    rows.push_back({.name = "skill_md_new_skill_and_chat_made_into_a_shared_skill",
        .rounds = MORE_ROUNDS,
        .prepare =
            [](KeptNode& node, int r) {
                node.agent(at(r, "cs"), at(r, "Cs"));
                node.keep(at(r, "chat"), node.chat(at(r, "cs"), at(r, "cs")));
                // Held before any writer runs; the answer placed now is the skill the chat will be
                // made into, under the same name as the one saved by hand.
                node.service().hold(at(r, "cs"));
                node.service().script(at(r, "cs"), {openai_text(chat_skill_text(at(r, "chat-skill-")))});
            },
        .times = 1,
        .first =
            [](KeptNode& node, int r, int) {
                // The chat's model answers once the save is in the node's hands.
                return node.post_then("/api/skills",
                    json::Object {{"name", at(r, "chat-skill-")}, {"description", "For a test."},
                        {"body", "Saved by hand."}, {"agents", json::Array {}}},
                    [&] { node.service().open_once_asked(at(r, "cs")); });
            },
        .second =
            [](KeptNode& node, int r) {
                return node.post("/api/sessions/" + node.kept(at(r, "chat")) + "/skill",
                    json::Object {{"name", at(r, "chat-skill-")}, {"shared", true}});
            },
        .check =
            [](KeptNode& node, int r, Answers const& saved, Answer const& chat) {
                // If both were answered 200, the file must be the chat's: a save that came first
                // may be replaced, but a save must not replace the chat's skill. The text saved by
                // hand is expected when it alone succeeded.
                auto const file = node.file("skills/" + at(r, "chat-skill-") + "/SKILL.md");
                if (ok(chat)) {
                    EXPECT_EQ(file, chat_skill_text(at(r, "chat-skill-"))) << "the chat's skill is gone";
                } else if (ok(saved[0])) {
                    EXPECT_EQ(file, skill_text(at(r, "chat-skill-"), "Saved by hand."));
                }
            }});

    rows.push_back({.name = "skill_md_two_imports_of_one_name",
        .prepare =
            [](KeptNode& node, int r) {
                // Two folders outside the account each hold a skill folder of the same name. The
                // marker files only-a.md and only-b.md tell afterwards whose files arrived.
                for (auto const* side : {"a", "b"}) {
                    auto const folder = node.scratch() / fmt::format("skills-{}-{}", side, r) / at(r, "si");
                    put(folder / "SKILL.md", skill_text(at(r, "si"), side));
                    put(folder / fmt::format("only-{}.md", side), side);
                }
            },
        .times = 1,
        .first =
            [](KeptNode& node, int r, int) {
                return node.post("/api/skills/import",
                    json::Object {{"path", (node.scratch() / fmt::format("skills-a-{}", r)).string()}});
            },
        .second =
            [](KeptNode& node, int r) {
                return node.post("/api/skills/import",
                    json::Object {{"path", (node.scratch() / fmt::format("skills-b-{}", r)).string()}});
            },
        .check =
            [](KeptNode& node, int r, Answers const& first, Answer const& second) {
                auto const& a = first[0];
                // Two truth values that must differ: one import succeeds and the other is refused.
                // Both succeeding and both failing end the check here.
                ASSERT_NE(ok(a), ok(second)) << "one import takes the name: " << a.body << " " << second.body;
                auto const side = ok(a) ? "a" : "b";
                auto const other = ok(a) ? "b" : "a";
                auto const folder = "skills/" + at(r, "si");
                EXPECT_EQ(node.file(folder + "/SKILL.md"), skill_text(at(r, "si"), side));
                // SKILL.md alone could be one side's while files of the other lie beside it, so
                // the markers are looked at too.
                EXPECT_TRUE(node.exists(fmt::format("{}/only-{}.md", folder, side)));
                EXPECT_FALSE(node.exists(fmt::format("{}/only-{}.md", folder, other)))
                    << "the two imports are mixed";
            }});

    rows.push_back({.name = "skill_md_import_and_new_skill_of_its_name",
        .rounds = MORE_ROUNDS,
        .prepare =
            [](KeptNode& node, int r) {
                // The folder is called "sk0" while the text inside names the skill "Imported 0".
                // The imported skill is expected under the folder's name, which is the one the
                // other writer saves.
                auto const folder = node.scratch() / fmt::format("skills-{}", r) / at(r, "sk");
                put(folder / "SKILL.md", skill_text(at(r, "Imported "), "Imported."));
                put(folder / "notes.md", "notes");
            },
        .times = 1,
        .first =
            [](KeptNode& node, int r, int) {
                return node.post("/api/skills/import",
                    json::Object {{"path", (node.scratch() / fmt::format("skills-{}", r)).string()}});
            },
        .second = [](KeptNode& node, int r) { return save_skill(node, at(r, "sk"), "Saved by hand."); },
        .check =
            [](KeptNode& node, int r, Answers const& imported, Answer const& saved) {
                ASSERT_NE(ok(imported[0]), ok(saved)) << imported[0].body << " " << saved.body;
                auto const folder = "skills/" + at(r, "sk");
                if (ok(imported[0])) {
                    EXPECT_EQ(node.file(folder + "/SKILL.md"), skill_text(at(r, "Imported "), "Imported."));
                    EXPECT_TRUE(node.exists(folder + "/notes.md"));
                } else {
                    EXPECT_EQ(node.file(folder + "/SKILL.md"), skill_text(at(r, "sk"), "Saved by hand."));
                    EXPECT_FALSE(node.exists(folder + "/notes.md")) << "the import's files are mixed in";
                }
            }});

    rows.push_back({.name = "skill_md_sync_apply_and_edit",
        .prepare =
            [](KeptNode& node, int r) {
                // Put straight onto the disk and dated back, so that the pushes count as newer and
                // there is a skill for the edit to name as its original.
                put(node.account() / "skills" / at(r, "se") / "SKILL.md", skill_text(at(r, "se"), "Before."));
                node.date("skills/" + at(r, "se") + "/SKILL.md", LONG_AGO_MS);
            },
        .times = 6,
        .first =
            [](KeptNode& node, int r, int k) {
                return node.push({{"skills/" + at(r, "se") + "/SKILL.md", PEER_MS + k,
                    skill_text(at(r, "se"), "The peer's.")}});
            },
        .second = [](KeptNode& node,
                      int r) { return save_skill(node, at(r, "se"), "Edited here.", {}, at(r, "se")); },
        .check =
            [](KeptNode& node, int r, Answers const&, Answer const& edited) {
                if (ok(edited)) {
                    EXPECT_EQ(node.file("skills/" + at(r, "se") + "/SKILL.md"),
                        skill_text(at(r, "se"), "Edited here."));
                }
            }});

    rows.push_back({.name = "skill_md_two_new_skills_of_one_name",
        .prepare = [](KeptNode&, int) {},
        .times = 1,
        .first = [](KeptNode& node, int r, int) { return save_skill(node, at(r, "Twin "), "First."); },
        .second = [](KeptNode& node, int r) { return save_skill(node, at(r, "twin "), "Second."); },
        .check =
            [](KeptNode& node, int r, Answers const& a, Answer const& b) {
                ASSERT_NE(ok(a[0]), ok(b)) << a[0].body << " " << b.body;
                // "Twin 0" and "twin 0" both come to the folder "twin-0", in which a small letter
                // and a hyphen replace the capital and the space. The name inside stays as typed,
                // which tells whose skill was kept.
                EXPECT_EQ(node.file("skills/" + at(r, "twin-") + "/SKILL.md"),
                    ok(a[0]) ? skill_text(at(r, "Twin "), "First.") : skill_text(at(r, "twin "), "Second."));
            }});

    // project.toml and the names of projects

    rows.push_back({.name = "project_toml_sync_apply_and_route",
        .prepare =
            [](KeptNode& node, int r) {
                node.agent(at(r, "pj"), at(r, "Pj"));
                put(node.account() / "agents" / at(r, "pj") / "projects/plan/project.toml",
                    "name = \"Plan\"\n");
                node.date("agents/" + at(r, "pj") + "/projects/plan/project.toml", LONG_AGO_MS);
            },
        .times = 6,
        .first =
            [](KeptNode& node, int r, int k) {
                return node.push({{"agents/" + at(r, "pj") + "/projects/plan/project.toml", PEER_MS + k,
                    "name = \"The peer's\"\n"}});
            },
        .second =
            [](KeptNode& node, int r) {
                return node.call("PUT", "/api/agents/" + at(r, "pj") + "/projects/plan",
                    json::to_string(json::Value(json::Object {{"name", at(r, "Mine ")}})));
            },
        .check =
            [](KeptNode& node, int r, Answers const&, Answer const& changed) {
                auto const spec
                    = node.file("agents/" + at(r, "pj") + "/projects/plan/project.toml").value_or("");
                if (ok(changed)) {
                    // The start of the file is enough to tell whose name was kept, and leaves the
                    // node free to write more fields after it.
                    EXPECT_TRUE(spec.starts_with("name = \"" + at(r, "Mine ") + "\"\n"))
                        << "a change answered 200 is lost: " << spec;
                }
            }});

    rows.push_back({.name = "project_toml_two_creates_of_one_name",
        .prepare = [](KeptNode& node, int r) { node.agent(at(r, "pc"), at(r, "Pc")); },
        .times = 1,
        .first =
            [](KeptNode& node, int r, int) {
                return node.post("/api/agents/" + at(r, "pc") + "/projects",
                    json::Object {{"name", "Launch"}, {"description", "first"}});
            },
        .second =
            [](KeptNode& node, int r) {
                return node.post("/api/agents/" + at(r, "pc") + "/projects",
                    json::Object {{"name", "launch!"}, {"description", "second"}});
            },
        .check =
            [](KeptNode& node, int r, Answers const& a, Answer const& b) {
                // "Launch" and "launch!" both lead to the folder "launch", so one create has to be
                // refused. The two descriptions tell which one the file belongs to.
                ASSERT_NE(ok(a[0]), ok(b)) << a[0].body << " " << b.body;
                auto const spec
                    = node.file("agents/" + at(r, "pc") + "/projects/launch/project.toml").value_or("");
                EXPECT_NE(spec.find(ok(a[0]) ? "first" : "second"), std::string::npos) << spec;
            }});

    // defaults.json: one file for every round.

    rows.push_back({.name = "defaults_json_two_computers_choices",
        .prepare = [](KeptNode&, int) {},
        .times = 1,
        .first =
            [](KeptNode& node, int r, int) {
                // Devices have names of their own, but their choices lie in one file: 64 requests
                // each add an entry, and one written from an older reading would drop the entries
                // made since.
                return node.post("/api/defaults",
                    json::Object {{"device", at(r, "desk-")}, {"choices", json::Array {"fake/a"}}});
            },
        .second =
            [](KeptNode& node, int r) {
                return node.post("/api/defaults",
                    json::Object {{"device", at(r, "laptop-")}, {"choices", json::Array {"fake/b"}}});
            },
        .check =
            [](KeptNode& node, int r, Answers const& desk, Answer const& laptop) {
                auto const devices = KeptNode::parsed(node.call("GET", "/api/defaults"))["devices"];
                if (ok(desk[0])) {
                    EXPECT_NE(devices.find(at(r, "desk-")), nullptr)
                        << "a computer's choices answered 200 are lost";
                }
                if (ok(laptop)) {
                    EXPECT_NE(devices.find(at(r, "laptop-")), nullptr)
                        << "a computer's choices answered 200 are lost";
                }
            }});

    rows.push_back({.name = "defaults_json_sync_apply_and_route",
        .prepare =
            [](KeptNode& node, int r) {
                // One file serves all the rounds, so making it once, in round 0, is enough.
                if (r != 0)
                    return;
                put(node.account() / "defaults.json", "{\n  \"all\": [],\n  \"devices\": {}\n}");
                node.date("defaults.json", LONG_AGO_MS);
            },
        .times = 4,
        .first =
            [](KeptNode& node, int r, int k) {
                // Four pushes to a round give every push a date of its own: round 0 ends at
                // 2'000'003 and round 1 begins at 2'000'004. The factor 4 must not be less than
                // `times`, or dates of two rounds coincide. The text has no devices, so applied
                // over an answered choice it would remove it.
                return node.push(
                    {{"defaults.json", PEER_MS + r * 4 + k, R"({"all":["fake/peer"],"devices":{}})"}});
            },
        .second =
            [](KeptNode& node, int r) {
                return node.post("/api/defaults",
                    json::Object {{"device", at(r, "desk-")}, {"choices", json::Array {"fake/a"}}});
            },
        .check =
            [](KeptNode& node, int r, Answers const&, Answer const& desk) {
                auto const devices = KeptNode::parsed(node.call("GET", "/api/defaults"))["devices"];
                if (ok(desk)) {
                    EXPECT_NE(devices.find(at(r, "desk-")), nullptr)
                        << "a computer's choices answered 200 are lost";
                }
            }});

    // config.toml and secrets.toml

    rows.push_back({.name = "config_toml_team_import_and_default_model",
        .prepare = [](KeptNode& node, int r) { node.agent(at(r, "cf"), at(r, "Cf")); },
        .times = 1,
        .first
        = [](KeptNode& node, int r,
              int) { return import_team(node, node.team(at(r, "cf"), at(r, "CF"), "Helper"), at(r, "cf")); },
        .second =
            [](KeptNode& node, int r) {
                return node.post("/api/config/default-model", json::Object {{"model", at(r, "fake/m")}});
            },
        .check =
            [](KeptNode& node, int r, Answers const& import, Answer const& model) {
                auto const config = node.file("config.toml").value_or("");
                if (ok(import[0])) {
                    // The folder's path ends in "team-cf0" and a closing quote; with the quote,
                    // "team-cf1" is not found in "team-cf10".
                    EXPECT_NE(config.find("team-" + at(r, "cf") + "\""), std::string::npos)
                        << "the import's folder is lost";
                }
                // The rounds all write the same setting, so which model stays depends on who came
                // last and is not checked.
                EXPECT_EQ(model.status, 200) << model.body;
            }});

    rows.push_back({.name = "secrets_toml_secret_and_access_key",
        .prepare = [](KeptNode&, int) {},
        .times = 1,
        .first =
            [](KeptNode& node, int r, int) {
                return node.post("/api/secrets", json::Object {{"name", at(r, "key_")}, {"value", "v"}});
            },
        .second =
            [](KeptNode& node, int r) {
                return node.post("/api/auth/keys", json::Object {{"label", at(r, "label")}});
            },
        .check =
            [](KeptNode& node, int r, Answers const& secret, Answer const& key) {
                auto const secrets = node.file("secrets.toml").value_or("");
                if (ok(secret[0])) {
                    // The " = " behind the name keeps key_1 from being found in key_10.
                    EXPECT_NE(secrets.find(at(r, "key_") + " = "), std::string::npos)
                        << "a secret answered 200 is lost";
                }
                if (ok(key)) {
                    // The route makes the secret's name from the label: "label0" is kept as
                    // "api_key_label0", in the same file as the plain secrets.
                    EXPECT_NE(secrets.find(at(r, "api_key_label") + " = "), std::string::npos)
                        << "a key answered 200 is lost";
                }
            }});

    // An agent's folder and the names of agents

    rows.push_back({.name = "agent_folder_two_creates_of_one_slug",
        .prepare = [](KeptNode&, int) {},
        .times = 1,
        .first =
            [](KeptNode& node, int r, int) {
                return node.post("/api/agents",
                    json::Object {
                        {"slug", at(r, "dup")}, {"spec", json::Object {{"name", at(r, "First ")}}}});
            },
        .second =
            [](KeptNode& node, int r) {
                // "Dup0" differs from "dup0" in a capital and still has to count as the same slug,
                // so the check below looks at "dup0" whoever won.
                return node.post("/api/agents",
                    json::Object {
                        {"slug", at(r, "Dup")}, {"spec", json::Object {{"name", at(r, "Second ")}}}});
            },
        .check =
            [](KeptNode& node, int r, Answers const& a, Answer const& b) {
                ASSERT_NE(ok(a[0]), ok(b)) << a[0].body << " " << b.body;
                // The loser's status is taken from whichever answer was not 200; 409 says that the
                // slug is taken.
                EXPECT_EQ((ok(a[0]) ? b : a[0]).status, 409);
                auto const agent = KeptNode::parsed(node.call("GET", "/api/agents/" + at(r, "dup")));
                EXPECT_EQ(agent["spec"]["name"].as_string().value_or(""),
                    ok(a[0]) ? at(r, "First ") : at(r, "Second "))
                    << "the agent answered 200 was replaced";
            }});

    rows.push_back({.name = "agent_name_two_creates_of_one_name",
        .prepare = [](KeptNode&, int) {},
        .times = 1,
        .first =
            [](KeptNode& node, int r, int) {
                return node.post("/api/agents",
                    json::Object {{"slug", at(r, "one")}, {"spec", json::Object {{"name", at(r, "Same ")}}}});
            },
        .second =
            [](KeptNode& node, int r) {
                // Another slug, and a name that differs from "Same 0" in a capital and a leading
                // space: the two have to count as one name without regard to either.
                return node.post("/api/agents",
                    json::Object {
                        {"slug", at(r, "two")}, {"spec", json::Object {{"name", at(r, " same ")}}}});
            },
        .check =
            [](KeptNode& node, int r, Answers const& a, Answer const& b) {
                ASSERT_NE(ok(a[0]), ok(b)) << a[0].body << " " << b.body;
                EXPECT_EQ((ok(a[0]) ? b : a[0]).status, 409);
                // Exactly one of the two folders may have an agent.toml. Both would mean two
                // agents of one name, none a success that kept nothing.
                EXPECT_NE(node.exists("agents/" + at(r, "one") + "/agent.toml"),
                    node.exists("agents/" + at(r, "two") + "/agent.toml"))
                    << "two agents of one name";
            }});

    rows.push_back({.name = "agent_folder_avatar_and_delete",
        .prepare = [](KeptNode& node, int r) { node.agent(at(r, "av"), at(r, "Av")); },
        .times = 6,
        .first =
            [](KeptNode& node, int r, int k) {
                // The bytes are plain text, which is enough to tell the pictures apart; with the
                // image/png type the file is expected as avatar.png.
                return node.call(
                    "POST", "/api/agents/" + at(r, "av") + "/avatar", at(r, k, "picture "), "image/png");
            },
        .second = [](KeptNode& node,
                      int r) { return node.post("/api/agents/" + at(r, "av") + "/delete", json::Object {}); },
        .check =
            [](KeptNode& node, int r, Answers const& avatars, Answer const& deleted) {
                ASSERT_EQ(deleted.status, 200) << deleted.body;
                EXPECT_FALSE(node.exists("agents/" + at(r, "av"))) << "a part of the agent stayed";
                auto const item = trash_id(deleted);
                auto const last = last_answered(avatars);
                for (auto const& avatar : avatars)
                    if (!ok(avatar)) {
                        EXPECT_EQ(avatar.status, 404) << avatar.body;
                    }
                if (last) {
                    EXPECT_EQ(node.file("trash/" + item + "/files/agents/" + at(r, "av") + "/avatar.png"),
                        at(r, *last, "picture "))
                        << "the last picture answered 200 is not in the bin";
                }
                // Restoring is part of the check: it works from the bin after the writers have
                // ended. A folder left behind by a late picture would hold the slug and send the
                // agent to another one.
                auto const restored = node.post("/api/trash/" + item + "/restore", json::Object {});
                EXPECT_EQ(restored.status, 200) << restored.body;
                EXPECT_TRUE(node.exists("agents/" + at(r, "av") + "/agent.toml"))
                    << "the agent came back under another slug";
            }});

    rows.push_back({.name = "agent_folder_restore_and_create_of_its_slug",
        .prepare =
            [](KeptNode& node, int r) {
                // The agent "Old 0" is deleted before the race, so its slug is free and its files
                // wait in the bin under the id that is kept here.
                node.agent(at(r, "rc"), at(r, "Old "));
                auto const deleted = node.post("/api/agents/" + at(r, "rc") + "/delete", json::Object {});
                ASSERT_EQ(deleted.status, 200) << deleted.body;
                node.keep(at(r, "item"), trash_id(deleted));
            },
        .times = 1,
        .first =
            [](KeptNode& node, int r, int) {
                return node.post("/api/trash/" + node.kept(at(r, "item")) + "/restore", json::Object {});
            },
        .second =
            [](KeptNode& node, int r) {
                return node.post("/api/agents",
                    json::Object {{"slug", at(r, "rc")}, {"spec", json::Object {{"name", at(r, "New ")}}}});
            },
        .check =
            [](KeptNode& node, int r, Answers const& restored, Answer const& created) {
                // The restore has to succeed whichever came first: if the slug is taken it uses
                // another, "rc0-2" in round 0.
                EXPECT_EQ(restored[0].status, 200) << restored[0].body;
                auto const spec = node.file("agents/" + at(r, "rc") + "/agent.toml").value_or("");
                auto const prompt = node.file("agents/" + at(r, "rc") + "/prompt.md").value_or("");
                if (ok(created)) {
                    EXPECT_NE(spec.find(at(r, "New ")), std::string::npos) << spec;
                    // The new agent was sent without a role, and the prompt the node writes for it
                    // then reads "You are New 0, ."; the restored one's prompt from the disk has
                    // no comma.
                    EXPECT_EQ(prompt, "You are " + at(r, "New ") + ", .\n")
                        << "the restored agent's files are mixed in";
                    EXPECT_EQ(node.file("agents/" + at(r, "rc") + "-2/prompt.md"),
                        "You are " + at(r, "Old ") + ".\n");
                } else {
                    EXPECT_EQ(created.status, 409) << created.body;
                    EXPECT_NE(spec.find(at(r, "Old ")), std::string::npos) << spec;
                    EXPECT_EQ(prompt, "You are " + at(r, "Old ") + ".\n");
                }
            }});

    return rows;
}

class KeptWriters : public ::testing::TestWithParam<Pair> { };

// Prepares the rounds in turn, lets all their writers go at once, and checks round by round when
// they have finished. The checks read files and routes themselves, which gives a final state
// because no writer is left by then.
TEST_P(KeptWriters, EveryChangeAnswered200IsKeptAndNothingIsMixed)
{
    auto const& pair = GetParam();
    // The node's configuration is written when KeptNode is built, so the models have to be known
    // before. These four words are those of the rows that make a chat; the other rows have the
    // models too and leave them unasked.
    std::vector<std::string> models;
    for (int r = 0; r < pair.rounds; ++r)
        for (auto const* word : {"cg", "mt", "tt", "cs"})
            models.push_back(at(r, word));
    KeptNode node(models);
    // The constructor can report a node that does not listen but cannot end the test, so the port
    // is looked at here before a request is sent.
    ASSERT_GT(node.node().port(), 0);
    for (int r = 0; r < pair.rounds; ++r)
        pair.prepare(node, r);
    auto const answers = all_rounds_at_once(
        pair.rounds,
        [&](int r) {
            Answers first;
            // In order on one thread, each waiting for its answer, which is what last_answered
            // relies on.
            for (int k = 0; k < pair.times; ++k)
                first.push_back(pair.first(node, r, k));
            return first;
        },
        [&](int r) { return pair.second(node, r); });
    for (int r = 0; r < pair.rounds; ++r) {
        SCOPED_TRACE(fmt::format("round {}", r));
        auto const& round = answers[static_cast<std::size_t>(r)];
        // Every answer is a success or a refusal that says why.
        auto const sound = [](Answer const& answer) {
            // A 500 fails here even in rows that skip a refused answer, so an internal error is
            // not taken for a refusal.
            EXPECT_TRUE(
                answer.status == 200 || answer.status == 400 || answer.status == 404 || answer.status == 409)
                << answer.status << " " << answer.body;
        };
        std::ranges::for_each(round.first, sound);
        sound(round.second);
        pair.check(node, r, round.first, round.second);
    }
}

// The row's own name replaces the index in the test's name, so one pair can be run by itself with
// a filter.
INSTANTIATE_TEST_SUITE_P(Pairs, KeptWriters, ::testing::ValuesIn(pairs()),
    [](::testing::TestParamInfo<Pair> const& row) { return row.param.name; });

} // namespace

} // namespace kept_writers_test
