#include "core/store/store.hpp"
#include "tests/unit/store/store_fixture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qlm::store {
namespace {

using test_support::RawDb;
using Clock = std::chrono::steady_clock;

constexpr int MESSAGES = 10000;

std::string chat_id(int round)
{
    return "chat-" + std::to_string(round);
}

// Round r brings chat r with all its messages and deletes chat r - 1.
struct Batch {
    std::vector<SessionRow> sessions;
    std::vector<MessageRow> messages;
    std::vector<TombstonePair> tombstones;

    explicit Batch(int round)
    {
        std::string id = chat_id(round);
        sessions.push_back({id, "ada", std::nullopt, "Round " + std::to_string(round), "p", "m",
            "2025-01-01T00:00:00+00:00", "2025-01-01T00:00:00+00:00", "node-b"});
        for (int i = 0; i < MESSAGES; ++i)
            messages.push_back({id + "-" + std::to_string(i), id, "user",
                "message " + std::to_string(i) + " of a batch that may never arrive", std::nullopt, "text",
                std::nullopt, "2025-01-01T00:00:01+00:00", "node-b"});
        if (round > 0)
            tombstones.push_back({chat_id(round - 1), "2025-01-02T00:00:00+00:00"});
    }
};

// A child process that applies the batch of the round; it says when it starts and exits 0 when the
// batch went through.
pid_t start_child(std::filesystem::path const& path, int round, int ready_pipe[2])
{
    pid_t child = ::fork();
    if (child != 0)
        return child;
    ::close(ready_pipe[0]);
    auto store = open(path, "node-a");
    if (!store)
        ::_exit(2);
    Batch batch(round);
    char const started = 's';
    if (::write(ready_pipe[1], &started, 1) != 1)
        ::_exit(3);
    auto applied = apply_sync_batch(*store, batch.sessions, batch.messages, batch.tombstones);
    ::_exit(applied ? 0 : 4);
}

// A process killed at any moment of a batch leaves the batch in the database whole or not at all,
// and a database that passes its integrity check.
TEST(SlowStoreCrashTest, ABatchCutOffByAKillIsThereWholeOrNotAtAll)
{
    test_support::TempDir dir;
    auto path = dir.path() / "koltrane.db";
    QLM_MUST(open(path, "node-a"));
    auto seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    constexpr int ROUNDS = 8;
    Clock::duration batch_time {};
    bool previous_chat = false;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = start_child(path, round, ready);
        ASSERT_GT(child, 0);
        ::close(ready[1]);
        char started = 0;
        ASSERT_EQ(::read(ready[0], &started, 1), 1);
        ::close(ready[0]);
        auto began = Clock::now();
        // The first round runs to its end and gives the time a batch takes; the others are killed
        // at a random moment of it.
        if (round > 0) {
            std::uniform_int_distribution<long long> moment(0, batch_time.count() * 11 / 10);
            std::this_thread::sleep_for(Clock::duration(moment(random)));
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (round == 0) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            batch_time = Clock::now() - began;
        }

        RawDb raw(path);
        ASSERT_EQ(raw.text("PRAGMA integrity_check"), "ok");
        auto count = [&](char const* table, char const* column, std::string const& id) {
            return std::stoll(raw.text(
                std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + column + "='" + id + "'"));
        };
        std::string id = chat_id(round);
        auto messages = count("messages", "session_id", id);
        auto chats = count("sessions", "id", id);
        bool applied = messages == MESSAGES;
        EXPECT_TRUE(messages == 0 || applied) << messages << " messages";
        EXPECT_EQ(chats, applied ? 1 : 0);
        if (round > 0) {
            std::string previous = chat_id(round - 1);
            bool kept = previous_chat && !applied;
            EXPECT_EQ(count("tombstones", "id", previous), applied ? 1 : 0);
            EXPECT_EQ(count("sessions", "id", previous), kept ? 1 : 0);
            EXPECT_EQ(count("messages", "session_id", previous), kept ? MESSAGES : 0);
        }
        previous_chat = applied;
    }
    // The store opens on what the kills left and takes the next write.
    auto store = open(path, "node-a");
    ASSERT_TRUE(store) << store.error().full_text();
    EXPECT_TRUE(kv_set(*store, "after", "the crashes"));
}

} // namespace
} // namespace qlm::store
