#include "core/base/encoding.hpp"
#include "core/base/time.hpp"
#include "core/store/access.hpp"
#include "core/store/store.hpp"
#include "core/sync/round/round.hpp"
#include "core/sync/sync.hpp"
#include "tests/unit/account/fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

namespace qlm::sync {
namespace {

namespace stdfs = std::filesystem;
using account::test::put;

// Deliveries to a computer of the account that cannot be reached, so every change goes by mailbox.
class DeliveryWatermarkTest : public account::test::AccountTest {
protected:
    void SetUp() override
    {
        AccountTest::SetUp();
        auto const wrap = start_signed_in_with_wrap_key();
        service.set_answer("nodes", 200,
            fmt::format(
                R"({{"nodes":[{{"node_id":"node-me","name":"Desk","wrapped_key":"x"}},)"
                R"({{"node_id":"node-far","name":"Far","addresses":["127.0.0.1:1"],"wrapped_key":"{}"}}]}})",
                *account::seal(wrap, "far-key")));
        key = *team_key(QLM_MUST(config::load_secrets(paths.account_dir)));
    }

    // What the items left for the far computer hold from the one at `from` on: their files' paths
    // and their chats' and messages' ids, in order.
    std::vector<std::string> left_from(std::size_t from) const
    {
        std::vector<std::string> out;
        auto const names = service.mail_names("node-far");
        for (std::size_t n = from; n < names.size(); ++n) {
            auto const data = encoding::base64_decode(service.mail_data("node-far", names[n]).value_or(""));
            EXPECT_TRUE(data) << names[n];
            if (!data)
                continue;
            auto const opened = QLM_MUST(open_with_team_key(key, *data));
            auto const bundle
                = QLM_MUST(records::bundle_from_json(std::string(opened.begin(), opened.end())));
            for (auto const& file : bundle.files)
                out.push_back(file.path);
            for (auto const& chat : bundle.sessions)
                out.push_back("chat " + chat.id);
            for (auto const& message : bundle.messages)
                out.push_back("message " + message.id);
        }
        return out;
    }

    std::int64_t watermark_ms() const
    {
        auto const text = QLM_MUST(store::kv_get(engine->store, "sync.relay.sent.node-far"));
        EXPECT_TRUE(text);
        auto const parsed = time::parse_rfc3339(text.value_or(""));
        EXPECT_TRUE(parsed) << text.value_or("");
        return parsed
            ? std::chrono::duration_cast<std::chrono::milliseconds>(parsed->time_since_epoch()).count()
            : 0;
    }

    std::string last_error() const
    {
        std::lock_guard lock(engine->sync_state->routes_mutex);
        return engine->sync_state->routes.at("node-far").last_error.value_or("");
    }

    static void set_mtime_ms(stdfs::path const& path, std::int64_t ms)
    {
        timespec times[2] {};
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(ms / 1000);
        times[1].tv_nsec = static_cast<long>(ms % 1000 * 1'000'000);
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    TeamKey key {};
};

TEST_F(DeliveryWatermarkTest, WhatIsTimedBeforeTheWatermarkAfterItsCollectionGoesOnceWithTheNext)
{
    put(paths.account_dir / "agents" / "ada" / "first.md", "first");
    ASSERT_TRUE(run_cycle(engine));
    ASSERT_EQ(left_from(0), (std::vector<std::string> {"agents/ada/first.md"}));

    // Written once that delivery had collected: a file at a time of the kernel's coarse clock a
    // tick before its watermark, a chat and its message at a time taken before they waited for
    // the store.
    auto const late = paths.account_dir / "agents" / "ada" / "late.md";
    put(late, "late");
    auto const late_ms = watermark_ms() - 3;
    set_mtime_ms(late, late_ms);
    auto const late_text = time::format_rfc3339(time::TimePoint(std::chrono::milliseconds(late_ms)));
    ASSERT_TRUE(store::apply_sync_batch(engine->store,
        std::vector<records::SessionRow> {{"c1", "ada", std::nullopt, "T", "p", "m", late_text, late_text, "node-me"}},
        std::vector<records::MessageRow> {
            {"m1", "c1", "user", "hi", std::nullopt, "text", std::nullopt, late_text, "node-me"}},
        {}));
    ASSERT_TRUE(run_cycle(engine));
    EXPECT_EQ(left_from(1), (std::vector<std::string> {"agents/ada/late.md", "chat c1", "message m1"}));
    EXPECT_TRUE(last_error().ends_with("); left in the mailbox")) << last_error();

    // All lie in the slack before the new watermark: the next delivery knows it carried them.
    auto const after_second = service.mail_names("node-far").size();
    ASSERT_TRUE(run_cycle(engine));
    EXPECT_EQ(service.mail_names("node-far").size(), after_second);
    EXPECT_TRUE(last_error().ends_with("); nothing new to leave")) << last_error();

    // Other bytes at the same time: the file goes again.
    put(late, "late, changed");
    set_mtime_ms(late, late_ms);
    ASSERT_TRUE(run_cycle(engine));
    EXPECT_EQ(left_from(after_second), (std::vector<std::string> {"agents/ada/late.md"}));
}

// A message takes its time before it waits for the store. One that waited through a delivery's
// collection commits after it with a time before that delivery's stamp, and still goes with the
// next one, however long it waited; what the first one carried is not carried again.
TEST_F(DeliveryWatermarkTest, ARowThatWaitedForTheStoreThroughADeliveryGoesWithTheNext)
{
    put(paths.account_dir / "agents" / "ada" / "first.md", "first");
    auto const taken = time::now() - std::chrono::seconds(5);
    auto const taken_ms = std::chrono::duration_cast<std::chrono::milliseconds>(taken.time_since_epoch()).count();
    {
        store::detail::WaitingWrite waiting(engine->store, taken);
        ASSERT_TRUE(run_cycle(engine));
        ASSERT_EQ(left_from(0), (std::vector<std::string> {"agents/ada/first.md"}));
        EXPECT_LE(watermark_ms(), taken_ms);
    }
    // It commits now, with the time it took.
    auto const text = time::format_rfc3339(taken);
    ASSERT_TRUE(store::apply_sync_batch(engine->store,
        std::vector<records::SessionRow> {{"c2", "ada", std::nullopt, "T", "p", "m", text, text, "node-me"}},
        std::vector<records::MessageRow> {{"m2", "c2", "user", "hi", std::nullopt, "text", std::nullopt, text, "node-me"}},
        {}));
    ASSERT_TRUE(run_cycle(engine));
    EXPECT_EQ(left_from(1), (std::vector<std::string> {"chat c2", "message m2"}));
    EXPECT_GT(watermark_ms(), taken_ms);
}

TEST_F(DeliveryWatermarkTest, ADeliveryLeavesEveryChangedFileHoweverMany)
{
    auto const count = FILES_PER_BUNDLE + 5;
    for (std::size_t n = 0; n < count; ++n)
        put(paths.account_dir / "agents" / "ada" / fmt::format("note-{:04}.md", n), "n");
    ASSERT_TRUE(run_cycle(engine));
    EXPECT_EQ(left_from(0).size(), count);
}

} // namespace
} // namespace qlm::sync
