#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "tests/unit/store/store_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qlm::store {
namespace {

using test_support::RawDb;

// What every reader of the store shows of one chat, and what it would carry to other computers.
std::string seen_of(Store const& store, std::string const& chat_id)
{
    std::string out;
    auto line = [&](std::string_view name, std::string const& value) {
        out += std::string(name) + " " + value + "\n";
    };
    for (auto const& message : QLM_MUST(list_messages(store, chat_id)))
        line("message", message.id + " " + message.content);
    line("count", std::to_string(QLM_MUST(message_stats(store, chat_id)).count));
    line("history", std::to_string(QLM_MUST(live_history(store, chat_id))->messages.size()));
    line("updated_at", time_text(QLM_MUST(get_session(store, chat_id))->updated_at));
    for (auto const& chat : QLM_MUST(list_sessions(store, std::nullopt)))
        line("listed", chat.id + " " + time_text(chat.updated_at));
    for (auto const& digest : QLM_MUST(session_digests(store)))
        line("digest", digest.id + " " + std::to_string(digest.msg_count) + " " + digest.last_msg);
    for (auto const& row : QLM_MUST(changed_since(store, "")).messages)
        line("changed", row.id);
    for (auto const& row : QLM_MUST(export_messages(store, std::span(&chat_id, 1))))
        line("exported", row.id);
    for (auto const& change : QLM_MUST(sync_log_since(store, 0, 1000)))
        line("logged", json::to_string(change["entity_id"]));
    return out;
}

class HeldMessageTest : public StoreTest {
protected:
    void SetUp() override { fresh_chat(); }

    // A chat with one message, and what the readers show of it.
    void fresh_chat()
    {
        chat = new_chat();
        QLM_MUST(append_user(store, chat.id, "Before", std::nullopt));
        before = seen_of(store, chat.id);
    }

    std::string seen() { return seen_of(store, chat.id); }
    std::string held_rows()
    {
        RawDb raw(path);
        return raw.text("SELECT count(*) FROM held_messages");
    }

    StoreSession chat;
    std::string before;
};

TEST_F(HeldMessageTest, AHeldMessageIsOnDiskAndReadByNothingUntilItIsPublished)
{
    json::Value data(json::Object {{"attachments", json::Array {}}});
    auto held = QLM_MUST(hold_message(store, chat.id, Role::user, "Hi", std::nullopt, "text", data));
    EXPECT_EQ(held_rows(), "1");
    EXPECT_EQ(seen(), before);
    // A reader beside the store does not see it either.
    EXPECT_EQ(seen_of(QLM_MUST(open_reader(path)), chat.id), before);
    // What is collected for other computers meanwhile does not pass its time by.
    EXPECT_EQ(QLM_MUST(changed_since(store, "")).waiting_since, held.message().created_at);

    auto const message = QLM_MUST(publish_message(std::move(held)));
    EXPECT_EQ(held_rows(), "0");
    EXPECT_FALSE(QLM_MUST(changed_since(store, "")).waiting_since);
    auto const listed = QLM_MUST(list_messages(store, chat.id));
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[1].id, message.id);
    EXPECT_EQ(listed[1].content, "Hi");
    EXPECT_EQ(listed[1].data, data);
    EXPECT_EQ(listed[1].created_at, message.created_at);
    EXPECT_EQ(QLM_MUST(live_history(store, chat.id))->messages.size(), 2U);
    EXPECT_EQ(QLM_MUST(get_session(store, chat.id))->updated_at, message.created_at);
    auto const log = QLM_MUST(sync_log_since(store, 0, 1000));
    EXPECT_EQ(log.back()["entity_id"], json::Value(message.id));
    EXPECT_EQ(log.back()["payload"], message_to_value(message));
    auto const digests = QLM_MUST(session_digests(store));
    ASSERT_EQ(digests.size(), 1U);
    EXPECT_EQ(digests[0].msg_count, 2);
}

TEST_F(HeldMessageTest, ADiscardedMessageLeavesNothingBehind)
{
    auto held
        = QLM_MUST(hold_message(store, chat.id, Role::user, "Lost", std::nullopt, "text", std::nullopt));
    QLM_MUST(discard_message(std::move(held)));
    EXPECT_EQ(held_rows(), "0");
    EXPECT_EQ(seen(), before);
    EXPECT_FALSE(QLM_MUST(changed_since(store, "")).waiting_since);
}

