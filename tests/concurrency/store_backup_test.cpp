#include "core/store/store.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/sqlite_raw.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qlm::store {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Fills the store with one chat of `messages` messages of about 4 KB each, so that a copy of the
// file takes several steps.
void fill(Store const& store, int messages)
{
    SessionRow chat {"filler", "ada", std::nullopt, "Filler", "p", "m", "2025-01-01T00:00:00+00:00",
        "2025-01-01T00:00:00+00:00", "node-b"};
    std::vector<MessageRow> rows;
    for (int i = 0; i < messages; ++i)
        rows.push_back({"filler-" + std::to_string(i), chat.id, "user", std::string(4000, 'a' + i % 26),
            std::nullopt, "text", std::nullopt, "2025-01-01T00:00:01+00:00", "node-b"});
    QLM_MUST(apply_sync_batch(store, std::vector<SessionRow> {chat}, rows, {}));
}

std::set<std::string> column_of(test_support::RawDb& db, std::string const& sql)
{
    std::set<std::string> out;
    for (auto const& row : db.rows(sql))
        out.insert(row[0].value_or(""));
    return out;
}

// What one writer committed: when each write was begun, and when its commit was known to be done.
struct Committed {
    struct Write {
        std::string id;
        Clock::time_point begun;
        Clock::time_point done;
    };
    std::mutex mutex;
    std::vector<Write> rows;

    void add(std::string id, Clock::time_point begun)
    {
        auto done = Clock::now();
        std::lock_guard lock(mutex);
        rows.push_back({std::move(id), begun, done});
    }
    // The writes whose commit was done before the moment.
    std::set<std::string> done_before(Clock::time_point moment)
    {
        std::lock_guard lock(mutex);
        std::set<std::string> out;
        for (auto const& row : rows)
            if (row.done < moment)
                out.insert(row.id);
        return out;
    }
    // The writes begun before the moment: every write that a copy ending then can hold.
    std::set<std::string> begun_before(Clock::time_point moment)
    {
        std::lock_guard lock(mutex);
        std::set<std::string> out;
        for (auto const& row : rows)
            if (row.begun < moment)
                out.insert(row.id);
        return out;
    }
};

