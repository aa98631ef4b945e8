/*
 * Moves chats, skills and projects to the trash and back, and checks the files, the database rows
 * and the tombstones left behind. A deletion makes a folder trash/<id> with item.json and the
 * content; restoring brings the content back and then purges the item. Tombstones record by path
 * what was deleted, restored or purged and when, and the newest one for a path decides whether
 * older files there count as deleted. The summaries, the moving of folder trees and the count of
 * days left are also tested on their own.
 */
#include "tests/unit/trash/fixture.hpp"

#include "core/json/json.hpp"

#include <regex>

namespace qlm::trash::test {
namespace {

using Pairs = std::vector<std::pair<std::string, std::int64_t>>;
// Milliseconds in a day: 24 hours of 3'600'000 each.
constexpr std::int64_t DAY = 86'400'000;

TEST_F(TrashFixture, AChatGoesToTheBinWithItsFilesAndComesBack)
{
    auto const maya = agent("maya", "Maya");
    auto const id = chat("maya", std::nullopt, "Kitchen plan");
    // A file in the session's folder has to travel with the chat: first to chat-files/<id> in the
    // item, then to the folder of the restored chat, which has a new id.
    test_support::put(root() / "sessions" / id / "files" / "plan.txt", "oak");

    auto const item = QLM_MUST(trash_chat(*engine, id));
    EXPECT_EQ(item.summary, "The chat \"Kitchen plan\" was deleted.");
    EXPECT_EQ(item.kind, "chat");
    EXPECT_EQ(item.agent, "maya");
    EXPECT_EQ(item.chats, std::vector<std::string> {id});
    EXPECT_TRUE(is_uuid(item.id));
    EXPECT_FALSE(session(id));
    auto const folder = root() / "trash" / item.id;
    EXPECT_EQ(test_support::get(folder / "chat-files" / id / "files" / "plan.txt"), "oak");
    EXPECT_FALSE(stdfs::exists(root() / "sessions" / id));
    // item.json in the indented form, without a line break at its end.
    auto const written = test_support::get(folder / "item.json");
    EXPECT_EQ(written, records::item_to_pretty_json(item));
    // The text is compared directly because the order of the members and the indentation are part
    // of the format; parsing it would hide a change in either.
    EXPECT_TRUE(written.starts_with("{\n  \"id\": \"" + item.id + "\",\n  \"kind\": \"chat\",")) << written;
    EXPECT_NE(written.find("\"folders\": [],\n  \"chats\": [\n    \"" + id + "\"\n  ]\n}"), std::string::npos)
        << written;
    EXPECT_FALSE(written.ends_with("\n"));
    EXPECT_TRUE(QLM_MUST(records::kept_chat_from_json(test_support::get(folder / "chats" / (id + ".json"))))
                    .messages.size()
        == 1);

    auto const listed = list_items(root());
    ASSERT_EQ(listed.size(), 1U);
    // One millisecond after the deletion no whole day has passed, so 30 days are left.
    auto const entries = trash_entries(listed, listed[0].deleted_at + 1);
    EXPECT_EQ(json::to_string(entries),
        fmt::format(
            R"([{{"chats":1,"days_left":30,"deleted_at":{},"id":"{}","kind":"chat","name":"Kitchen plan",)"
            R"("summary":"The chat \"Kitchen plan\" was deleted."}}])",
            item.deleted_at, item.id));

    EXPECT_EQ(QLM_MUST(restore_item(*engine, item.id)), "Kitchen plan is back, with 1 chat.");
    auto const back = sessions("maya");
    ASSERT_EQ(back.size(), 1U);
    // The restored chat is a new session with its own id. Code that kept the old id cannot use it
    // to find the chat again.
    EXPECT_NE(back[0].id, id);
    EXPECT_EQ(back[0].title, "Kitchen plan");
    auto const messages = QLM_MUST(store::list_messages(engine->store, back[0].id));
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].content, "Hello from Kitchen plan");
    EXPECT_EQ(test_support::get(root() / "sessions" / back[0].id / "files" / "plan.txt"), "oak");
    EXPECT_FALSE(stdfs::exists(folder));
    EXPECT_TRUE(list_items(root()).empty());
    // Restoring ends with a purge of the item, so its trash path has a tombstone even though the
    // chat is back.
    EXPECT_EQ(read_tombstones(root()), (Pairs {{"trash/" + item.id, tombs().back().ts}}));
    EXPECT_EQ(tombs().back().id, "purge-" + item.id);

    EXPECT_EQ(trash_chat(*engine, "nope").error().message(), "no such chat");
}

