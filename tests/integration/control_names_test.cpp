// Names given with a control character, or another character no file name may hold (a direction
// mark, a line separator, the byte-order mark), through the running node, at every route where a
// name becomes a file or a folder: model files fetched from the library (whole or in pieces),
// imported, described, given a picture part or a variant, discarded and deleted; chat files
// uploaded; skill folders imported; agents, automations and mail accounts made. Each is refused with its
// error, or made into a slug without it, and no such name appears or goes on disk.

#include "core/base/encoding.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_hub.hpp"
#include "tests/integration/route_suite.hpp"
#include "tests/support/gguf_model.hpp"
#include "tests/support/name_characters.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace control_names_test {

namespace {

using namespace qlm;
using test_support::Exchange;
using test_support::put;
namespace stdfs = std::filesystem;
// Shortens the expected-body builder, so a table row can write error("...") beside its 400 status.
constexpr auto error = &test_support::error_body;

// One such character as a JSON escape, as a percent-escape of its UTF-8 and as it stands.
struct Control {
    std::string label;
    // Spliced into request bodies as escape text, so the body stays valid JSON and the character
    // appears only once the node has parsed it.
    std::string json;
    // Used where the raw character can't or shouldn't stand: in the x-filename header, and in
    // scratch folder names that must themselves stay plain.
    std::string percent;
    // The UTF-8 bytes, for names planted on disk and for the message that quotes the refused name.
    std::string raw;
};

// The characters of the shared table, and more of the rule: NUL, the line and paragraph
// separators and the Arabic letter mark.
std::vector<Control> controls()
{
    std::vector<Control> all;
    auto add = [&](std::string label, std::string json, std::string raw) {
        // Encoded before raw is moved into the entry. U+2028, for example, is the three bytes E2
        // 80 A8, so it gives three escapes.
        auto percent = encoding::percent_encode(raw, "");
        all.push_back({std::move(label), std::move(json), std::move(percent), std::move(raw)});
    };
    for (auto const& c : test_support::forbidden_name_characters())
        add(c.label, c.json, c.raw);
    // Built by count because a plain "\0" literal would convert to an empty string, and the test
    // calls raw.front().
    add("NUL", "\\u0000", std::string(1, '\0'));
    add("line separator", "\\u2028", "\u2028");
    add("paragraph separator", "\\u2029", "\u2029");
    add("Arabic letter mark", "\\u061c", "\u061c");
    return all;
}

// The index of an entry matters as well as its content: it is built into the slugs requested in
// the table and looked up again at the end, so the order must not change during the run.
std::vector<Control> const CONTROLS = controls();

// Collects the full path of each entry whose own last component holds a forbidden character; a
// plainly named file inside such a folder is not listed itself. A set makes two scans comparable
// whatever order the directory is walked in. The root must exist, since the iterator throws
// otherwise.
std::set<std::string> control_names_under(stdfs::path const& root)
{
    std::set<std::string> found;
    for (auto const& entry : stdfs::recursive_directory_iterator(root))
        if (fs::has_forbidden_name_character(entry.path().filename().native()))
            found.insert(entry.path().string());
    return found;
}

// The event-stream form of one JSON value, ending in the blank line that closes a frame. Routes
// that stream their progress report a refusal this way, under status 200.
std::string frame(json::Value const& value)
{
    return "data: " + json::to_string(value) + "\n\n";
}

// An upload's name travels in a header, which can't carry a raw line break, so the refused rows
// pass the percent form here.
http::Headers named(std::string name)
{
    return http::Headers {{"x-filename", std::move(name)}, {"content-type", "application/octet-stream"}};
}

class ControlNames : public test_support::RouteSuite {
protected:
    void SetUp() override
    {
        // Written before the node starts; the chat and the automations in the test name this
        // agent.
        put(account() / "agents" / "maya" / "agent.toml", "name = \"Maya\"\n");
        start_node({}, {{"QLM_BASE_HUB", m_hub.base()}});
    }

    // For "plain.gguf" this gives the hub's base followed by /o/r/resolve/main/plain.gguf. The
    // "/resolve/" part is what the test later searches for among the hub's recorded requests.
    std::string library(std::string const& file) const
    {
        return fmt::format("{}/o/r/resolve/main/{}", m_hub.base(), file);
    }

