/*
 * Runs the team import against real temporary folders, from sorting single files by kind to
 * scanning, importing and writing a starter team. The fixture keeps two directories apart, one
 * holding the app's data and one the source team, so a test can compare what was read with what
 * was stored. Tests that need a full team call build_team first, then scan or import, then reload
 * agents from disk and settings from the engine. The starter test lets make_starter write the
 * source folder instead. Exact texts, ids and error messages are compared, so a change of wording
 * in the import shows up here.
 */
#include "core/import_team/import_team.hpp"

#include "core/agents/agents.hpp"
#include "core/config/app_config.hpp"
#include "core/json/json.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::import_team {
namespace {

namespace stdfs = std::filesystem;
using test_support::get;
using test_support::put;
using Skipped = std::vector<std::pair<std::string, std::string>>;

// Expected for two folders: "Shared", which has no separator, and "MAYA-Assistant", whose hyphen
// has no spaces around it and so does not split name from role.
constexpr char SHARED_REASON[]
    = "its name has no \" - \" between a name and a role, so it counts as a shared folder";

TEST(ImportTeamFiles, NameRulesAndKinds)
{
    test_support::TempDir dir;
    auto const at = [&](std::string const& name) { return dir.path() / name; };
    for (auto const* name :
        {"Instructions.MD", "SYSP - Maya.md", "sysp.md", "Notes.md", "Maya_Memories.md", "MEMORIES.MD",
            "readme.md", "Avatar.PNG", "my portrait.jpeg", "headshot.webp", "avatar.gif", "photo.png"})
        put(at(name), "x");
    // These two have names that would pass, and the link even points at the accepted Notes.md.
    // Their all-false rows show that the checks look at what is on disk and take only regular
    // files.
    stdfs::create_directories(at("folder.md"));
    stdfs::create_symlink(at("Notes.md"), at("link.md"));
    // The byte 0xff never occurs in valid UTF-8, so this name is not readable text and every check
    // must turn it down.
    put(at(std::string("bad\xff.md")), "x");
    // The flags stand in the order in which the loop calls the checks. A file that is
    // instructions.md or a SYSP file is also an instructions file, so a row with either of the
    // first two set has the third set too.
    struct Case {
        char const* name;
        bool instructions_md, sysp, instructions, memories, image;
    };
    // An image needs both a fitting name and a fitting type: avatar.gif fails on the type,
    // photo.png on the name. MEMORIES.MD lands in no group at all, because it is kept out of the
    // instructions without counting as a memories file.
    Case const cases[] = {
        {"Instructions.MD", true, false, true, false, false},
        {"SYSP - Maya.md", false, true, true, false, false},
        {"sysp.md", false, true, true, false, false},
        {"Notes.md", false, false, true, false, false},
        {"Maya_Memories.md", false, false, false, true, false},
        {"MEMORIES.MD", false, false, false, false, false},
        {"readme.md", false, false, false, false, false},
        {"Avatar.PNG", false, false, false, false, true},
        {"my portrait.jpeg", false, false, false, false, true},
        {"headshot.webp", false, false, false, false, true},
        {"avatar.gif", false, false, false, false, false},
        {"photo.png", false, false, false, false, false},
        {"folder.md", false, false, false, false, false},
        {"link.md", false, false, false, false, false},
        {"missing.md", false, false, false, false, false},
        {"bad\xff.md", false, false, false, false, false},
    };
    for (auto const& c : cases) {
        // The expectations below print only values, so this adds the file name to a failure
        // message.
        SCOPED_TRACE(c.name);
        auto const path = at(c.name);
        EXPECT_EQ(is_instructions_md(path), c.instructions_md);
        EXPECT_EQ(is_sysp_file(path), c.sysp);
        EXPECT_EQ(is_instructions_file(path), c.instructions);
        EXPECT_EQ(is_memories_file(path), c.memories);
        EXPECT_EQ(is_image_file(path), c.image);
    }
}

// A new fixture object is made for each test, so agents, triggers and settings written by one test
// are not seen by the next.
class Team : public testing::Test {
protected:
    void SetUp() override
    {
        // Written before the engine is created, so the engine starts with a settings file already
        // in place.
        put(account.path() / "config.toml", "[node]\nid = \"me\"\nname = \"Desk\"\n");
        engine = QLM_MUST(engine::create(paths));
    }