TEST_F(TrashFixture, ARestoredChatWhoseAgentIsGoneGoesToTheFirstAgent)
{
    agent("maya", "Maya");
    auto const id = chat("maya", std::nullopt, "Orphan");
    auto const item = QLM_MUST(trash_chat(*engine, id));
    // Removing the folder directly, without the trash, leaves the item naming an agent that no
    // longer exists.
    stdfs::remove_all(root() / "agents" / "maya");
    agent("zed", "Zed");
    agent("bo", "Bo");
    EXPECT_EQ(QLM_MUST(restore_item(*engine, item.id)), "Orphan is back, with 1 chat.");
    ASSERT_EQ(sessions().size(), 1U);
    // bo is chosen although zed was created earlier, so "first" does not mean the oldest agent.
    EXPECT_EQ(sessions()[0].agent, "bo");

    // With no agent at all the chat keeps no agent.
    auto const again = QLM_MUST(trash_chat(*engine, sessions()[0].id));
    stdfs::remove_all(root() / "agents");
    QLM_MUST(restore_item(*engine, again.id));
    ASSERT_EQ(sessions().size(), 1U);
    EXPECT_EQ(sessions()[0].agent, "");
}

TEST_F(TrashFixture, ASharedSkillGoesByItsExactNameAndComesBackBesideANewOne)
{
    test_support::put(
        root() / "skills" / "notes" / "SKILL.md", "---\nname: Notes\ndescription: Keep notes\n---\nWrite.");
    // "notes" is the folder's name, while the skill calls itself "Notes". The lookup goes by the
    // latter and minds the case.
    EXPECT_EQ(trash_skill(*engine, "notes").error().message(), "There is no shared skill named notes.");
    auto const item = QLM_MUST(trash_skill(*engine, "Notes"));
    EXPECT_EQ(item.summary, "The skill \"Notes\" was deleted.");
    EXPECT_EQ(item.agent, "");
    EXPECT_EQ(item.folders, std::vector<std::string> {"skills/notes"});
    EXPECT_FALSE(stdfs::exists(root() / "skills" / "notes"));
    EXPECT_TRUE(stdfs::exists(root() / "trash" / item.id / "files" / "skills" / "notes" / "SKILL.md"));
    ASSERT_EQ(tombs().size(), 1U);
    EXPECT_EQ(tombs()[0].state, "deleted");
    EXPECT_EQ(tombs()[0].path, "skills/notes");
    EXPECT_EQ(tombs()[0].trash, item.id);

    // A new skill now occupies the old folder. The restore must not overwrite it, so the old
    // content goes to notes-2 while the new one stays in notes.
    test_support::put(root() / "skills" / "notes" / "SKILL.md", "---\nname: Notes\n---\nNew.");
    EXPECT_EQ(QLM_MUST(restore_item(*engine, item.id)), "Notes is back.");
    EXPECT_EQ(test_support::get(root() / "skills" / "notes-2" / "SKILL.md"),
        "---\nname: Notes\ndescription: Keep notes\n---\nWrite.");
    // tombs() is read by position here: the deletion is 0, the restore is 1 and the purge of the
    // item is 2. The restored entry names the original path skills/notes, not notes-2, because it
    // has to cancel the deletion of that path.
    auto const restored = tombs()[1];
    EXPECT_EQ(restored.state, "restored");
    EXPECT_EQ(restored.path, "skills/notes");
    // The restored path is no longer covered; the purged item is.
    EXPECT_EQ(read_tombstones(root()), (Pairs {{"trash/" + item.id, tombs()[2].ts}}));
}

