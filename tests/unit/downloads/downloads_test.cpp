/*
 * Tests the table of running and failed downloads and the speed measurement beside it. An entry
 * begins with start, changes through update, request_pause and fail, and leaves through finish or
 * discard; get and list show its state in between. The table outlives a single test, so the tests
 * remove the entries they make. The speed tests share nothing: they pass a window of their own and
 * made-up times to speed_sample, so they need no waiting.
 */
#include "core/downloads/downloads.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qlm::downloads {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

// The table belongs to the process, so every test keeps to keys of its own.
Start started(
    std::string key, std::filesystem::path part = {}, std::uint64_t completed = 0, std::uint64_t total = 0)
{
    // The label follows from the key, so "life.part" is shown as "Downloading life.part".
    Start start;
    start.key = std::move(key);
    start.label = "Downloading " + start.key;
    start.part_path = std::move(part);
    start.completed = completed;
    start.total = total;
    return start;
}

// The entry is fetched again after each change, and the values build on one another: total stays
// 500 until an update brings 600, and completed stays 40 through the failure.
TEST(DownloadsTable, StartUpdateFailFinishFollowTheEntry)
{
    start(started("life.part", {}, 10, 500));
    update("life.part", 40, 0, 7);
    auto entry = get("life.part");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->progress.completed, 40u);
    EXPECT_EQ(entry->progress.total, 500u) << "an update with total 0 keeps the total";
    EXPECT_EQ(entry->progress.speed, 7u);
    EXPECT_EQ(entry->progress.label, "Downloading life.part");
    EXPECT_FALSE(entry->part_path) << "an empty path records none";

    fail("life.part", "the connection dropped");
    entry = get("life.part");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->progress.state, "failed");
    EXPECT_EQ(entry->progress.error, "the connection dropped");
    EXPECT_EQ(entry->progress.speed, 0u);
    EXPECT_EQ(entry->progress.completed, 40u);
    EXPECT_FALSE(request_pause("life.part")) << "a failed entry cannot pause";

    // An update alone turns a failed entry back to running. The old error text stays until a new
    // start, so the state and not the error tells whether a download has failed.
    update("life.part", 50, 600, 1);
    entry = get("life.part");
    EXPECT_EQ(entry->progress.state, "running");
    EXPECT_EQ(entry->progress.total, 600u);
    EXPECT_EQ(entry->progress.error, "the connection dropped") << "an update leaves the error";

    finish("life.part");
    EXPECT_FALSE(get("life.part"));
}

// A late report for a download that has already gone must not create an entry again.
TEST(DownloadsTable, KeysWithoutAnEntryChangeNothing)
{
    update("never.part", 1, 2, 3);
    fail("never.part", "x");
    finish("never.part");
    EXPECT_FALSE(get("never.part"));
    EXPECT_FALSE(request_pause("never.part"));
    EXPECT_FALSE(pause_requested("never.part"));
}

// The first entry gets a path, a speed, a pause and an error before it is replaced, so anything
// carried over into the new one would show.
TEST(DownloadsTable, StartReplacesAFailedEntryWhole)
{
    start(started("again.part", "/tmp/x/again.part", 5, 9));
    update("again.part", 6, 9, 100);
    ASSERT_TRUE(request_pause("again.part"));
    fail("again.part", "no");
    start(started("again.part", {}, 0, 0));
    auto entry = get("again.part");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->progress.state, "running");
    EXPECT_FALSE(entry->progress.error);
    EXPECT_EQ(entry->progress.speed, 0u);
    EXPECT_FALSE(entry->pause);
    EXPECT_FALSE(entry->part_path);
    finish("again.part");
}

// Two things end a pause request: a new start, which resets it, and finish, which removes the
// entry that holds it. Both are tried in turn.
TEST(DownloadsTable, PauseStaysUntilTheEntryStartsAgainOrGoes)
{
    start(started("pause.part"));
    EXPECT_FALSE(pause_requested("pause.part"));
    EXPECT_TRUE(request_pause("pause.part"));
    update("pause.part", 1, 0, 0);
    EXPECT_TRUE(pause_requested("pause.part")) << "updates do not clear the pause";
    start(started("pause.part"));
    EXPECT_FALSE(pause_requested("pause.part"));
    EXPECT_TRUE(request_pause("pause.part"));
    finish("pause.part");
    EXPECT_FALSE(pause_requested("pause.part"));
}