// Threads appending through the store, and another program's connection writing now and then; a
// copy taken meanwhile holds every row committed before it began, each write whole.
TEST(StoreBackup, ACopyTakenWhileWritersAreActiveHoldsEveryCommittedRow)
{
    test_support::TempDir dir;
    auto path = dir.path() / "koltrane.db";
    auto target = dir.path() / "copy.db";
    Store store = QLM_MUST(open(path, "node-a"));
    fill(store, 120);
    auto chat = QLM_MUST(create_session(store, "ada", std::nullopt, "Busy", ModelRef {"p", "m"}));

    std::atomic<bool> stop {false};
    std::atomic<bool> copying {false};
    // SQLite's busy wait polls: three appenders in turn could keep the other program's write out
    // past its busy time-out on a slow machine, so they let it in first.
    std::atomic<bool> outside_waiting {false};
    std::atomic<int> failures {0};
    Committed appended;
    Committed outside;
    std::vector<std::jthread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; !stop; ++i) {
                if (outside_waiting) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                auto begun = Clock::now();
                auto message
                    = append_user(store, chat.id, "w" + std::to_string(w) + "-" + std::to_string(i), {});
                if (!message) {
                    ++failures;
                    return;
                }
                appended.add(message->id, begun);
                std::this_thread::sleep_for(5ms); // room for the other program's writes
            }
        });
    // Each of its writes starts a copy in progress over. While the copy runs it writes a few times
    // in quick succession and then waits for the copy's end, so that the copy is started over but
    // always gets through, however slow the machine.
    writers.emplace_back([&] {
        constexpr int WRITES_DURING_COPY = 3;
        test_support::RawDb raw(path);
        int during_copy = 0;
        for (int i = 0; !stop; ++i) {
            if (copying && during_copy == WRITES_DURING_COPY) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            std::string key = "outside." + std::to_string(i);
            auto begun = Clock::now();
            outside_waiting = true;
            bool written = raw.exec("INSERT INTO kv VALUES ('" + key + "', 'v')");
            outside_waiting = false;
            if (!written) {
                ++failures;
                return;
            }
            outside.add(key, begun);
            if (copying) {
                ++during_copy;
                std::this_thread::sleep_for(2ms);
                continue;
            }
            for (int slept = 0; slept < 20 && !stop && !copying; ++slept)
                std::this_thread::sleep_for(10ms);
        }
    });

    while (failures == 0
        && (appended.done_before(Clock::now()).size() < 50 || outside.done_before(Clock::now()).size() < 2))
        std::this_thread::sleep_for(1ms);
    copying = true;
    auto began = Clock::now();
    // The copy is disturbed only a few times: the limit guards against a hang, nothing more.
    auto copied = backup_to(store, target, 120s);
    auto ended = Clock::now();
    copying = false;
    std::this_thread::sleep_for(50ms); // writes go on after the copy
    stop = true;
    writers.clear();
    ASSERT_TRUE(copied) << copied.error().full_text();
    ASSERT_EQ(failures.load(), 0);

    test_support::RawDb copy(target);
    EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
    auto messages = column_of(copy, "SELECT id FROM messages WHERE session_id='" + chat.id + "'");
    auto keys = column_of(copy, "SELECT k FROM kv WHERE k LIKE 'outside.%'");
    for (auto const& id : appended.done_before(began))
        EXPECT_TRUE(messages.contains(id)) << id;
    for (auto const& key : outside.done_before(began))
        EXPECT_TRUE(keys.contains(key)) << key;
    // Nothing that was begun after the copy, and every message with its change-log row.
    auto could_hold = appended.begun_before(ended);
    for (auto const& id : messages)
        EXPECT_TRUE(could_hold.contains(id)) << id;
    auto could_hold_keys = outside.begun_before(ended);
    for (auto const& key : keys)
        EXPECT_TRUE(could_hold_keys.contains(key)) << key;
    EXPECT_EQ(column_of(copy, "SELECT entity_id FROM sync_log WHERE entity='message'"), messages);
    EXPECT_EQ(copy.count("messages"), static_cast<long long>(messages.size()) + 120);
}

// Another program's connection that writes without pause starts every copy over: the copy gives up
// when its time is over, and the store goes on working.
TEST(StoreBackup, GivesUpWhenAnotherConnectionNeverStopsWriting)
{
    test_support::TempDir dir;
    auto path = dir.path() / "koltrane.db";
    auto target = dir.path() / "copy.db";
    Store store = QLM_MUST(open(path, "node-a"));
    fill(store, 4000); // about 16 MB: a copy needs more than 60 steps without a write between

    std::atomic<bool> stop {false};
    std::atomic<int> writes {0};
    {
        std::jthread writer([&] {
            test_support::RawDb raw(path);
            raw.exec("PRAGMA synchronous=OFF");
            for (int i = 0; !stop; ++i) {
                raw.exec("INSERT OR REPLACE INTO kv VALUES ('outside', '" + std::to_string(i) + "')");
                ++writes;
            }
        });
        while (writes < 10)
            std::this_thread::sleep_for(1ms);
        auto copied = backup_to(store, target, 200ms);
        stop = true;
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().kind(), ErrorKind::Timeout);
        EXPECT_EQ(copied.error().message(),
            "the backup copy did not finish within 0.2 s: other connections kept writing to the database");
    }
    ASSERT_TRUE(kv_set(store, "after", "works"));

    // Once the writes stop, a copy goes through.
    auto copied = backup_to(store, target, 200ms);
    ASSERT_TRUE(copied) << copied.error().full_text();
    test_support::RawDb copy(target);
    EXPECT_EQ(copy.count("messages"), 4000);
    EXPECT_EQ(copy.text("SELECT v FROM kv WHERE k='after'"), "works");
}

} // namespace
} // namespace qlm::store