    // Constructed before SetUp runs, so its address is known when the node is given it, and it
    // records the requests the test reads at the end.
    fakes::FakeHub m_hub;
};

// Plants the names, takes a snapshot, sends every request in one table, then compares disk and
// listings with what was there before. The prefixes keep the cases apart: "a" names already lie in
// the models folder, "i" names only in the folder to import from, and "f" names nowhere, so a
// fetch or import that went through would add a new path.
TEST_F(ControlNames, AreRefusedOrSluggedAndNothingIsMadeOrTouched)
{
    // The library serves real models under plain names; the models folder holds a model and its
    // partial download, and the person's home a model to import, under each name a file can have.
    stdfs::create_directories(scratch());
    // The hub serves a real model, so a fetch that got past the name check would have something to
    // download instead of failing for another reason.
    test_support::write_gguf_model(scratch() / "made.gguf");
    auto const model = test_support::get(scratch() / "made.gguf");
    for (auto const* file : {"plain.gguf", "plain-00001-of-00002.gguf", "plain-00002-of-00002.gguf"})
        m_hub.file("o/r", file, model);
    stdfs::create_directories(models());
    stdfs::create_directories(home() / "picked");
    for (auto const& c : CONTROLS) {
        if (c.raw.front() == '\0')
            continue;
        // The same name as the rows' "file" below, so describe, discard and delete are aimed at
        // files that really exist.
        auto const name = "a" + c.raw + "b.gguf";
        test_support::write_gguf_model(models() / name);
        put(models() / (name + ".part"), "half");
        test_support::write_gguf_model(home() / "picked" / ("i" + c.raw + "b.gguf"));
        // The folder carries the percent form, which leaves the inner file as the only forbidden
        // name. That file sits one level down, so the import has to look below the skill's top
        // folder.
        auto const skill = scratch() / ("skills-" + c.percent) / "sk";
        put(skill / "SKILL.md", "---\nname: Sk\ndescription: d\n---\n\nbody\n");
        put(skill / "deeper" / ("a" + c.raw + "b.txt"), "x");
    }
    auto const chat = std::string(value("POST", "/api/sessions", R"({"agent":"maya"})")["id"].string());
    auto const files = "/api/sessions/" + chat + "/files";
    // Taken after planting and before the table runs. It must not be empty: a scan that found
    // nothing would make the later comparison pass without proving anything.
    auto const before = control_names_under(root());
    ASSERT_FALSE(before.empty());

    std::vector<Exchange> table {
        {"a plain chat file is saved", "POST", files, "x", 200,
            R"({"name":"plain.txt","size":1,"mime":"text/plain"})", named("plain.txt")},
    };
    for (std::size_t i = 0; i < CONTROLS.size(); ++i) {
        auto const& c = CONTROLS[i];
        auto const file = "a" + c.json + "b.gguf";
        // One entry of "parts": the address is plain and only the file name holds the character.
        // For k = 1 the name ends in b-00001-of-00002.gguf, and the doubled braces become single
        // ones.
        auto const piece = [&](int k) {
            return fmt::format(R"({{"url":"{}","file":"f{}b-0000{}-of-00002.gguf","size_bytes":1}})",
                library(fmt::format("plain-0000{}-of-00002.gguf", k)), c.json, k);
        };
        // Names that must be kept exactly are refused, with a 400 or an error frame under 200. Ids
        // are slugged instead: for i = 3, "agent", the character and "3" become "agent-3". The
        // index keeps characters that slug alike from colliding, and the agent's display name
        // carries it too.
        std::vector<Exchange> const rows {
            {"fetched whole", "POST", "/api/local/models/get-url",
                fmt::format(
                    R"({{"url":"{}","file":"f{}b.gguf","repo":"o/r"}})", library("plain.gguf"), c.json),
                200, frame(json::Object {{"error", "not a model file name"}})},
            {"fetched in pieces", "POST", "/api/local/models/get-url",
                fmt::format(
                    R"({{"url":"{}","file":"f{}b-00001-of-00002.gguf","repo":"o/r","parts":[{},{}]}})",
                    library("plain-00001-of-00002.gguf"), c.json, piece(1), piece(2)),
                200,
                frame(json::Object {
                    {"error", "not a piece of a split model: f" + c.raw + "b-00001-of-00002.gguf"}})},
            {"imported", "POST", "/api/local/models/import",
                fmt::format(R"({{"path":"~/picked/i{}b.gguf"}})", c.json), 400,
                error("not a model file name")},
            {"described", "POST", "/api/local/models/meta", fmt::format(R"({{"file":"{}"}})", file), 200,
                "*"},
            {"given its picture part", "POST", "/api/local/models/see-images",
                fmt::format(R"({{"file":"{}"}})", file), 200,
                frame(json::Object {{"error", "not a model file name"}})},
            {"given a variant", "POST", "/api/local/variants",
                fmt::format(R"({{"name":"v","base_file":"{}"}})", file), 400,
                error("the model file is not installed")},
            {"its partial download discarded", "POST", "/api/local/models/discard",
                fmt::format(R"({{"file":"{}"}})", file), 400, error("not a model file name")},
            {"deleted", "POST", "/api/local/models/delete", fmt::format(R"({{"file":"{}"}})", file), 400,
                error("not an installed model file")},
            {"a chat file", "POST", files, "x", 400,
                error("the file name holds a control character, such as a line break or a tab"),
                named("a" + c.percent + "b.txt")},
            {"a skill's inner file, imported", "POST", "/api/skills/import",
                json::to_string(
                    json::Object {{"path", (scratch() / ("skills-" + c.percent) / "sk").string()}}),
                400,
                error("The skill folder sk holds a file whose name has a control character, a direction mark "
                      "or a byte-order mark. Rename it first.")},
            {"an agent's slug", "POST", "/api/agents",
                fmt::format(R"({{"slug":"agent{}{}","spec":{{"name":"Agent {}"}}}})", c.json, i, i), 200,
                "*"},
            {"an automation's id", "POST", "/api/triggers",
                fmt::format(R"({{"id":"t{}{}","kind":"cron","agent":"maya","prompt":"p"}})", c.json, i), 200,
                R"({"ok":true})"},
            {"a mail account's id", "POST", "/api/email",
                fmt::format(R"({{"id":"m{}{}","account":{{"address":"m@example.org","imap_host":"127.0.0.1",)"
                            R"("imap_port":993,"smtp_host":"127.0.0.1","user":"m","password":""}}}})",
                    c.json, i),
                200, fmt::format(R"({{"id":"m-{}","ok":true}})", i)},
        };
        // A copy, because the row is renamed and then moved into the table.
        for (auto row : rows) {
            // No file on disk holds a NUL to be imported.
            if (c.raw.front() == '\0' && row.path == "/api/skills/import")
                continue;
            // Puts the character's label in front, since the same row names recur for each
            // character.
            row.name = c.label + ": " + row.name;
            table.push_back(std::move(row));
        }
    }
    run(table);

    // Equality checks both directions: an extra path means a forbidden name was written, a missing
    // one means a discard or delete removed a planted file.
    EXPECT_EQ(control_names_under(root()), before);
    // A refusal has to come before the download starts, so no file address may have been asked
    // for.
    for (auto const& request : m_hub.requests())
        EXPECT_EQ(request.path.find("/resolve/"), std::string::npos) << request.path;
    auto const listed = value("GET", files);
    // Just the plain upload from the table's first row; an assertion, because the next line reads
    // element 0.
    ASSERT_EQ(listed.array().size(), 1U) << json::to_string(listed);
    EXPECT_EQ(listed.array()[0]["name"].as_string(), "plain.txt");
    auto const local = value("GET", "/api/local");
    // The planted models are still in the folder, yet the listing leaves them out.
    EXPECT_EQ(json::to_string(local["installed"]), "[]");
    EXPECT_EQ(json::to_string(local["variants"]), "[]");

    std::set<std::string> agents;
    // Held in a variable so the parsed answer outlives the loop that walks its array.
    auto const agent_list = value("GET", "/api/agents");
    for (auto const& agent : agent_list.array())
        agents.insert(std::string(agent["slug"].string()));
    std::set<std::string> triggers;
    auto const trigger_list = value("GET", "/api/triggers");
    for (auto const& trigger : trigger_list.array())
        triggers.insert(std::string(trigger["id"].string()));
    std::set<std::string> mail_accounts;
    auto const mail_list = value("GET", "/api/email");
    for (auto const& account : mail_list.array())
        mail_accounts.insert(std::string(account["id"].string()));
    // Looks for each expected slug and not for equal sets, since the lists may hold other entries,
    // such as maya.
    for (std::size_t i = 0; i < CONTROLS.size(); ++i) {
        SCOPED_TRACE(CONTROLS[i].label);
        EXPECT_TRUE(agents.contains(fmt::format("agent-{}", i)));
        // The agent's folder must carry the slug as well, not only the listing.
        EXPECT_TRUE(stdfs::is_directory(account() / "agents" / fmt::format("agent-{}", i)));
        EXPECT_TRUE(triggers.contains(fmt::format("t-{}", i)));
        EXPECT_TRUE(mail_accounts.contains(fmt::format("m-{}", i)));
    }
}

} // namespace

} // namespace control_names_test