    // A team folder with one of each kind of sub-folder.
    void build_team()
    {
        // Maya has every optional part. The text "not this" would turn up in her prompt if the
        // SYSP file were picked over instructions.md, and the spaces around "Be kind." show that
        // the prompt is trimmed.
        auto const maya = team.path() / "MAYA - Assistant";
        put(maya / "instructions.md", "  Be kind.\n");
        put(maya / "SYSP - Maya.md", "not this");
        put(maya / "Maya_Memories.md", "Likes tea.");
        put(maya / "Avatar.PNG", "\x89PNG");
        stdfs::create_directories(maya / "Inbox");
        // The name ends at the first " - ", which leaves "Assistant - Night" as the role. Notes.md
        // would do as instructions, but the SYSP file goes before it.
        put(team.path() / "KAI - Assistant - Night" / "Notes.md", "notes");
        put(team.path() / "KAI - Assistant - Night" / "SYSP - Kai.md", "Watch the night.");
        // With no preferred name present, any .md file serves as the instructions.
        put(team.path() / "Maya Smith - Writer" / "draft.md", "Write.");
        // Neither a readme nor a memories file counts as instructions, so this folder is skipped
        // although its name is well formed.
        put(team.path() / "BO - Helper" / "readme.md", "x");
        put(team.path() / "BO - Helper" / "Bo_Memories.md", "x");
        put(team.path() / "Notes from last week - Archive" / "n.md", "x");
        put(team.path() / " - Nobody" / "n.md", "x");
        put(team.path() / "MAYA-Assistant" / "n.md", "x");
        stdfs::create_directories(team.path() / "Shared");
        // Neither this hidden folder nor loose.md below appears among the agents or the skipped
        // folders; they are passed over without a reason.
        stdfs::create_directories(team.path() / ".git");
        put(team.path() / "loose.md", "a file, not a folder");
    }

    // Empty slugs mean that all agents found are imported; a test narrows the choice by filling
    // them in.
    config::ImportTeamBody body(bool triggers = true) const
    {
        return config::ImportTeamBody {
            .root = team.path().string(), .slugs = {}, .triggers = triggers, .default_model = "p/m"};
    }