// A change of the chat made while its message was held keeps its later time.
TEST_F(HeldMessageTest, PublishingKeepsALaterTimeOfTheChat)
{
    auto held = QLM_MUST(hold_message(store, chat.id, Role::user, "Hi", std::nullopt, "text", std::nullopt));
    QLM_MUST(set_session_title(store, chat.id, "Renamed"));
    auto const renamed = QLM_MUST(get_session(store, chat.id));
    ASSERT_TRUE(renamed);
    ASSERT_GT(renamed->updated_at, held.message().created_at);
    QLM_MUST(publish_message(std::move(held)));
    auto const published = QLM_MUST(get_session(store, chat.id));
    ASSERT_TRUE(published);
    EXPECT_EQ(published->updated_at, renamed->updated_at);
}

// A message whose place went while it was held is not stored when its reply opens: the program was
// started again (a half-sent message of the ended one), or the chat was deleted.
TEST_F(HeldMessageTest, AMessageNoLongerHeldIsNeverPublished)
{
    struct Case {
        char const* name;
        std::function<void()> meanwhile;
        bool chat_kept;
    };
    Case const cases[] = {
        // The store opened again is what matters, not the connection it gives.
        {"the store opened again", [this] { (void)open_or_abort(path); }, true},
        {"the chat deleted", [this] { QLM_MUST(delete_session(store, chat.id)); }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_chat();
        auto held
            = QLM_MUST(hold_message(store, chat.id, Role::user, "Hi", std::nullopt, "text", std::nullopt));
        c.meanwhile();
        EXPECT_EQ(held_rows(), "0");
        auto published = publish_message(std::move(held));
        ASSERT_FALSE(published);
        EXPECT_EQ(published.error().kind(), ErrorKind::NotFound) << published.error().full_text();
        if (c.chat_kept) {
            EXPECT_EQ(seen(), before);
        }
        EXPECT_FALSE(QLM_MUST(changed_since(store, "")).waiting_since);
    }
}

// A message's first title is taken in the message's own transaction, and only by a chat that still
// bears the untitled one then: a rename made while the message waited is kept, and logged once.
TEST_F(HeldMessageTest, AFirstTitleGoesOnlyToAChatStillUntitledWhenItsMessageIsStored)
{
    struct Case {
        char const* name;
        bool held;
        char const* renamed_meanwhile;
        char const* title;
        int title_changes;
    };
    Case const cases[] = {
        {"held, untitled", true, nullptr, "Hi there", 1},
        {"held, renamed meanwhile", true, "Kitchen", "Kitchen", 1},
        {"appended, untitled", false, nullptr, "Hi there", 1},
        {"appended, renamed meanwhile", false, "Kitchen", "Kitchen", 1},
    };
    FirstTitle const first {.untitled = "New chat", .title = "Hi there"};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        chat = new_chat("ada", "New chat");
        auto const logged_before = QLM_MUST(sync_log_since(store, 0, 1000)).size();
        auto held = QLM_MUST(
            hold_message(store, chat.id, Role::user, "Hi there", std::nullopt, "text", std::nullopt));
        if (c.renamed_meanwhile)
            QLM_MUST(set_session_title(store, chat.id, c.renamed_meanwhile));
        if (c.held) {
            QLM_MUST(publish_message(std::move(held), first));
        } else {
            QLM_MUST(discard_message(std::move(held)));
            QLM_MUST(append_message(
                store, chat.id, Role::user, "Hi there", std::nullopt, "text", std::nullopt, first));
        }
        EXPECT_EQ(QLM_MUST(get_session(store, chat.id))->title, c.title);
        int titles = 0;
        auto const log = QLM_MUST(sync_log_since(store, 0, 1000));
        for (auto i = logged_before; i < log.size(); ++i)
            if (auto const* payload = log[i]["payload"].as_object(); payload && payload->contains("title"))
                ++titles;
        EXPECT_EQ(titles, c.title_changes);
    }
}

TEST_F(HeldMessageTest, NoMessageIsHeldForAChatThatDoesNotExist)
{
    auto held = hold_message(store, "no-such-chat", Role::user, "Hi", std::nullopt, "text", std::nullopt);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), "no such session");
    EXPECT_EQ(held.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(held_rows(), "0");
    EXPECT_FALSE(QLM_MUST(changed_since(store, "")).waiting_since);
}

} // namespace
} // namespace qlm::store
