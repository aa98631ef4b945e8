// The agents and prompt texts kept between reads: whatever changes a file, the next read sees it.
#include "core/agents/agents.hpp"
#include "core/fs/stamp.hpp"

#include "tests/support/scratch.hpp"
#include "tests/support/settled.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace qlm::agents {
namespace {

namespace stdfs = std::filesystem;
using test_support::put;
using test_support::TempDir;

timespec at(std::int64_t seconds, long nanos)
{
    return timespec {.tv_sec = seconds, .tv_nsec = nanos};
}

fs::FileStamp changed_at(timespec changed)
{
    return fs::FileStamp {.modified = changed, .changed = changed};
}

// Writes over the file's bytes where it stands: same inode, and the same size when the text is.
void overwrite_in_place(stdfs::path const& path, std::string const& text)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file) << path;
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    ASSERT_TRUE(file.good() || !file.bad());
}

struct Agent {
    TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    stdfs::path folder = paths.account_dir / "agents" / "maya";

    AgentEntry load() const { return QLM_MUST(load_spec(paths, "maya")); }
    // Loaded once more after its files have settled, so the next load may be served from what is kept.
    void settle() const
    {
        for (auto const& name : {"agent.toml", "prompt.md", "memory.md"})
            if (stdfs::exists(folder / name))
                test_support::wait_until_settled(folder / name);
        test_support::wait_until_settled(folder);
        for (auto const& name : {"avatar.png", "avatar.jpg"})
            if (stdfs::exists(folder / name))
                test_support::wait_until_settled(folder / name);
        // Read once for their effect: what is loaded now is kept for the next load.
        (void)load();
        (void)prompt_with_memory(load(), std::nullopt);
    }
};

TEST(KeptFiles, ARecentChangeIsNotTrusted)
{
    struct Case {
        char const* what;
        timespec changed;
        timespec read_at;
        bool kept;
    };
    Case const cases[] = {
        {"changed in the same tick as the read", at(100, 500'000'000), at(100, 500'000'001), false},
        {"changed 10 ms before the read", at(100, 490'000'000), at(100, 500'000'000), false},
        {"changed a second before the read", at(99, 500'000'000), at(100, 500'000'000), true},
        {"whole seconds, one before the read", at(99, 0), at(100, 0), false},
        {"whole seconds, five before the read", at(95, 0), at(100, 0), true},
        {"changed after the read began", at(101, 1), at(100, 0), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fs::settled(changed_at(c.changed), c.read_at), c.kept);
    }
    // A modification time set ahead of the change time counts too.
    auto ahead = changed_at(at(50, 1));
    ahead.modified = at(100, 1);
    EXPECT_FALSE(fs::settled(ahead, at(100, 2)));
}

TEST(KeptFiles, EveryChangeOfTheAgentsFilesIsSeen)
{
    Agent agent;
    put(agent.folder / "agent.toml", "name = \"Maya\"\n");
    agent.settle();
    EXPECT_EQ(agent.load().spec.name, "Maya");

    // Rewritten through a temporary file, the same size.
    auto spec = agent.load().spec;
    spec.name = "Mayb";
    QLM_MUST(save_spec(agent.paths, "maya", spec));
    EXPECT_EQ(agent.load().spec.name, "Mayb");

    // Edited in place, the same size.
    agent.settle();
    auto const toml = test_support::get(agent.folder / "agent.toml");
    auto const at_name = toml.find("Mayb");
    ASSERT_NE(at_name, std::string::npos);
    overwrite_in_place(agent.folder / "agent.toml", toml.substr(0, at_name) + "Mayc" + toml.substr(at_name + 4));
    EXPECT_EQ(agent.load().spec.name, "Mayc");

    // An avatar added, a first one in order added beside it, rewritten in place, then removed.
    agent.settle();
    EXPECT_FALSE(agent.load().has_avatar);
    put(agent.folder / "avatar.jpg", "j");
    EXPECT_TRUE(agent.load().has_avatar);
    agent.settle();
    put(agent.folder / "avatar.png", "p");
    auto const png_v = agent.load().avatar_v;
    ASSERT_TRUE(png_v);
    EXPECT_EQ(*png_v,
        static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(
            std::chrono::file_clock::to_sys(stdfs::last_write_time(agent.folder / "avatar.png")))
                                       .time_since_epoch()
                                       .count()));
    agent.settle();
    overwrite_in_place(agent.folder / "avatar.png", "q");
    stdfs::last_write_time(agent.folder / "avatar.png",
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'000'000'000))));
    EXPECT_NE(agent.load().avatar_v, png_v);
    agent.settle();
    stdfs::remove(agent.folder / "avatar.png");
    stdfs::remove(agent.folder / "avatar.jpg");
    EXPECT_FALSE(agent.load().has_avatar);

    // Gone altogether.
    agent.settle();
    stdfs::remove(agent.folder / "agent.toml");
    auto gone = load_spec(agent.paths, "maya");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().full_text(), "no such agent: maya");
}

TEST(KeptFiles, PromptTextsFollowTheirFiles)
{
    Agent agent;
    put(agent.folder / "agent.toml", "name = \"Maya\"\n");
    put(agent.folder / "prompt.md", "Be brief.");
    put(agent.folder / "memory.md", "");
    agent.settle();
    EXPECT_EQ(prompt_with_memory(agent.load(), std::nullopt), "Be brief.");

    overwrite_in_place(agent.folder / "prompt.md", "Be kind.!");
    EXPECT_EQ(read_prompt(agent.load()), "Be kind.!");

    agent.settle();
    QLM_MUST(remember(agent.load(), "likes tea"));
    EXPECT_EQ(read_memory(agent.load()), "likes tea\n");

    agent.settle();
    stdfs::remove(agent.folder / "prompt.md");
    EXPECT_EQ(read_prompt(agent.load()), "");

    auto const team = config::team_memory_path(agent.paths);
    put(team, "- [Maya] one\n");
    test_support::wait_until_settled(team);
    EXPECT_EQ(read_team_memory(agent.paths.account_dir), "- [Maya] one\n");
    QLM_MUST(fs::replace_file(team, "- [Maya] two\n"));
    EXPECT_EQ(read_team_memory(agent.paths.account_dir), "- [Maya] two\n");
    test_support::wait_until_settled(team);
    // Read once so that the settled file is what is kept before it is removed.
    (void)read_team_memory(agent.paths.account_dir);
    stdfs::remove(team);
    EXPECT_EQ(read_team_memory(agent.paths.account_dir), std::nullopt);
}

TEST(KeptFiles, TextThatIsNotUtf8StaysRefused)
{
    TempDir dir;
    auto const path = dir.path() / "prompt.md";
    put(path, std::string("ok\xff", 3));
    test_support::wait_until_settled(path);
    EXPECT_EQ(read_text_kept(path), std::nullopt);
    EXPECT_EQ(read_text_kept(path), std::nullopt);
    overwrite_in_place(path, "ok!");
    EXPECT_EQ(read_text_kept(path), "ok!");
}

} // namespace
} // namespace qlm::agents