// A requested pause does not count as stopped: the entry is still running, so the second start is
// refused and completed stays at 3 instead of going to 0.
TEST(DownloadsTable, StartUnlessRunningLeavesARunningEntryAlone)
{
    ASSERT_TRUE(start_unless_running(started("once.part", {}, 3, 30)));
    ASSERT_TRUE(request_pause("once.part"));
    EXPECT_FALSE(start_unless_running(started("once.part", {}, 0, 0)));
    auto entry = get("once.part");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->progress.completed, 3u);
    EXPECT_TRUE(entry->pause) << "the running entry is untouched";

    fail("once.part", "gone");
    EXPECT_TRUE(start_unless_running(started("once.part", {}, 0, 0))) << "a failed entry is replaced";
    EXPECT_FALSE(get("once.part")->pause);
    finish("once.part");
}

TEST(DownloadsTable, ListIsInByteOrderOfTheKeys)
{
    // Other tests' keys hold no capital letters and none of these.
    for (auto const* key : {"~b.part", "~a.part", "~B.part"})
        start(started(key));
    // The keys go in as b, a, B, so insertion order would not pass. In bytes a capital B comes
    // before a small a. The "~" filter leaves out entries of other tests.
    std::vector<std::string> keys;
    for (auto const& entry : list())
        if (entry.progress.key.starts_with("~"))
            keys.push_back(entry.progress.key);
    EXPECT_EQ(keys, (std::vector<std::string> {"~B.part", "~a.part", "~b.part"}));
    for (auto const* key : {"~b.part", "~a.part", "~B.part"})
        finish(key);
    for (auto const& entry : list())
        EXPECT_FALSE(entry.progress.key.starts_with("~"));
}

// The steps build on one another: a running entry refuses and keeps its file, a failed one loses
// its file and its entry, and an entry without a path deletes the fallback that the first discard
// spared.
TEST(DownloadsTable, DiscardDeletesThePartialFileOfAStoppedDownload)
{
    TempDir dir;
    auto own = dir.path() / "own.part";
    auto fallback = dir.path() / "fallback.part";
    test_support::put(own, "own");
    test_support::put(fallback, "fallback");

    start(started("own.part", own));
    auto refused = discard("own.part", fallback);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "it is still downloading: pause it first");
    EXPECT_TRUE(std::filesystem::exists(own));
    EXPECT_TRUE(get("own.part"));

    fail("own.part", "x");
    ASSERT_TRUE(discard("own.part", fallback));
    EXPECT_FALSE(std::filesystem::exists(own));
    EXPECT_TRUE(std::filesystem::exists(fallback)) << "the entry's own file wins over the fallback";
    EXPECT_FALSE(get("own.part"));

    // Without a path of its own the entry's fallback goes.
    start(started("fallback.part"));
    fail("fallback.part", "x");
    ASSERT_TRUE(discard("fallback.part", fallback));
    EXPECT_FALSE(std::filesystem::exists(fallback));
    EXPECT_FALSE(get("fallback.part"));

    // Nothing to delete is no error.
    EXPECT_TRUE(discard("nothing.part"));
    // Neither a missing entry nor a missing file counts as an error, so discarding twice does no
    // harm.
    EXPECT_TRUE(discard("nothing.part", dir.path() / "missing.part"));
    EXPECT_EQ(test_support::names_in(dir.path()), std::set<std::string> {});
}

