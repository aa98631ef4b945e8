#include "tests/unit/trash/fixture.hpp"

#include "core/attachments/attachments.hpp"

#include <set>

// The bin against the other writers of a chat, each stepped in at a point of the deletion the
// test chooses (the deletion's own step hook, on its own thread): a chat that has gone leaves no
// item, a chat moved away since it was listed stays where it went, and a chat deleted for good
// leaves the bin too.
namespace qlm::trash::test {
namespace {

class ChatWriters : public TrashFixture {
protected:
    void TearDown() override { set_step_hook({}); }

    // Runs `step` once, at the first step of the next deletion.
    void at_first_step(std::function<void()> step)
    {
        set_step_hook([this, step = std::move(step), done = false]() mutable {
            if (std::exchange(done, true))
                return;
            step();
        });
    }

    std::set<std::string> bin_chats() const
    {
        std::set<std::string> chats;
        for (auto const& item : list_items(root()))
            chats.insert(item.chats.begin(), item.chats.end());
        return chats;
    }
};

TEST_F(ChatWriters, AChatGoneBeforeItsCopyLeavesNoItem)
{
    agent("maya", "Maya");
    auto const id = chat("maya", std::nullopt, "Short-lived");
    // Its item exists from the first step on; the chat goes before it is copied.
    at_first_step([&] { QLM_MUST(store::delete_session(engine->store, id)); });
    auto const trashed = trash_chat(*engine, id);
    ASSERT_FALSE(trashed);
    EXPECT_EQ(trashed.error().message(), "no such chat");
    EXPECT_EQ(trashed.error().kind(), ErrorKind::NotFound);
    EXPECT_TRUE(list_items(root()).empty());
    EXPECT_TRUE(test_support::names_in(root() / "trash").empty());
}

TEST_F(ChatWriters, ADeleteForGoodTakesTheChatOutOfTheBin)
{
    auto const maya = agent("maya", "Maya");
    project(maya, "Launch");
    auto const alone = chat("maya", std::nullopt, "Alone");
    auto const first = chat("maya", "launch", "First");
    auto const second = chat("maya", "launch", "Second");
    auto const kept = chat("maya", std::nullopt, "Kept");
    test_support::put(root() / "sessions" / first / "files" / "a.txt", "a");
    auto const chat_item = QLM_MUST(trash_chat(*engine, alone));
    auto const project_item = QLM_MUST(trash_project(*engine, "maya", "launch", {}));
    ASSERT_EQ(bin_chats(), (std::set<std::string> {alone, first, second}));

    struct Case {
        char const* name;
        std::string chat;
        std::set<std::string> left;
    };
    Case const cases[] = {
        {"a chat's own item", alone, {first, second}},
        {"a chat of a project's item", first, {second}},
        {"a chat the store has, not the bin", kept, {second}},
        {"an id no chat ever had", "0b6f1c1e-6a7d-4c55-9d7e-2b1d7a3c9f10", {second}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(delete_chat(*engine, c.chat));
        EXPECT_EQ(bin_chats(), c.left);
        EXPECT_FALSE(session(c.chat));
    }
    EXPECT_FALSE(stdfs::exists(root() / "trash" / chat_item.id));
    auto const project_folder = root() / "trash" / project_item.id;
    EXPECT_FALSE(stdfs::exists(project_folder / "chats" / (first + ".json")));
    EXPECT_FALSE(stdfs::exists(project_folder / "chat-files" / first));
    EXPECT_TRUE(stdfs::exists(project_folder / "chats" / (second + ".json")));
    auto const store_tombs = QLM_MUST(store::list_tombstones(engine->store));
    std::set<std::string> tombstoned;
    for (auto const& [id, ts] : store_tombs)
        tombstoned.insert(id);
    for (auto const& c : cases)
        EXPECT_TRUE(tombstoned.contains(c.chat)) << c.name;

    // What is left of the project comes back without the chat deleted for good.
    EXPECT_EQ(QLM_MUST(restore_item(*engine, project_item.id)), "Launch is back, with 1 chat.");
    auto const back = sessions("maya");
    ASSERT_EQ(back.size(), 1U);
    EXPECT_EQ(back[0].title, "Second");
}

TEST_F(ChatWriters, AChatMovedAwayAfterItWasListedStaysWhereItWent)
{
    auto const maya = agent("maya", "Maya");
    agent("bo", "Bo");
    project(maya, "Launch");
    auto const moved = chat("maya", "launch", "Moved");
    auto const stays = chat("maya", "launch", "Stays");
    // The project's chats are listed before the item is made; one of them leaves for Bo then.
    at_first_step([&] { QLM_MUST(store::move_session(engine->store, moved, "bo", std::nullopt)); });
    auto const item = QLM_MUST(trash_project(*engine, "maya", "launch", {}));
    EXPECT_EQ(item.chats, std::vector<std::string> {stays});
    EXPECT_EQ(item.summary, "The project Launch and 1 chat were deleted.");
    ASSERT_TRUE(session(moved));
    EXPECT_EQ(session(moved)->agent, "bo");
    EXPECT_FALSE(session(stays));

    // So with an agent's deletion, whose chats are listed first as well.
    auto const loose = chat("maya", std::nullopt, "Loose");
    auto const leaves = chat("maya", std::nullopt, "Leaves");
    at_first_step([&] { QLM_MUST(store::move_session(engine->store, leaves, "bo", std::nullopt)); });
    auto const deleted = QLM_MUST(delete_agent(*engine, "maya", {}));
    EXPECT_EQ(deleted.chats, std::vector<std::string> {loose});
    EXPECT_EQ(session(leaves)->agent, "bo");
}

// A restored chat takes a new id: its files join it there, and the id it left takes none.
TEST_F(ChatWriters, AnUploadGoesToTheRestoredChatAndNotToTheIdItLeft)
{
    agent("maya", "Maya");
    auto const id = chat("maya", std::nullopt, "Files");
    test_support::put(root() / "sessions" / id / "files" / "old.txt", "old");
    auto const item = QLM_MUST(trash_chat(*engine, id));
    QLM_MUST(restore_item(*engine, item.id));
    ASSERT_EQ(sessions().size(), 1U);
    auto const back = sessions()[0].id;
    EXPECT_EQ(test_support::get(root() / "sessions" / back / "files" / "old.txt"), "old");
    QLM_MUST(attachments::save_file(engine->store, root(), back, "new.txt", "new"));
    EXPECT_EQ(test_support::names_in(root() / "sessions" / back / "files"),
        (std::set<std::string> {"new.txt", "old.txt"}));
    // An upload for the old id finds no chat.
    auto const late = attachments::save_file(engine->store, root(), id, "late.txt", "late");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "no such session");
    EXPECT_FALSE(stdfs::exists(root() / "sessions" / id));
}

} // namespace
} // namespace qlm::trash::test