    test_support::TempDir account;
    test_support::TempDir team;
    // Built from account, so it has to be declared after it: members are initialised in
    // declaration order.
    config::DataPaths paths {account.path(), account.path()};
    engine::SharedEngine engine;
};

TEST_F(Team, ScanFindsTheAgentsAndSaysWhyTheRestAreNot)
{
    build_team();
    config::AgentSpec spec;
    spec.name = "Kai";
    // Saved before the scan, so that exists is true for Kai and false for the other two.
    QLM_MUST(agents::save_spec(paths, "kai", spec));
    auto const entries = QLM_MUST(scan(paths, team.path().string()));
    std::string listed;
    // Each record is appended to the same string with no separator, which is why the expected
    // objects stand back to back.
    for (auto const& entry : entries)
        records::scan_entry_to_json(listed, entry);
    auto const folder = [&](char const* name) { return (team.path() / name).string(); };
    // Doubled braces are literal ones for fmt, while {0} to {2} stand for the three folders. Only
    // the first letter of a name stays large: KAI becomes Kai and "Maya Smith" becomes "Maya
    // smith", with the slug maya-smith.
    EXPECT_EQ(listed,
        fmt::format(
            R"({{"folder":"{0}","name":"Kai","role":"Assistant - Night","slug":"kai","sysp":"{0}/SYSP - Kai.md",)"
            R"("memories":null,"inbox":null,"avatar":null,"exists":true}})"
            R"({{"folder":"{1}","name":"Maya","role":"Assistant","slug":"maya","sysp":"{1}/instructions.md",)"
            R"("memories":"{1}/Maya_Memories.md","inbox":"{1}/Inbox","avatar":"{1}/Avatar.PNG","exists":false}})"
            R"({{"folder":"{2}","name":"Maya smith","role":"Writer","slug":"maya-smith","sysp":"{2}/draft.md",)"
            R"("memories":null,"inbox":null,"avatar":null,"exists":false}})",
            folder("KAI - Assistant - Night"), folder("MAYA - Assistant"), folder("Maya Smith - Writer")));

    auto const skipped = skipped_folders(team.path().string());
    EXPECT_EQ(skipped,
        (Skipped {
            {" - Nobody", "nothing stands before the \" - \" in its name"},
            {"BO - Helper",
                "it has no instructions file (any .md file; one named instructions.md or starting with SYSP "
                "is taken "
                "first)"},
            {"MAYA-Assistant", SHARED_REASON},
            {"Notes from last week - Archive", "the part before \" - \" does not look like a name"},
            {"Shared", SHARED_REASON},
        }));
    EXPECT_EQ(json::to_string(skipped_entries({{"Shared", "why"}})), R"([{"folder":"Shared","why":"why"}])");

    auto const missing = (team.path() / "nope").string();
    EXPECT_EQ(scan(paths, missing).error().message(), missing + " is not a folder");
    EXPECT_EQ(scan(paths, (team.path() / "loose.md").string()).error().message(),
        (team.path() / "loose.md").string() + " is not a folder");
    // Unlike scan, which returns an error for the same path, skipped_folders just gives an empty
    // list.
    EXPECT_TRUE(skipped_folders(missing).empty());
}

TEST_F(Team, ImportingTwiceRefreshesWithoutAddingAgain)
{
    build_team();
    auto const first = QLM_MUST(import(*engine, body()));
    EXPECT_EQ(first.created, (std::vector<std::string> {"kai", "maya", "maya-smith"}));
    EXPECT_TRUE(first.updated.empty());
    // Only Maya has an Inbox folder, so hers is the one trigger, with an id made from her slug.
    EXPECT_EQ(first.triggers, std::vector<std::string> {"maya-inbox"});
    // The team folder itself becomes the root, rather than one root for each agent.
    EXPECT_EQ(first.roots_added, std::vector<std::string> {team.path().string()});
    EXPECT_EQ(first.notes.size(), 1U);

    auto const maya = QLM_MUST(agents::load_spec(paths, "maya"));
    EXPECT_EQ(maya.spec.role, "Assistant");
    EXPECT_EQ(maya.spec.default_model, "p/m");
    EXPECT_EQ(maya.spec.tools,
        (std::vector<std::string> {"builtin:files", "builtin:memory", "builtin:time", "builtin:browser"}));
    EXPECT_TRUE(maya.spec.can_write_team_memory);
    auto const folder = (team.path() / "MAYA - Assistant").string();
    EXPECT_EQ(agents::read_prompt(maya),
        "Be kind.\n\n---\nWorking folder on this machine: " + folder
            + "\nYour files, inbox and memories live there; read them with the file tools. The master copy "
              "of these "
              "instructions is the SYSP file in that folder.\n");
    // The memories text is kept under a heading that names its source file.
    EXPECT_EQ(agents::read_memory(maya), "# Imported from " + folder + "/Maya_Memories.md\n\nLikes tea.");
    // The image is copied byte for byte, but its name is changed to lower case.
    EXPECT_EQ(get(maya.dir / "avatar.png"), "\x89PNG");
    EXPECT_EQ(agents::avatar_file(maya.dir), maya.dir / "avatar.png");

    auto const config = engine::config_copy(*engine);
    EXPECT_EQ(config.tools.roots, std::vector<std::string> {team.path().string()});
    ASSERT_EQ(config.triggers.size(), 1U);
    auto const& watcher = config.triggers[0];
    EXPECT_EQ(watcher.id, "maya-inbox");
    EXPECT_EQ(watcher.kind, config::TriggerKind::watch);
    EXPECT_EQ(watcher.path, folder + "/Inbox");
    EXPECT_EQ(watcher.description, "Maya inbox watcher");
    EXPECT_EQ(watcher.prompt,
        "A new file arrived in your inbox: {{file}}. Read it, do what it asks, and write your reply where "
        "your "
        "instructions say.");
    // The running settings and those on disk must agree after an import.
    EXPECT_EQ(QLM_MUST(config::load_app_config(paths)), config);

    // A memory of its own stays; the prompt follows the file; settings made in the app stay.
    QLM_MUST(agents::remember(maya, "Knows the garden."));
    put(team.path() / "MAYA - Assistant" / "instructions.md", "Be brief.");
    // Starts from the spec the import wrote, so the tools are the only setting that differs.
    auto changed = maya.spec;
    changed.tools = {"builtin:files"};
    QLM_MUST(agents::save_spec(paths, "maya", changed));
    auto const second = QLM_MUST(import(*engine, body()));
    // Every agent is reported as updated, including the two whose files did not change.
    EXPECT_EQ(second.updated, (std::vector<std::string> {"kai", "maya", "maya-smith"}));
    EXPECT_TRUE(second.created.empty());
    // The trigger and the root are already there, so nothing is reported as added; the counts of
    // one at the end confirm that no duplicate was stored.
    EXPECT_TRUE(second.triggers.empty());
    EXPECT_TRUE(second.roots_added.empty());
    auto const again = QLM_MUST(agents::load_spec(paths, "maya"));
    // The new text replaces the old one and the working folder note is put after it again.
    EXPECT_TRUE(agents::read_prompt(again).starts_with("Be brief.\n\n---\n"));
    EXPECT_NE(agents::read_memory(again).find("Knows the garden."), std::string::npos);
    EXPECT_EQ(again.spec.tools, std::vector<std::string> {"builtin:files"});
    EXPECT_EQ(engine::config_copy(*engine).triggers.size(), 1U);
    EXPECT_EQ(engine::config_copy(*engine).tools.roots.size(), 1U);
}

TEST_F(Team, SlugsAndTriggersChooseWhatIsImported)
{
    build_team();
    // Triggers are off here, so Maya's Inbox gives no watcher even though she is imported.
    auto chosen = body(false);
    chosen.slugs = {"maya"};
    auto const report = QLM_MUST(import(*engine, chosen));
    EXPECT_EQ(report.created, std::vector<std::string> {"maya"});
    EXPECT_TRUE(report.triggers.empty());
    EXPECT_TRUE(engine::config_copy(*engine).triggers.empty());
    EXPECT_FALSE(agents::load_spec(paths, "kai"));
}

TEST_F(Team, AFailedAgentSaveLeavesTheSettingsAsTheyWere)
{
    build_team();
    // The second agent's folder is taken by a file, so its save fails.
    put(account.path() / "agents" / "maya", "in the way");
    // Both the file and the running settings are captured before the import, since either could
    // change without the other. Kai comes before Maya in the import order, so one agent is already
    // saved when the failure happens, and still neither may differ.
    auto const config_text = get(account.path() / "config.toml");
    auto const running = engine::config_copy(*engine);
    auto const failed = import(*engine, body());
    ASSERT_FALSE(failed);
    EXPECT_EQ(get(account.path() / "config.toml"), config_text);
    EXPECT_EQ(engine::config_copy(*engine), running);
    // What was written before the failure stays.
    EXPECT_TRUE(agents::load_spec(paths, "kai"));
}

TEST_F(Team, TheStarterTeamIsWrittenOnceAndImportsAsIs)
{
    auto const made = QLM_MUST(make_starter(team.path().string()));
    EXPECT_EQ(made, team.path() / "My Team");
    auto const maya = made / "MAYA - Assistant";
    auto const instructions = get(maya / "instructions.md");
    auto const memories = get(maya / "Maya_Memories.md");
    auto const read_me = get(made / "READ ME FIRST.txt");
    EXPECT_EQ(instructions.size(), 281U);
    EXPECT_EQ(memories.size(), 153U);
    // Only the start, one line and the end of this text are compared below, so the byte count is
    // what catches a change elsewhere in it.
    EXPECT_EQ(read_me.size(), 925U);
    EXPECT_EQ(instructions,
        "# Maya\n\nYou are Maya, the assistant. You keep track of what the person is working on, answer "
        "plainly, and "
        "write anything that will be needed again into your working folder.\n\nWhen a file lands in your "
        "Inbox folder, "
        "read it and do what it asks; put your answer in the Shared folder.\n");
    EXPECT_EQ(memories,
        "# Memories\n\nWhat Maya has learned, one line each. The app copies this file in on the first import "
        "only; "
        "after that Maya keeps her own memory in the app.\n");
    EXPECT_TRUE(
        read_me.starts_with("This folder is a team the app can import (Settings > Agents > Import from a "
                            "folder, then pick this folder and press Scan).\n\nEach agent"));
    EXPECT_NE(read_me.find("\n  Inbox/               a folder the agent watches"), std::string::npos);
    EXPECT_TRUE(read_me.ends_with("changed instructions are refreshed.\n"));
    EXPECT_TRUE(stdfs::is_directory(maya / "Inbox"));
    EXPECT_TRUE(stdfs::is_directory(made / "Shared"));

    // A second call must refuse instead of writing over the folder, and the unchanged instructions
    // below confirm it.
    EXPECT_EQ(make_starter(team.path().string()).error().message(),
        "There is already a folder named My Team in " + team.path().string()
            + ". Rename it or pick another place.");
    EXPECT_EQ(get(maya / "instructions.md"), instructions);
    auto const missing = (team.path() / "nope").string();
    EXPECT_EQ(make_starter(missing).error().message(), missing + " is not a folder.");

    auto imported = body();
    // body() points at the parent folder, but the agent folders of the starter team lie one level
    // down, inside the folder that make_starter returned.
    imported.root = made.string();
    auto const report = QLM_MUST(import(*engine, imported));
    EXPECT_EQ(report.created, std::vector<std::string> {"maya"});
    EXPECT_EQ(report.triggers, std::vector<std::string> {"maya-inbox"});
    auto const agent = QLM_MUST(agents::load_spec(paths, "maya"));
    // The final line break of the memories file is kept, whereas instructions are trimmed.
    EXPECT_EQ(agents::read_memory(agent),
        "# Imported from " + (maya / "Maya_Memories.md").string() + "\n\n" + memories);
    // at() throws when there is no trigger, so the test fails cleanly instead of reading past the
    // end.
    EXPECT_EQ(engine::config_copy(*engine).triggers.at(0).path, (maya / "Inbox").string());
}

} // namespace
} // namespace qlm::import_team