TEST(DownloadsTable, DiscardKeepsTheEntryWhenTheFileCannotBeDeleted)
{
    TempDir dir;
    // A folder with something in it cannot be removed as a file.
    auto stuck = dir.path() / "stuck.part";
    // Writing a file below stuck.part turns that path into a folder that is not empty.
    test_support::put(stuck / "inside", "x");
    start(started("stuck.part", stuck));
    fail("stuck.part", "x");
    auto result = discard("stuck.part");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find(stuck.string()), std::string::npos) << result.error().message();
    // The entry stays so that the discard can be tried again; the test then has to remove it with
    // finish.
    EXPECT_TRUE(get("stuck.part"));
    EXPECT_TRUE(std::filesystem::exists(stuck / "inside"));
    finish("stuck.part");
}

// One run of samples through a fresh window. Both expected values refer to the state after the
// last sample.
struct SpeedCase {
    char const* name;
    std::vector<std::pair<double, std::uint64_t>> samples; // seconds from the start, completed
    std::uint64_t speed; // of the last sample
    // Number of samples left in the window.
    std::size_t kept;
};

TEST(DownloadsSpeed, MeasuresOverTheKeptWindow)
{
    // The speed is the growth from the oldest kept sample to the newest, divided by the time
    // between them. In the last case the sample at 0 is more than 5 s old at second 6 and goes,
    // leaving (1000 - 400) / (6 - 4) = 300. With two samples the old one stays even after 8 s,
    // giving 800 / 8 = 100. A span that is too short or negative, or a falling count, gives 0.
    SpeedCase const cases[] = {
        {"first sample", {{0, 500}}, 0, 1},
        {"a megabyte in a second", {{0, 0}, {1, 1'000'000}}, 1'000'000, 2},
        {"less than half a second", {{0, 0}, {0.3, 1'000'000}}, 0, 2},
        {"a restart from zero", {{0, 5000}, {1, 10}}, 0, 2},
        {"two samples far apart stay", {{0, 0}, {8, 800}}, 100, 2},
        {"a sample in the future", {{2, 0}, {1, 100}}, 0, 2},
        {"three samples, the old one goes", {{0, 0}, {4, 400}, {6, 1000}}, 300, 2},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        SpeedWindow window;
        // An hour past the clock's zero point leaves room for times before the origin.
        auto const origin = SpeedClock::time_point {} + 1h;
        std::uint64_t speed = 0;
        for (auto const& [seconds, completed] : test.samples)
            speed = speed_sample(window, completed,
                origin
                    + std::chrono::duration_cast<SpeedClock::duration>(
                        std::chrono::duration<double>(seconds)));
        EXPECT_EQ(speed, test.speed);
        EXPECT_EQ(window.size(), test.kept);
    }
}

// At second 7, for example, the samples of seconds 2 to 7 remain: six of them, with (7000 - 2000)
// / 5 = 1000. At second 0 there is a single sample and so no speed yet.
TEST(DownloadsSpeed, KeepsFiveSecondsOfOneSampleASecond)
{
    SpeedWindow window;
    auto const origin = SpeedClock::time_point {} + 1h;
    for (int second = 0; second <= 10; ++second) {
        SCOPED_TRACE(second);
        auto speed = speed_sample(
            window, static_cast<std::uint64_t>(second) * 1000, origin + std::chrono::seconds(second));
        // The sample exactly 5 s old stays, older ones go.
        auto oldest = std::max(0, second - 5);
        EXPECT_EQ(window.front().first, origin + std::chrono::seconds(oldest));
        EXPECT_EQ(window.size(), static_cast<std::size_t>(second - oldest + 1));
        EXPECT_EQ(speed, second == 0 ? 0u : 1000u);
    }
}

TEST(DownloadsSpeed, SaturatesAtTheLargestNumber)
{
    SpeedWindow window;
    auto const origin = SpeedClock::time_point {} + 1h;
    // The first sample only starts the window.
    (void)speed_sample(window, 0, origin);
    // Half a second is just long enough to be measured. The largest 64-bit count in that time
    // would mean twice as much per second, which does not fit, so the result stops at the maximum
    // instead of wrapping round.
    EXPECT_EQ(speed_sample(window, std::numeric_limits<std::uint64_t>::max(), origin + 500ms),
        std::numeric_limits<std::uint64_t>::max());
}

} // namespace
} // namespace qlm::downloads