TEST_F(TrashFixture, AProjectTakesItsChatsAlongExceptThoseKept)
{
    auto const maya = agent("maya", "Maya");
    project(maya, "Launch");
    auto const a = chat("maya", "launch", "A");
    auto const b = chat("maya", "launch", "B");
    auto const c = chat("maya", "launch", "C");
    auto const loose = chat("maya", std::nullopt, "Loose");
    // The map says which chats to keep. B is kept and loses its project; C is listed with false
    // and A is not listed, and both are deleted. Loose is outside the project and is not touched.
    auto const item = QLM_MUST(trash_project(*engine, "maya", "launch", {{b, true}, {c, false}}));
    EXPECT_EQ(
        item.summary, "The project Launch and 2 chats were deleted; 1 chat moved to Maya's other chats.");
    EXPECT_EQ(item.project, "launch");
    EXPECT_EQ(item.folders, std::vector<std::string> {"agents/maya/projects/launch"});
    // Compared as sets, so the order in which the item lists its chats does not matter.
    EXPECT_EQ(std::set<std::string>(item.chats.begin(), item.chats.end()), (std::set<std::string> {a, c}));
    EXPECT_EQ(session(b)->project, std::nullopt);
    EXPECT_TRUE(session(loose));
    EXPECT_FALSE(session(a));
    EXPECT_FALSE(stdfs::exists(root() / "agents" / "maya" / "projects" / "launch"));

    EXPECT_EQ(QLM_MUST(restore_item(*engine, item.id)), "Launch is back, with 2 chats.");
    EXPECT_TRUE(stdfs::exists(root() / "agents" / "maya" / "projects" / "launch" / "project.toml"));
    auto const in_project
        = std::ranges::count_if(sessions("maya"), [](auto const& s) { return s.project == "launch"; });
    // A and C return to the project. B was moved out rather than deleted, so it does not rejoin;
    // otherwise the count would be 3.
    EXPECT_EQ(in_project, 2);

    EXPECT_EQ(trash_project(*engine, "maya", "nope", {}).error().message(), "no such project: nope");
    EXPECT_EQ(trash_project(*engine, "ghost", "launch", {}).error().message(), "no such agent: ghost");
}

TEST(TrashSummaries, ProjectsAndAgents)
{
    struct ProjectCase {
        std::size_t deleted, kept;
        char const* summary;
    };
    // The verb follows what was deleted, not what was moved: with no chats deleted and one kept it
    // stays "was deleted", and the moved chat gets a clause of its own.
    ProjectCase const projects[] = {
        {0, 0, "The project Launch was deleted."},
        {1, 0, "The project Launch and 1 chat were deleted."},
        {3, 2, "The project Launch and 3 chats were deleted; 2 chats moved to Maya's other chats."},
        {0, 1, "The project Launch was deleted; 1 chat moved to Maya's other chats."},
    };
    for (auto const& c : projects)
        EXPECT_EQ(project_summary("Launch", c.deleted, c.kept, "Maya"), c.summary);
    struct AgentCase {
        std::size_t pd, cd, pm, cm;
        char const* summary;
    };
    // Zero counts are left out of the sentence. {0, 1, 2, 3} names one deleted chat, then two
    // projects and three chats that moved, and says nothing of deleted projects.
    AgentCase const agents[] = {
        {0, 0, 0, 0, "Maya was deleted."},
        {1, 4, 0, 0, "Maya and 1 project and 4 chats were deleted."},
        {0, 1, 2, 3, "Maya and 1 chat were deleted; 2 projects and 3 chats moved to other agents."},
        {0, 0, 0, 2, "Maya was deleted; 2 chats moved to other agents."},
        {3, 0, 1, 0, "Maya and 3 projects were deleted; 1 project moved to other agents."},
    };
    for (auto const& c : agents)
        EXPECT_EQ(agent_summary("Maya", c.pd, c.cd, c.pm, c.cm), c.summary);
}

