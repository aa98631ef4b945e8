/*
 * Runs housekeep on account folders and checks what it removes, what it keeps and what it refuses
 * to touch. One test plays two computers, with carry standing in for sync; another places items
 * and tombstones just inside and outside their age limits. The last feeds in malformed tombstones
 * and items one at a time and compares snapshots of the account folder and of a folder outside it.
 */
#include "tests/unit/trash/fixture.hpp"

#include "core/base/ids.hpp"

namespace qlm::trash::test::housekeep_test {
namespace {

constexpr std::int64_t DAY = 86'400'000;

// Copies the synced folders of one account folder into another, as sync would.
void carry(stdfs::path const& from, stdfs::path const& to)
{
    // Copies and overwrites but removes nothing at the destination. An item purged at the source
    // therefore stays in the other folder until housekeep there acts on the purge's tombstone.
    for (auto const* folder : {"trash", "tombstones"})
        if (stdfs::exists(from / folder))
            stdfs::copy(from / folder, to / folder,
                stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
}

TEST_F(TrashFixture, AnotherComputerAppliesTheTombstonesItReceives)
{
    auto const maya = agent("maya", "Maya");
    test_support::put(maya.dir / "notes.md", "mine");
    auto const item = QLM_MUST(delete_agent(*engine, "maya", {}));
    // The file times below are set around this moment, the time the tombstone carries.
    auto const deleted_at = tombs().at(0).ts;

    // The second computer has its own copy of the agent, with a file written after the deletion.
    test_support::TempDir other;
    test_support::put(other.path() / "agents" / "maya" / "agent.toml", "name = \"Maya\"\n");
    test_support::put(other.path() / "agents" / "maya" / "notes.md", "theirs");
    test_support::put(other.path() / "agents" / "maya" / "later" / "new.md", "kept");
    // The three times mark the limit to the millisecond: a file written before the deletion or at
    // the same instant goes, and one written a millisecond later stays, together with the folders
    // above it.
    set_time(other.path() / "agents" / "maya" / "agent.toml", deleted_at - 1);
    set_time(other.path() / "agents" / "maya" / "notes.md", deleted_at);
    set_time(other.path() / "agents" / "maya" / "later" / "new.md", deleted_at + 1);
    carry(root(), other.path());
    housekeep(other.path());

    EXPECT_EQ(files_of(other.path() / "agents"),
        (std::map<std::string, std::string> {{"maya/later/new.md", "kept"}}));
    auto const item_files = other.path() / "trash" / item.id / "files" / "agents" / "maya";
    // The copy that came by sync wins over the one moved in here.
    EXPECT_EQ(test_support::get(item_files / "notes.md"), "mine");
    EXPECT_TRUE(stdfs::exists(item_files / "agent.toml"));
    EXPECT_EQ(list_items(other.path()).size(), 1U);

    // A purge on the first computer empties the item here too.
    QLM_MUST(purge_item(root(), item.id));
    carry(root(), other.path());
    // The tombstone of the purge is enough to hide the item from the list; its folder goes only
    // with the housekeep that follows.
    EXPECT_TRUE(list_items(other.path()).empty());
    housekeep(other.path());
    EXPECT_FALSE(stdfs::exists(other.path() / "trash" / item.id));
    EXPECT_EQ(files_of(other.path() / "agents"),
        (std::map<std::string, std::string> {{"maya/later/new.md", "kept"}}));
}

TEST_F(TrashFixture, HousekeepingPurgesOldItemsAndDropsOldTombstones)
{
    // All ages are counted back from this one reading of the clock.
    auto const now = now_millis();
    auto const make_item = [&](std::int64_t age) {
        auto made = QLM_MUST(new_item(root(), "chat", "Old", "maya", std::nullopt, "s"));
        // new_item makes an item of this moment, so its time is set back and the item written
        // again to make it old.
        made.item.deleted_at = now - age;
        QLM_MUST(write_item(made.folder, made.item));
        return made.item.id;
    };
    // Items are kept for 30 days. The minute on either side leaves room for the time that passes
    // before housekeep reads the clock.
    auto const fresh = make_item(30 * DAY - 60'000);
    auto const old = make_item(30 * DAY + 60'000);
    // The path names a folder that does not exist, so housekeep has no files to move and only the
    // age of the tombstone counts.
    auto const tomb = [&](std::int64_t age) {
        Tomb made {
            ids::new_uuid_v4(), "agents/gone-" + std::to_string(age), "deleted", now - age, std::nullopt};
        QLM_MUST(write_tombstone(root(), made));
        return made.id;
    };
    // Tombstones outlast items by far: at 179 days one is kept, at 181 it is dropped.
    auto const kept_tomb = tomb(179 * DAY);
    auto const old_tomb = tomb(181 * DAY);
    housekeep(root());
    EXPECT_TRUE(stdfs::exists(root() / "trash" / fresh));
    EXPECT_FALSE(stdfs::exists(root() / "trash" / old));
    EXPECT_TRUE(stdfs::exists(root() / "tombstones" / (kept_tomb + ".json")));
    EXPECT_FALSE(stdfs::exists(root() / "tombstones" / (old_tomb + ".json")));
    // Purging by age leaves a tombstone named after the item, as a purge by hand does, so that
    // other computers drop their copy too.
    EXPECT_TRUE(stdfs::exists(root() / "tombstones" / ("purge-" + old + ".json")));
    ASSERT_EQ(list_items(root()).size(), 1U);
    EXPECT_EQ(list_items(root())[0].id, fresh);
}

// Tombstones and items that another computer could send: none may reach a file. Every file of the
// account folder and of a folder beside it stays as it was.
TEST_F(TrashFixture, HostileTombstonesAndItemsLeaveEveryFileInPlace)
{
    test_support::TempDir outside;
    test_support::put(outside.path() / "precious.txt", "outside");
    agent("maya", "Maya");
    test_support::put(root() / "secrets.toml", "api_key_x = \"k\"\n");
    test_support::put(root() / "services.json", "{}");
    test_support::put(root() / "sessions" / "c1" / "files" / "a.txt", "a");
    test_support::put(root() / "skills" / "s" / "SKILL.md", "---\nname: s\n---\n");
    stdfs::create_directories(root() / "agents");
    // A link inside the agents folder that leads outside: a path through it looks like an ordinary
    // agent's path and shows where it ends only once it is resolved.
    stdfs::create_symlink(outside.path(), root() / "agents" / "out");
    std::string const item_id = "5a5a5a5a-5a5a-4a5a-8a5a-5a5a5a5a5a5a";
    // The item folder has files but no item.json yet, so it does not count as an item while the
    // tombstones are tried.
    test_support::put(root() / "trash" / item_id / "files" / "agents" / "x" / "f.md", "f");
    // An item whose files folder leads out of the account folder.
    stdfs::create_symlink(outside.path(), root() / "trash" / item_id / "files" / "skills");
    // The latest time there is. Every file is older than such a tombstone, so no file is spared
    // for being newer and only the checks on paths can hold it back.
    auto const max = std::numeric_limits<std::int64_t>::max();
    // A proper id, so that in the cases using it as it stands the fault lies in another field.
    std::string const uuid = "6b6b6b6b-6b6b-4b6b-8b6b-6b6b6b6b6b6b";

    struct TombCase {
        char const* name;
        Tomb tomb;
        bool well_formed = false;
    };
    // Most of these must fail is_sound_tomb. Those marked true pass it, since their text is in
    // order, and must be stopped later, when the path is joined to the folder. The NUL case gives
    // its length, 13, because a plain literal would end at the NUL and become the valid path
    // agents/maya.
    TombCase const tombs_sent[] = {
        {"empty path", {uuid, "", "moved", max, std::nullopt}},
        {"the keys", {uuid, "secrets.toml", "moved", max, std::nullopt}},
        {"the whole agents folder", {uuid, "agents", "purged", max, std::nullopt}},
        {"a dot", {uuid, ".", "moved", max, std::nullopt}},
        {"up and over", {uuid, "agents/../secrets.toml", "moved", max, std::nullopt}},
        {"absolute", {uuid, "/etc/passwd", "moved", max, std::nullopt}},
        {"doubled slash", {uuid, "agents//maya", "moved", max, std::nullopt}},
        {"trailing slash", {uuid, "agents/maya/", "moved", max, std::nullopt}},
        {"backslash", {uuid, "agents\\maya", "moved", max, std::nullopt}},
        {"NUL", {uuid, std::string("agents/maya\0x", 13), "moved", max, std::nullopt}},
        {"chats' files", {uuid, "sessions/c1", "moved", max, std::nullopt}},
        // Well formed, and stopped by the containment of every join.
        {"through a link out", {uuid, "agents/out", "moved", max, std::nullopt}, true},
        {"below a link out", {uuid, "agents/out/precious.txt", "purged", max, std::nullopt}, false},
        {"moved through a link out", {uuid, "agents/out/precious.txt", "moved", max, std::nullopt}, true},
        {"deleted into a link out", {uuid, "skills/s", "deleted", max, std::string(item_id)}, true},
        {"an id that climbs", {"../services", "agents/maya", "moved", max, std::nullopt}},
        {"a purge id that climbs", {"purge-../services", "trash/../services", "purged", max, std::nullopt}},
        {"a purge of another item", {"purge-" + uuid, "trash/" + item_id, "purged", max, std::nullopt}},
        {"a purge that names no item", {"purge-" + uuid, "agents/maya", "purged", max, std::nullopt}},
        {"a trash id that climbs", {uuid, "agents/maya", "deleted", max, std::string("../../outside")}},
        {"an old tombstone with a climbing id", {"../secrets", "agents/zz", "deleted", 0, std::nullopt}},
    };
    // Taken before any tombstone is sent, so it holds no sent.json.
    auto const before = files_of(root());
    auto const outside_before = files_of(outside.path());
    for (auto const& c : tombs_sent) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_sound_tomb(c.tomb), c.well_formed);
        // The file name is always the same and has nothing to do with the id inside, which may not
        // be fit for a file name.
        test_support::put(root() / "tombstones" / "sent.json", records::tomb_to_pretty_json(c.tomb));
        housekeep(root());
        // Reading leaves out what is not sound. A well-formed one is still listed after housekeep,
        // even though it could not be carried out.
        EXPECT_EQ(read_tombstones(root()).empty(), !c.well_formed);
        // Removed before the comparison, since the snapshot was taken without it.
        stdfs::remove(root() / "tombstones" / "sent.json");
        EXPECT_EQ(files_of(root()), before);
        EXPECT_EQ(files_of(outside.path()), outside_before);
    }

    struct ItemCase {
        char const* name;
        std::string folder_name;
        Item item;
    };
    // The deletion time is 0, so each of these items is long past its 30 days and would be purged
    // if it were accepted.
    auto const item = [&](std::string id, std::vector<std::string> folders, std::vector<std::string> chats,
                          std::string kind = "skill", std::string agent_slug = "") {
        return Item {std::move(id), std::move(kind), "N", std::move(agent_slug), std::nullopt, 0, "s",
            std::move(folders), std::move(chats)};
    };
    // The folder name is valid in each case; what is wrong is inside item.json, in the id, a
    // folder path, a chat id or the agent's slug.
    ItemCase const items_sent[] = {
        {"an id unlike its folder", item_id, item(uuid, {"agents/x"}, {})},
        {"an id that climbs", item_id, item("../services", {"agents/x"}, {})},
        {"a folder that climbs", item_id, item(item_id, {"../../outside"}, {})},
        {"a folder of the keys", item_id, item(item_id, {"secrets.toml"}, {})},
        {"an empty folder path", item_id, item(item_id, {""}, {})},
        {"a chat id that climbs", item_id, item(item_id, {}, {"../../secrets"})},
        {"an agent slug that climbs", item_id, item(item_id, {"agents/x"}, {}, "agent", "../..")},
    };
    for (auto const& c : items_sent) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(is_sound_item(c.item, c.folder_name));
        // Each case overwrites the item.json of the one before, so nothing has to be removed
        // between passes.
        test_support::put(
            root() / "trash" / c.folder_name / "item.json", records::item_to_pretty_json(c.item));
        // Taken anew in each pass, because item.json is part of the account folder and differs
        // from case to case.
        auto const with_item = files_of(root());
        EXPECT_TRUE(list_items(root()).empty());
        // The folder is there and its item.json can be read, yet a restore refuses it before it
        // moves any file.
        EXPECT_EQ(restore_item(*engine, c.folder_name).error().message(), "not a trash item");
        housekeep(root());
        // An item that is not sound is left where it lies: housekeep neither purges its folder nor
        // rewrites its item.json.
        EXPECT_EQ(files_of(root()), with_item);
        EXPECT_EQ(files_of(outside.path()), outside_before);
    }
}

} // namespace
} // namespace qlm::trash::test::housekeep_test
