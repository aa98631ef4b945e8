#include "core/config/secrets.hpp"

#include "tests/support/scratch.hpp"
#include "tests/support/settled.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
    std::string deep_key = "a";
    for (int part = 1; part < 60'000; ++part)
        deep_key += ".a";
    struct Case {
        char const* name;
        std::string text;
        char const* message;
    };
    Case const cases[] = {
        {"a section", "a = \"1\"\n[group]\nb = \"2\"\n",
            "TOML parse error at line 2, column 1: every secret must be a string in `group`"},
        {"a number", "a = 1234567\n",
            "TOML parse error at line 1, column 5: every secret must be a string in `a`"},
        {"a list", "a = [\"x\"]\n",
            "TOML parse error at line 1, column 5: every secret must be a string in `a`"},
        // Every reason whole, on the one line of its place, and nothing of the value.
        {"a text that does not end", "key = \"sk-ant-123456\n",
            "TOML parse error at line 1, column 21: Error while parsing string: unescaped control characters "
            "other "
            "than TAB (U+0009) are explicitly prohibited"},
        {"not UTF-8", "a = \"\xff\"\n",
            "TOML parse error at line 1, column 5: Encountered invalid utf-8 sequence"},
        {"a key nested too deep", deep_key + " = \"sk-ant-123456\"\n",
            "TOML parse error at line 1, column 257: keys, tables and arrays nest more than 128 levels deep"},
        {"a key without quotes around its value", "key = sk-ant-123456\n",
            "TOML parse error at line 1, column 7: Error while parsing value: could not determine value "
            "type"},
        {"a number too large, without quotes", "key = 12345678901234567890123\n",
            "TOML parse error at line 1, column 30: Error while parsing decimal integer: '\u2026' is not "
            "representable in 64 bits"},
        {"a number that reads as none", "key = 1.7976931348623157e309\n",
            "TOML parse error at line 1, column 29: Error while parsing floating-point: '\u2026' could not "
            "be "
            "interpreted as a value"},
        {"a word that is almost true", "key = trueish\n",
            "TOML parse error at line 1, column 11: Error while parsing boolean: expected value-terminator, "
            "saw "
            "'i'"},
        {"a key given twice", "key = \"a\"\nkey = \"b\"\n",
            "TOML parse error at line 2, column 7: Error while parsing key-value pair: cannot redefine "
            "existing "
            "string '\u2026'"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        put(dir.path() / "secrets.toml", c.text);
        auto secrets = load_secrets(dir.path());
        ASSERT_FALSE(secrets);
        if (c.message) {
            EXPECT_EQ(secrets.error().message(), c.message);
        }
        // The file holds keys: no error repeats what stands in it.
        EXPECT_TRUE(secrets.error().message().starts_with("TOML parse error")) << secrets.error().message();
        for (auto const* held : {"1234567", "sk-ant", "\"x\"", "\xff", "17976"})
            EXPECT_EQ(secrets.error().full_text().find(held), std::string::npos)
                << secrets.error().full_text();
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

TEST(Secrets, AFileIsParsedAgainOnlyWhenItChanged)
{
    TempDir dir;
    auto const file = dir.path() / "secrets.toml";
    put(file, "a = \"1\"\n");
    test_support::wait_until_settled(file);
    struct Step {
        char const* name;
        std::function<void()> change;
        Secrets secrets;
        // Parses the load takes, at least and at most: a file read in the tick it was written is
        // read again until it has settled, and whether it had settled by then depends on the clock.
        std::uint64_t least;
        std::uint64_t most;
    };
    Step const steps[] = {
        {"first load", [] {}, {{"a", "1"}}, 1, 1},
        {"unchanged", [] {}, {{"a", "1"}}, 0, 0},
        {"edited by hand, the same size", [&] { put(file, "a = \"2\"\n"); }, {{"a", "2"}}, 1, 1},
        {"saved by the node",
            [&] {
                ASSERT_TRUE(save_secrets({{"b", "3"}}, dir.path()));
            },
            {{"b", "3"}}, 1, 1},
        {"changed through update",
            [&] {
                ASSERT_TRUE(update_secrets(dir.path(), [](Secrets& secrets) -> Result<> {
                    secrets["c"] = "4";
                    return {};
                }));
            },
            {{"b", "3"}, {"c", "4"}}, 1, 1},
        {"settled again", [&] { test_support::wait_until_settled(file); }, {{"b", "3"}, {"c", "4"}}, 0, 1},
        {"and kept from then on", [] {}, {{"b", "3"}, {"c", "4"}}, 0, 0},
        {"removed: made empty again", [&] { stdfs::remove(file); }, {}, 0, 0},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        auto const before = secrets_parsed();
        auto secrets = load_secrets(dir.path());
        ASSERT_TRUE(secrets) << secrets.error().full_text();
        EXPECT_EQ(*secrets, step.secrets);
        auto const parsed = secrets_parsed() - before;
        EXPECT_GE(parsed, step.least);
        EXPECT_LE(parsed, step.most);
    }
}

TEST(Secrets, OneSecretIsFoundAsTheFileHoldsIt)
{
    TempDir dir;
    auto const file = dir.path() / "secrets.toml";
    put(file, "account_token = \"tok-1\"\npeople_private_key = \"key-1\"\n");
    test_support::wait_until_settled(file);
    struct Step {
        char const* name;
        std::function<void()> change;
        char const* secret;
        std::optional<std::string> found;
        // Parses the look-up takes at most: a kept file is not parsed again.
        std::uint64_t most;
    };
    Step const steps[] = {
        {"first look-up", [] {}, "account_token", "tok-1", 1},
        {"another from the kept file", [] {}, "people_private_key", "key-1", 0},
        {"no such secret", [] {}, "sync_team_key", std::nullopt, 0},
        {"a name that only begins one", [] {}, "account", std::nullopt, 0},
        {"edited by hand", [&] { put(file, "account_token = \"tok-2\"\n"); }, "account_token", "tok-2", 1},
        {"gone with the edit", [] {}, "people_private_key", std::nullopt, 1},
        {"saved by the node",
            [&] {
                ASSERT_TRUE(save_secrets({{"account_token", "tok-3"}}, dir.path()));
            },
            "account_token", "tok-3", 1},
        {"removed: made empty again", [&] { stdfs::remove(file); }, "account_token", std::nullopt, 0},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        auto const before = secrets_parsed();
        auto found = find_secret(dir.path(), step.secret);
        ASSERT_TRUE(found) << found.error().full_text();
        EXPECT_EQ(*found, step.found);
        EXPECT_LE(secrets_parsed() - before, step.most);
        auto const whole = load_secrets(dir.path());
        ASSERT_TRUE(whole);
        auto const entry = whole->find(step.secret);
        EXPECT_EQ(*found, entry == whole->end() ? std::nullopt : std::optional(entry->second))
            << "the look-up and the whole load agree";
    }

    TempDir broken;
    put(broken.path() / "secrets.toml", "account_token = 1234567\n");
    auto refused = find_secret(broken.path(), "account_token");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text().find("1234567"), std::string::npos) << refused.error().full_text();
    EXPECT_EQ(get(broken.path() / "secrets.toml"), "account_token = 1234567\n");
}

TEST(Secrets, ANameIsFoundByItsPrefixAndValue)
{
    TempDir dir;
    auto const file = dir.path() / "secrets.toml";
    put(file,
        "api_key_a = \"k1\"\napi_key_b = \"k2\"\napi_key_c = \"k1\"\napi_keyless = \"k4\"\nother = \"k3\"\n");
    test_support::wait_until_settled(file);
    struct Step {
        char const* name;
        std::function<void()> change;
        char const* value;
        std::optional<std::string> found;
        std::uint64_t most;
    };
    Step const steps[] = {
        {"the first in name order of two", [] {}, "k1", "api_key_a", 1},
        {"another from the kept file", [] {}, "k2", "api_key_b", 0},
        {"a value under a name without the prefix", [] {}, "k3", std::nullopt, 0},
        {"a name that only begins like the prefix", [] {}, "k4", std::nullopt, 0},
        {"taken out of the file", [&] { put(file, "api_key_a = \"k1\"\n"); }, "k2", std::nullopt, 1},
        {"removed: made empty again", [&] { stdfs::remove(file); }, "k1", std::nullopt, 0},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        auto const before = secrets_parsed();
        auto found = find_secret_name(
            dir.path(), "api_key_", [&](std::string_view value) { return value == step.value; });
        ASSERT_TRUE(found) << found.error().full_text();
        EXPECT_EQ(*found, step.found);
        EXPECT_LE(secrets_parsed() - before, step.most);
    }
}

// Another program's change of the file, through the shell.
void shell(std::string const& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string quoted(stdfs::path const& path)
{
    return "'" + path.string() + "'";
}

// An access key checked on every request: however the file changes, and however soon after the
// last look, the very next look finds the keys as the file now holds them. A file that only its
// folder's entry names is kept from its first parse on; one that other names reach is looked at
// every time.
TEST(Secrets, AKeyChangedInAnyWayCountsFromTheNextLook)
{
    TempDir dir;
    TempDir elsewhere;
    auto const file = dir.path() / "secrets.toml";
    auto const target = elsewhere.path() / "keys.toml";
    put(file, "api_key_a = \"k1\"\n");
    struct Step {
        char const* name;
        std::function<void()> change;
        char const* value;
        std::optional<std::string> found;
        // A second look at once parses nothing.
        bool kept_at_once;
    };
    Step const steps[] = {
        {"first look at a file just written", [] {}, "k1", "api_key_a", true},
        {"revoked in place by another program",
            [&] { shell("printf 'api_key_b = \"k2\"\\n' > " + quoted(file)); }, "k1", std::nullopt, true},
        {"given again in place, the same size",
            [&] { shell("printf 'api_key_a = \"k1\"\\n' > " + quoted(file)); }, "k1", "api_key_a", true},
        {"replaced by another program's rename",
            [&] {
                shell("printf 'api_key_c = \"k3\"\\n' > " + quoted(dir.path() / "new") + " && mv "
                    + quoted(dir.path() / "new") + " " + quoted(file));
            },
            "k3", "api_key_c", true},
        {"revoked through the node",
            [&] {
                ASSERT_TRUE(update_secrets(dir.path(), [](Secrets& secrets) -> Result<> {
                    secrets.erase("api_key_c");
                    return {};
                }));
            },
            "k3", std::nullopt, true},
        {"removed by another program: made empty", [&] { shell("rm " + quoted(file)); }, "k1", std::nullopt,
            false},
        {"made again by another program", [&] { shell("printf 'api_key_d = \"k4\"\\n' > " + quoted(file)); },
            "k4", "api_key_d", true},
        {"a link to a file elsewhere",
            [&] {
                shell("printf 'api_key_e = \"k5\"\\n' > " + quoted(target) + " && ln -sfn " + quoted(target)
                    + " " + quoted(file));
            },
            "k5", "api_key_e", false},
        {"that file revoked in place", [&] { shell("printf 'api_key_f = \"k6\"\\n' > " + quoted(target)); },
            "k5", std::nullopt, false},
        {"a file of two names",
            [&] {
                shell("rm " + quoted(file) + " && printf 'api_key_g = \"k7\"\\n' > " + quoted(file)
                    + " && ln " + quoted(file) + " " + quoted(elsewhere.path() / "other-name"));
            },
            "k7", "api_key_g", false},
        {"revoked through the other name",
            [&] { shell("printf 'api_key_h = \"k8\"\\n' > " + quoted(elsewhere.path() / "other-name")); },
            "k7", std::nullopt, false},
    };
    auto const look = [&](char const* value) {
        return find_secret_name(dir.path(), "api_key_", [&](std::string_view key) { return key == value; });
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        auto found = look(step.value);
        ASSERT_TRUE(found) << found.error().full_text();
        EXPECT_EQ(*found, step.found);
        auto const before = secrets_parsed();
        auto again = look(step.value);
        ASSERT_TRUE(again) << again.error().full_text();
        EXPECT_EQ(*again, step.found);
        if (step.kept_at_once) {
            EXPECT_EQ(secrets_parsed(), before);
        }
    }
}

// More events than the kernel queues at once lose some, perhaps the file's own: the next look
// reads the file again rather than trust what it kept.
TEST(Secrets, AQueueThatOverflowedIsNotTrusted)
{
    TempDir dir;
    auto const file = dir.path() / "secrets.toml";
    put(file, "api_key_a = \"k1\"\n");
    auto const look = [&] {
        auto found = find_secret(dir.path(), "api_key_a");
        EXPECT_TRUE(found);
        return found ? *found : std::nullopt;
    };
    ASSERT_EQ(look(), "k1");
    ASSERT_EQ(look(), "k1");
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    std::uint64_t limit = 0;
    ASSERT_TRUE(limit_file >> limit);
    // Writes to two other files of the folder in turn: one event each, none merged with the last.
    std::ofstream one(dir.path() / "one");
    std::ofstream two(dir.path() / "two");
    for (std::uint64_t i = 0; i <= limit; ++i) {
        auto& to = i % 2 == 0 ? one : two;
        to << 'x' << std::flush;
    }
    put(file, "api_key_a = \"k2\"\n");
    EXPECT_EQ(look(), "k2");
    auto const before = secrets_parsed();
    EXPECT_EQ(look(), "k2");
    EXPECT_EQ(secrets_parsed(), before) << "kept again once the queue was read";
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

// Where the process's exit stands when the handler reads.
stdfs::path g_folder_at_exit;

void read_secrets_at_exit()
{
    auto const read = load_secrets(g_folder_at_exit);
    std::error_code ignored;
    stdfs::remove_all(g_folder_at_exit, ignored);
    std::_Exit(read ? 0 : 1);
}

// Detached work (a status poll, a refresh) may still read secrets while the process exits, after
// everything made since it started is destroyed: the handler runs after the statics of the first
// read, which are made after it is registered.
TEST(SecretsDeathTest, SecretsAreStillReadWhileTheProcessExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    EXPECT_EXIT(
        {
            g_folder_at_exit = dir.path();
            std::atexit(read_secrets_at_exit);
            if (!load_secrets(dir.path()))
                std::_Exit(2);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace qlm::config
