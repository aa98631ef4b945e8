#include "core/store/access.hpp"
#include "core/store/store.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/unit/store/store_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace qlm::store {
namespace {

using test_support::RawDb;

constexpr char NOT_HELD[] = "a chat was written without its lock";

// Every row of the three tables of chats, to see that a refused write changed nothing.
std::vector<std::vector<std::optional<std::string>>> chat_rows(std::filesystem::path const& path)
{
    RawDb raw(path);
    std::vector<std::vector<std::optional<std::string>>> all;
    for (char const* table : {"sessions", "messages", "held_messages"}) {
        auto rows = raw.rows(std::string("SELECT * FROM ") + table + " ORDER BY 1");
        all.insert(all.end(), rows.begin(), rows.end());
        all.push_back({table});
    }
    return all;
}

// Holds the chat on a thread of its own until the object goes.
class HeldElsewhere {
public:
    HeldElsewhere(Store const& store, std::string id)
    {
        std::promise<void> held;
        auto taken = held.get_future();
        m_thread
            = std::thread([&store, id = std::move(id), &held, release = m_release.get_future()]() mutable {
                  auto const lock = lock_chat(store, id);
                  held.set_value();
                  release.wait();
              });
        taken.wait();
    }
    HeldElsewhere(HeldElsewhere const&) = delete;
    HeldElsewhere& operator=(HeldElsewhere const&) = delete;
    ~HeldElsewhere()
    {
        m_release.set_value();
        m_thread.join();
    }

private:
    std::promise<void> m_release;
    std::thread m_thread;
};

// The rule is the database's own: whatever statement writes a row of a chat, a function of the
// store written later included, it is refused unless the writing thread holds that chat. The test
// builds' stores check it from their opening on, so every test that writes a chat checks its
// writer; the check is put on here as well, so that it is tested in a release build too.
TEST_F(StoreTest, ARowOfAChatIsWrittenOnlyByTheThreadThatHoldsIt)
{
    {
        detail::Locked locked(store);
        ASSERT_TRUE(detail::guard_chat_tables(locked.connection(), detail::Access::shared(store).chat_locks));
    }
    auto const chat = new_chat();
    ASSERT_TRUE(append_user(store, chat.id, "first", std::nullopt));
    auto held
        = QLM_MUST(hold_message(store, chat.id, Role::user, "waiting", std::nullopt, "text", std::nullopt));
    auto const& id = chat.id;
    auto const message_columns
        = std::string("(id, session_id, role, content, kind, created_at, origin_node)");
    struct Case {
        std::string name;
        std::string chat; // the chat whose lock the statement needs
        std::string sql;
    };
    Case const cases[] = {
        {"a chat added", "fresh",
            "INSERT INTO sessions(id, agent, title, provider, model, created_at, updated_at, origin_node) "
            "VALUES ('fresh', 'ada', 't', 'p', 'm', 'x', 'x', 'n')"},
        {"a chat renamed", id, fmt::format("UPDATE sessions SET title='other' WHERE id='{}'", id)},
        {"a chat removed", id, fmt::format("DELETE FROM sessions WHERE id='{}'", id)},
        {"a message added", id,
            fmt::format("INSERT INTO messages{} VALUES ('m2', '{}', 'user', 'x', 'text', 'x', 'n')",
                message_columns, id)},
        {"a message changed", id,
            fmt::format("UPDATE messages SET content='other' WHERE session_id='{}'", id)},
        {"a message removed", id, fmt::format("DELETE FROM messages WHERE session_id='{}'", id)},
        {"a message held", id,
            fmt::format("INSERT INTO held_messages{} VALUES ('h2', '{}', 'user', 'x', 'text', 'x', 'n')",
                message_columns, id)},
        {"a held message changed", id,
            fmt::format("UPDATE held_messages SET content='other' WHERE session_id='{}'", id)},
        {"a held message removed", id, fmt::format("DELETE FROM held_messages WHERE session_id='{}'", id)},
    };
    auto const before = chat_rows(path);
    auto run = [&](std::string const& sql) {
        detail::Locked locked(store);
        auto& connection = locked.connection();
        // Rolled back whatever happens, so that each case starts from the same rows.
        auto transaction = QLM_MUST(sqlite::Transaction::begin(connection));
        return connection.execute(sql.c_str());
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const alone = run(c.sql);
        ASSERT_FALSE(alone);
        EXPECT_EQ(alone.error().message(), NOT_HELD);
        {
            HeldElsewhere const other(store, c.chat);
            auto const beside = run(c.sql);
            ASSERT_FALSE(beside);
            EXPECT_EQ(beside.error().message(), NOT_HELD);
        }
        {
            // Another chat held does not count.
            auto const lock = lock_chat(store, c.chat + "-other");
            EXPECT_FALSE(run(c.sql));
        }
        auto const lock = lock_chat(store, c.chat);
        auto const again = lock_chat(store, c.chat);
        auto const done = run(c.sql);
        EXPECT_TRUE(done) << done.error().full_text();
        EXPECT_EQ(chat_rows(path), before);
    }
    ASSERT_TRUE(discard_message(std::move(held)));
}

// Each of the store's writers of a chat waits for a thread that holds the chat, another Store's on
// the same file included, and writes once it is let go.
TEST_F(StoreTest, AWriterOfAChatWaitsForTheThreadThatHoldsIt)
{
    auto const chat = new_chat();
    auto const second = open_or_abort(path);
    records::MessageRow const row {"from-peer", chat.id, "user", "from a peer", std::nullopt, "text",
        std::nullopt, "2030-01-01T00:00:00+00:00", "node-b"};
    struct Case {
        char const* name;
        std::function<bool()> write;
    };
    Case const cases[] = {
        {"rename", [&] { return set_session_title(store, chat.id, "renamed").has_value(); }},
        {"move", [&] { return move_session(store, chat.id, "bob", std::nullopt).has_value(); }},
        {"model",
            [&] {
                return set_session_model(store, chat.id, {"q", "r"}).has_value();
            }},
        {"message", [&] { return append_user(store, chat.id, "hello", std::nullopt).has_value(); }},
        {"held message",
            [&] {
                auto held = hold_message(store, chat.id, Role::user, "x", std::nullopt, "text", std::nullopt);
                return held && publish_message(std::move(*held)).has_value();
            }},
        {"peer's message", [&] { return apply_sync_batch(store, {}, std::span(&row, 1), {}).has_value(); }},
        {"another store's rename",
            [&] { return set_session_title(second, chat.id, "by the other").has_value(); }},
        {"delete", [&] { return delete_session(store, chat.id).has_value(); }},
    };
    auto& locks = *detail::Access::shared(store).chat_locks;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const before = chat_rows(path);
        std::optional<ChatLock> outer = lock_chat(store, chat.id);
        std::optional<ChatLock> inner = lock_chat(store, chat.id);
        auto writer = std::async(std::launch::async, c.write);
        ASSERT_TRUE(test_support::wait_until([&] { return locks.waiting(chat.id) == 1; }));
        EXPECT_EQ(chat_rows(path), before);
        // Taken twice by this thread, the chat is let go only with the second release.
        inner.reset();
        EXPECT_EQ(locks.waiting(chat.id), 1U);
        EXPECT_EQ(chat_rows(path), before);
        outer.reset();
        EXPECT_TRUE(writer.get());
        EXPECT_NE(chat_rows(path), before);
    }
}

} // namespace
} // namespace qlm::store
