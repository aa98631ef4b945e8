#include "core/config/secrets.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qlm::config {
namespace {

namespace stdfs = std::filesystem;
using qlm::test_support::get;
using qlm::test_support::put;
using qlm::test_support::TempDir;

stdfs::perms mode_of(stdfs::path const& path)
{
    return stdfs::status(path).permissions() & stdfs::perms::all;
}

constexpr stdfs::perms OWNER_ONLY = stdfs::perms::owner_read | stdfs::perms::owner_write;

TEST(Secrets, MissingFileIsCreatedEmptyAndOwnerOnly)
{
    TempDir dir;
    auto secrets = load_secrets(dir.path());
    ASSERT_TRUE(secrets) << secrets.error().full_text();
    EXPECT_TRUE(secrets->empty());
    EXPECT_EQ(get(dir.path() / "secrets.toml"), "");
    EXPECT_EQ(mode_of(dir.path() / "secrets.toml"), OWNER_ONLY);

    auto again = load_secrets(dir.path());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

TEST(Secrets, EntriesAreWrittenInNameOrderAndReadBackUnchanged)
{
    TempDir dir;
    put(dir.path() / "secrets.toml", "b = \"2\"\na = \"1\"\n");
    auto secrets = load_secrets(dir.path());
    ASSERT_TRUE(secrets) << secrets.error().full_text();
    EXPECT_EQ(*secrets, (Secrets {{"a", "1"}, {"b", "2"}}));

    (*secrets)["with space"] = "back\\slash \"quoted\"\nsecond line";
    (*secrets)["dot.ted"] = "";
    (*secrets)["\xc3\xa9"] = "\xe2\x82\xac";
    ASSERT_TRUE(save_secrets(*secrets, dir.path()));
    EXPECT_EQ(get(dir.path() / "secrets.toml"),
        "a = \"1\"\n"
        "b = \"2\"\n"
        "\"dot.ted\" = \"\"\n"
        "\"with space\" = \"back\\\\slash \\\"quoted\\\"\\nsecond line\"\n"
        "\"\xc3\xa9\" = \"\xe2\x82\xac\"\n");
    EXPECT_EQ(mode_of(dir.path() / "secrets.toml"), OWNER_ONLY);

    auto back = load_secrets(dir.path());
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, *secrets);

    ASSERT_TRUE(save_secrets({}, dir.path()));
    EXPECT_EQ(get(dir.path() / "secrets.toml"), "");
}

TEST(Secrets, AFileThatDoesNotReadIsNeverReplaced)
{
    struct Case {
        char const* name;
        std::string text;
        char const* message_end;
    };
    Case const cases[] = {
        {"a section", "a = \"1\"\n[group]\nb = \"2\"\n", "invalid type: map, expected a string"},
        {"a number", "a = 1\n", "invalid type: integer `1`, expected a string"},
        {"a list", "a = [\"x\"]\n", "invalid type: sequence, expected a string"},
        {"a syntax error", "a = \n", nullptr},
        {"not UTF-8", "a = \"\xff\"\n", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        put(dir.path() / "secrets.toml", c.text);
        auto secrets = load_secrets(dir.path());
        ASSERT_FALSE(secrets);
        if (c.message_end) {
            EXPECT_TRUE(secrets.error().message().ends_with(c.message_end)) << secrets.error().message();
        }
        EXPECT_EQ(get(dir.path() / "secrets.toml"), c.text);

        auto updated = update_secrets(dir.path(), [](Secrets& map) -> Result<> {
            map["x"] = "y";
            return {};
        });
        EXPECT_FALSE(updated);
        EXPECT_EQ(get(dir.path() / "secrets.toml"), c.text);
    }

    TempDir unreadable;
    stdfs::create_directories(unreadable.path() / "secrets.toml");
    auto secrets = load_secrets(unreadable.path());
    ASSERT_FALSE(secrets);
    EXPECT_FALSE(secrets.error().is(ErrorKind::NotFound));
    EXPECT_TRUE(stdfs::is_directory(unreadable.path() / "secrets.toml"));
}

TEST(Secrets, AFailingChangeSavesNothing)
{
    TempDir dir;
    put(dir.path() / "secrets.toml", "a = \"1\"\n");
    auto updated = update_secrets(dir.path(), [](Secrets& map) -> Result<> {
        map.clear();
        return fail("changed my mind");
    });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), "changed my mind");
    EXPECT_EQ(get(dir.path() / "secrets.toml"), "a = \"1\"\n");
}

TEST(Secrets, ConcurrentChangesKeepEveryEntry)
{
    constexpr int THREADS = 8;
    constexpr int CHANGES = 12;
    TempDir dir;
    std::vector<std::thread> threads;
    std::atomic<int> failures {0};
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < CHANGES; ++i) {
                // Another spelling of the same folder must share its lock.
                auto folder = (t % 2 == 0) ? dir.path() : dir.path() / "." / "";
                auto updated = update_secrets(folder, [&](Secrets& map) -> Result<> {
                    map[fmt::format("t{}_{}", t, i)] = std::to_string(i);
                    return {};
                });
                if (!updated)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    auto secrets = load_secrets(dir.path());
    ASSERT_TRUE(secrets);
    EXPECT_EQ(secrets->size(), static_cast<std::size_t>(THREADS * CHANGES));
}

} // namespace
} // namespace qlm::config
