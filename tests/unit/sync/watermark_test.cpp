#include "core/base/encoding.hpp"
#include "core/base/time.hpp"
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

    // The files of each item left for the far computer, by item in name order.
    std::vector<std::vector<std::string>> files_left() const
    {
        std::vector<std::vector<std::string>> out;
        for (auto const& name : service.mail_names("node-far")) {
            auto const data = encoding::base64_decode(service.mail_data("node-far", name).value_or(""));
            EXPECT_TRUE(data) << name;
            if (!data)
                continue;
            auto const opened = QLM_MUST(open_with_team_key(key, *data));
            auto const bundle
                = QLM_MUST(records::bundle_from_json(std::string(opened.begin(), opened.end())));
            std::vector<std::string> paths;
            for (auto const& file : bundle.files)
                paths.push_back(file.path);
            out.push_back(std::move(paths));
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

TEST_F(DeliveryWatermarkTest, AFileTimedBeforeTheWatermarkAfterItsCollectionGoesOnceWithTheNext)
{
    put(paths.account_dir / "agents" / "ada" / "first.md", "first");
    ASSERT_TRUE(run_cycle(engine));
    ASSERT_EQ(files_left(), (std::vector<std::vector<std::string>> {{"agents/ada/first.md"}}));

    // Written once that delivery had collected, at a time of the kernel's coarse clock a tick
    // before its watermark.
    auto const late = paths.account_dir / "agents" / "ada" / "late.md";
    put(late, "late");
    auto const late_ms = watermark_ms() - 3;
    set_mtime_ms(late, late_ms);
    ASSERT_TRUE(run_cycle(engine));
    EXPECT_EQ(files_left(),
        (std::vector<std::vector<std::string>> {{"agents/ada/first.md"}, {"agents/ada/late.md"}}));
    EXPECT_TRUE(last_error().ends_with("); left in the mailbox")) << last_error();

    // Both lie in the slack before the new watermark: the next delivery knows it carried them.
    ASSERT_TRUE(run_cycle(engine));
    EXPECT_EQ(service.mail_names("node-far").size(), 2U);
    EXPECT_TRUE(last_error().ends_with("); nothing new to leave")) << last_error();

    // Other bytes at the same time: it goes again.
    put(late, "late, changed");
    set_mtime_ms(late, late_ms);
    ASSERT_TRUE(run_cycle(engine));
    auto const left = files_left();
    ASSERT_EQ(left.size(), 3U);
    EXPECT_EQ(left.back(), (std::vector<std::string> {"agents/ada/late.md"}));
}

TEST_F(DeliveryWatermarkTest, ADeliveryLeavesEveryChangedFileHoweverMany)
{
    auto const count = FILES_PER_BUNDLE + 5;
    for (std::size_t n = 0; n < count; ++n)
        put(paths.account_dir / "agents" / "ada" / fmt::format("note-{:04}.md", n), "n");
    ASSERT_TRUE(run_cycle(engine));
    std::size_t files = 0;
    for (auto const& item : files_left())
        files += item.size();
    EXPECT_EQ(files, count);
}

} // namespace
} // namespace qlm::sync