TEST(TrashMoves, TreesMoveByTheirCutOff)
{
    test_support::TempDir dir;
    auto const source = dir.path() / "agents" / "maya";
    auto const target = dir.path() / "trash" / "t" / "files" / "agents" / "maya";
    test_support::put(source / "old.md", "old");
    test_support::put(source / "deep" / "er" / "old.txt", "old");
    test_support::put(source / "new" / "new.md", "new");
    test_support::put(source / "both.md", "source copy");
    test_support::put(target / "both.md", "target copy");
    stdfs::create_directories(source / "empty" / "nested");
    stdfs::create_directories(source / "linked");
    // The link's target does not exist, so following it would fail. It has to be handled as an
    // entry of its own, and files_of shows it as "-> " and the target.
    stdfs::create_symlink(dir.path() / "elsewhere", source / "linked" / "link");
    for (auto const* name : {"old.md", "deep/er/old.txt", "both.md"})
        set_time(source / name, 1'000);
    set_time(source / "new" / "new.md", 5'000);

    // With the cut-off at 2'000, files set to 1'000 move and the one set to 5'000 stays. For
    // both.md the target's copy wins and the source's copy is dropped. Folders that are empty or
    // become empty are removed, while new and linked remain because something is still in them.
    QLM_MUST(move_tree(source, target, 2'000));
    EXPECT_EQ(files_of(source),
        (std::map<std::string, std::string> {
            {"new/new.md", "new"}, {"linked/link", "-> " + (dir.path() / "elsewhere").string()}}));
    EXPECT_FALSE(stdfs::exists(source / "empty"));
    EXPECT_FALSE(stdfs::exists(source / "deep"));
    EXPECT_EQ(files_of(target),
        (std::map<std::string, std::string> {
            {"old.md", "old"}, {"deep/er/old.txt", "old"}, {"both.md", "target copy"}}));

    stdfs::remove(source / "linked" / "link");
    // Without a cut-off the remaining file moves whatever its time, and the emptied source folder
    // goes too. A source that does not exist, as in the call further down, is a success with
    // nothing to do.
    QLM_MUST(move_tree(source, target, NO_CUT_OFF));
    EXPECT_FALSE(stdfs::exists(source));
    EXPECT_EQ(test_support::get(target / "new" / "new.md"), "new");
    QLM_MUST(move_tree(dir.path() / "missing", target, NO_CUT_OFF));

    EXPECT_EQ(unique_name(dir.path(), "notes"), "notes");
    stdfs::create_directories(dir.path() / "notes");
    EXPECT_EQ(unique_name(dir.path(), "notes"), "notes-2");
    // A plain file takes up a name just as a folder does, so the next free one is notes-3.
    test_support::put(dir.path() / "notes-2", "");
    EXPECT_EQ(unique_name(dir.path(), "notes"), "notes-3");
}

TEST_F(TrashFixture, DaysLeftCountWholeDays)
{
    Item item;
    item.id = "00000000-0000-4000-8000-000000000000";
    std::int64_t const now = 100 * DAY;
    struct Case {
        char const* name;
        std::int64_t deleted_at;
        std::int64_t days_left;
    };
    // Only whole elapsed days are taken off 30: after 29 days and 23 hours that is 29, which
    // leaves 1. The result does not go below 0, and a deletion two days ahead gives 32. The
    // smallest possible time is there because subtracting it from now would overflow 64 bits.
    Case const cases[] = {
        {"just now", now, 30},
        {"29 days 23 hours ago", now - 29 * DAY - 23 * 3'600'000, 1},
        {"30 days ago", now - 30 * DAY, 0},
        {"a year ago", now - 365 * DAY, 0},
        {"two days ahead", now + 2 * DAY, 32},
        {"as far back as can be", std::numeric_limits<std::int64_t>::min(), 0},
        {"as far ahead as can be", std::numeric_limits<std::int64_t>::max(),
            30 + (std::numeric_limits<std::int64_t>::max() - now) / DAY},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        item.deleted_at = c.deleted_at;
        auto const entries = trash_entries({item}, now);
        EXPECT_EQ((*entries.as_array())[0]["days_left"].as_i64(), c.days_left);
    }
}

TEST_F(TrashFixture, PurgeRemovesTheItemAndLeavesItsTombstone)
{
    // Both calls accept nothing but a well-formed id. The id becomes part of a path, so
    // "../services" would otherwise lead out of the trash folder. A refused id must not leave a
    // tombstone either.
    for (auto const* bad : {"", "..", "a/b", "../services", "not-a-uuid"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(purge_item(root(), bad).error().message(), "not a trash item");
        EXPECT_EQ(restore_item(*engine, bad).error().message(), "not a trash item");
    }
    EXPECT_TRUE(tombs().empty());
    std::string const missing = "0f0e0d0c-0b0a-4908-8706-050403020100";
    // Purging an item that is not there succeeds and still writes the tombstone, with an id made
    // of "purge-" and the item's id. A repeated purge is therefore not an error.
    QLM_MUST(purge_item(root(), missing));
    ASSERT_EQ(tombs().size(), 1U);
    EXPECT_EQ(tombs()[0].id, "purge-" + missing);
    EXPECT_EQ(tombs()[0].path, "trash/" + missing);
    EXPECT_EQ(tombs()[0].state, "purged");
    EXPECT_EQ(tombs()[0].trash, std::nullopt);
    EXPECT_TRUE(stdfs::exists(root() / "tombstones" / ("purge-" + missing + ".json")));

    agent("maya", "Maya");
    auto const item = QLM_MUST(trash_chat(*engine, chat("maya", std::nullopt, "Gone")));
    QLM_MUST(purge_item(root(), item.id));
    EXPECT_FALSE(stdfs::exists(root() / "trash" / item.id));
    EXPECT_TRUE(list_items(root()).empty());
    // Purging differs from restoring here: the item and its chat are both gone, and no session
    // comes back.
    EXPECT_TRUE(sessions().empty());
}

TEST(TrashTombstones, TheNewestOfAPathDecidesAndCoversOlderFiles)
{
    test_support::TempDir dir;
    auto const put = [&](Tomb const& tomb) { QLM_MUST(write_tombstone(dir.path(), tomb)); };
    std::string const a = "11111111-1111-4111-8111-111111111111";
    std::string const b = "22222222-2222-4222-8222-222222222222";
    std::string const c = "33333333-3333-4333-8333-333333333333";
    std::string const d = "44444444-4444-4444-8444-444444444444";
    // Time decides, not the order of writing or the id. agents/maya was deleted at 100 and
    // restored at 200, so it is not covered; skills/notes was restored at 100 and deleted at 300,
    // so it is, with 300 as its limit.
    put({a, "agents/maya", "deleted", 100, b});
    put({b, "agents/maya", "restored", 200, std::nullopt});
    put({c, "skills/notes", "restored", 100, std::nullopt});
    put({d, "skills/notes", "deleted", 300, a});
    auto const pairs = read_tombstones(dir.path());
    EXPECT_EQ(pairs, (Pairs {{"skills/notes", 300}}));
    EXPECT_EQ(read_tombstone_files(dir.path()).front().ts, 100);
    // The limit includes its own time: a file from 50 is covered and one from 51 is newer than the
    // deletion. Paths match by whole parts, so agents/mayan is not under agents/maya, and neither
    // is the parent folder agents.
    Pairs const maya {{"agents/maya", 50}};
    EXPECT_TRUE(is_under_any("agents/maya/memory.md", 50, maya));
    EXPECT_TRUE(is_under_any("agents/maya", 10, maya));
    EXPECT_FALSE(is_under_any("agents/maya/memory.md", 51, maya));
    EXPECT_FALSE(is_under_any("agents/mayan/x", 1, maya));
    EXPECT_FALSE(is_under_any("agents", 1, maya));
}

} // namespace
} // namespace qlm::trash::test
