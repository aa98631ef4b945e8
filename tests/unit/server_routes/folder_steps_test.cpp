// The folder listing steps of the folder browser, the card id step, and team memory when the
// person's additions meet the agents' team-memory tool.
#include "server/routes/folders.hpp"
#include "server/routes/library.hpp"

#include "core/agents/agents.hpp"
#include "tests/unit/server_routes/route_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace qlm::api::test {
namespace {

std::filesystem::directory_iterator open(std::filesystem::path const& folder)
{
    return std::filesystem::directory_iterator(folder);
}

template <typename T>
std::vector<T> sorted(std::vector<T> items)
{
    std::ranges::sort(items);
    return items;
}

TEST(FolderSteps, FoldersAndFilesWithLinksFollowedAndHiddenNames)
{
    test_support::TempDir dir;
    auto const root = dir.path();
    std::filesystem::create_directories(root / "plain");
    std::filesystem::create_directories(root / ".dot-folder");
    put(root / ".dot-file", "1");
    put(root / "notes.txt", "12345");
    std::filesystem::create_directory_symlink(root / "plain", root / "to-folder");
    std::filesystem::create_symlink(root / "notes.txt", root / "to-file");
    std::filesystem::create_symlink(root / "missing", root / "broken");

    auto listing = open(root);
    EXPECT_EQ(sorted(subfolder_names(listing, false)), (std::vector<std::string> {"plain", "to-folder"}));
    // An exhausted listing stays exhausted.
    EXPECT_FALSE(subfolder_names_step(listing, false));
    auto hidden = open(root);
    EXPECT_EQ(sorted(subfolder_names(hidden, true)),
        (std::vector<std::string> {".dot-folder", "plain", "to-folder"}));

    using File = std::pair<std::string, std::uint64_t>;
    auto files = open(root);
    EXPECT_EQ(
        sorted(folder_file_names(files, false)), (std::vector<File> {{"notes.txt", 5}, {"to-file", 5}}));
    auto all_files = open(root);
    EXPECT_EQ(sorted(folder_file_names(all_files, true)),
        (std::vector<File> {{".dot-file", 1}, {"notes.txt", 5}, {"to-file", 5}}));

    std::filesystem::create_directories(root / "empty");
    auto empty = open(root / "empty");
    EXPECT_TRUE(subfolder_names(empty, true).empty());
}

TEST(FolderSteps, CardIdsAreTheFirstThirtyPiecesWithASlash)
{
    struct Case {
        std::string text;
        std::vector<std::string> ids;
    };
    std::string many;
    for (int n = 0; n < 31; ++n)
        many += "org/m" + std::to_string(n) + ",";
    std::vector<std::string> first30;
    for (int n = 0; n < 30; ++n)
        first30.push_back("org/m" + std::to_string(n));
    std::vector<Case> const cases {
        {"  org/a  ,plain,,b/c", {"org/a", "b/c"}},
        {"", {}},
        {" , ,", {}},
        {many, first30},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(local_card_ids(c.text), c.ids);
    }
}

class TeamMemory : public RouteTest { };

TEST_F(TeamMemory, NoLineIsLostWhenThePersonAndTheAgentsWriteAtOnce)
{
    start();
    put(paths.account_dir / "agents" / "maya" / "agent.toml",
        "name = \"Maya\"\ncan_write_team_memory = true\n");
    auto const maya = QLM_MUST(agents::load_spec(paths, "maya"));
    constexpr int EACH = 50;
    std::vector<std::jthread> writers;
    for (int n = 0; n < EACH; ++n) {
        writers.emplace_back([&, n] {
            auto post = request("POST", "person " + std::to_string(n));
            EXPECT_EQ(post_team_memory(engine, post).status, 200);
        });
        writers.emplace_back(
            [&, n] { EXPECT_TRUE(agents::remember_team(paths, maya, "agent " + std::to_string(n))); });
    }
    writers.clear();
    auto const text = get(paths.account_dir / "team-memory.md");
    auto const lines = test_support::lines_of(text);
    EXPECT_EQ(lines.size(), 2U * EACH);
    for (int n = 0; n < EACH; ++n) {
        EXPECT_NE(text.find(" person " + std::to_string(n) + "\n"), std::string::npos) << n;
        EXPECT_NE(text.find("- [Maya] agent " + std::to_string(n) + "\n"), std::string::npos) << n;
    }
}

} // namespace
} // namespace qlm::api::test
