#include "core/store/store.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qlm::store {
namespace {

// Several threads on one Store and a reading Store on the same file, as the node and its chat
// reading tools use them: nothing is lost, nothing is half written or half seen, and every call
// succeeds.
TEST(StoreStress, ConcurrentCallersLoseNothing)
{
    constexpr int WRITERS = 4;
    constexpr int CHATS_EACH = 3;
    constexpr int MESSAGES_EACH = 40;
    constexpr int PEER_BATCHES = 10;

    test_support::TempDir dir;
    auto path = dir.path() / "koltrane.db";
    Store store = QLM_MUST(open(path, "node-a"));
    Store reader = QLM_MUST(open_reader(path));

    std::atomic<int> writers_left {WRITERS};
    std::atomic<int> failures {0};
    std::mutex failure_mutex;
    std::string first_failure;
    auto check = [&](auto const& result) {
        if (!result) {
            std::lock_guard lock(failure_mutex);
            if (failures++ == 0)
                first_failure = result.error().full_text();
        }
        return bool(result);
    };

    std::mutex chats_mutex;
    std::map<std::string, int> expected_messages;
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < WRITERS; ++w) {
            threads.emplace_back([&, w] {
                std::vector<std::string> chats;
                for (int c = 0; c < CHATS_EACH; ++c) {
                    auto chat = create_session(
                        store, "agent-" + std::to_string(w), std::nullopt, "chat", ModelRef {"p", "m"});
                    if (check(chat))
                        chats.push_back(chat->id);
                }
                for (int i = 0; i < MESSAGES_EACH && !chats.empty(); ++i) {
                    auto const& chat = chats[static_cast<std::size_t>(i) % chats.size()];
                    check(append_user(store, chat, "message " + std::to_string(i), std::nullopt));
                    if (i % 10 == 0)
                        check(set_session_title(store, chat, "title " + std::to_string(i)));
                }
                std::lock_guard lock(chats_mutex);
                for (std::size_t c = 0; c < chats.size(); ++c)
                    expected_messages[chats[c]]
                        = MESSAGES_EACH / CHATS_EACH + (c < MESSAGES_EACH % CHATS_EACH ? 1 : 0);
                --writers_left;
            });
        }
        // Readers on both connections: every listing is whole, and the reader sees a peer's batch
        // all at once or not at all.
        threads.emplace_back([&] {
            while (writers_left > 0) {
                auto chats = list_sessions(store, std::nullopt);
                if (check(chats) && !chats->empty())
                    check(list_messages(store, chats->front().id));
                check(session_digests(store));
            }
        });
        threads.emplace_back([&] {
            while (writers_left > 0) {
                check(changed_since(reader, ""));
                check(list_sessions(reader, "agent-0"));
                auto peer = list_sessions(reader, "peer");
                if (!check(peer))
                    continue;
                for (auto const& chat : *peer) {
                    auto messages = list_messages(reader, chat.id);
                    if (check(messages) && messages->size() != 5)
                        check(Result<>(fail("the reader saw a batch in part")));
                }
            }
        });
        // A peer's batches arriving meanwhile.
        threads.emplace_back([&] {
            for (int b = 0; b < PEER_BATCHES; ++b) {
                std::string id = "peer-" + std::to_string(b);
                SessionRow chat {id, "peer", std::nullopt, "from the peer", "p", "m", "2025-01-01T00:00:00Z",
                    "2025-01-01T00:00:00Z", "node-b"};
                std::vector<MessageRow> messages;
                for (int m = 0; m < 5; ++m)
                    messages.push_back({id + "-" + std::to_string(m), id, "user", "hi", std::nullopt, "text",
                        std::nullopt, "2025-01-01T00:00:0" + std::to_string(m) + "Z", "node-b"});
                auto applied = apply_sync_batch(store, std::vector<SessionRow> {chat}, messages, {});
                if (check(applied) && (applied->sessions != 1 || applied->messages != 5))
                    check(Result<>(fail("a batch was applied in part")));
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; writers_left > 0; ++i) {
                check(kv_set(store, "key." + std::to_string(i % 7), std::to_string(i)));
                check(kv_list_prefix(store, "key."));
                if (i % 25 == 0)
                    check(backup_to(store, dir.path() / "backup.db"));
            }
        });
    }
    ASSERT_EQ(failures.load(), 0) << first_failure;

    auto chats = QLM_MUST(list_sessions(store, std::nullopt));
    EXPECT_EQ(chats.size(), static_cast<std::size_t>(WRITERS * CHATS_EACH + PEER_BATCHES));
    for (auto const& [id, count] : expected_messages) {
        SCOPED_TRACE(id);
        EXPECT_EQ(QLM_MUST(message_stats(reader, id)).count, count);
    }
    for (int b = 0; b < PEER_BATCHES; ++b)
        EXPECT_EQ(QLM_MUST(list_messages(store, "peer-" + std::to_string(b))).size(), 5u);

    // One change-log row per chat, message and rename this node wrote; none for the peer's rows.
    auto log = QLM_MUST(sync_log_since(store, 0, 100000));
    std::size_t renames = WRITERS * ((MESSAGES_EACH + 9) / 10);
    EXPECT_EQ(log.size(), static_cast<std::size_t>(WRITERS * (CHATS_EACH + MESSAGES_EACH)) + renames);
    for (std::size_t i = 1; i < log.size(); ++i)
        EXPECT_LT(log[i - 1]["seq"].as_i64(), log[i]["seq"].as_i64());

    auto backup = open(dir.path() / "backup.db", "check");
    ASSERT_TRUE(backup) << backup.error().full_text();
    EXPECT_TRUE(list_sessions(*backup, std::nullopt));
}

// A chat's kept history read on other threads, each snapshot let go there while the chat grows, as
// a send reads it while its message is stored: a snapshot never changes under its reader, and the
// history grows in place once every reader has let go.
TEST(StoreStress, SnapshotsLetGoOnOtherThreadsWhileTheChatGrows)
{
    constexpr int MESSAGES = 200;
    constexpr int READERS = 3;
    test_support::TempDir dir;
    Store store = QLM_MUST(open(dir.path() / "koltrane.db", "node-a"));
    auto chat = QLM_MUST(create_session(store, "agent", std::nullopt, "chat", ModelRef {"p", "m"}));

    std::atomic<bool> writing {true};
    std::atomic<int> torn {0};
    {
        std::vector<std::jthread> threads;
        for (int r = 0; r < READERS; ++r)
            threads.emplace_back([&] {
                while (writing) {
                    auto live = QLM_MUST(live_history(store, chat.id));
                    // Read through twice: a change in between would show as another count or text.
                    std::size_t const count = live->messages.size();
                    std::string first_pass;
                    for (auto const& message : live->messages)
                        first_pass += message.content;
                    std::string second_pass;
                    for (auto const& message : live->messages)
                        second_pass += message.content;
                    if (live->messages.size() != count || first_pass != second_pass)
                        ++torn;
                }
            });
        for (int i = 0; i < MESSAGES; ++i)
            QLM_MUST(append_user(store, chat.id, "message " + std::to_string(i), std::nullopt));
        writing = false;
    }
    EXPECT_EQ(torn.load(), 0);
    auto const live = QLM_MUST(live_history(store, chat.id));
    ASSERT_EQ(live->messages.size(), static_cast<std::size_t>(MESSAGES));
    for (int i = 0; i < MESSAGES; ++i)
        EXPECT_EQ(live->messages[static_cast<std::size_t>(i)].content, "message " + std::to_string(i));
}

} // namespace
} // namespace qlm::store
