#include "core/projects/projects.hpp"

#include "core/json/json.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::projects {
namespace {

using test_support::get;
using test_support::put;
using test_support::TempDir;

class Projects : public testing::Test {
protected:
    void SetUp() override
    {
        maya.slug = "maya";
        maya.spec.name = "Maya";
        maya.dir = dir.path() / "agents" / "maya";
        std::filesystem::create_directories(maya.dir);
    }

    static config::ProjectSpec spec(std::string name)
    {
        config::ProjectSpec spec;
        spec.name = std::move(name);
        return spec;
    }

    TempDir dir;
    agents::AgentEntry maya;
};

TEST_F(Projects, CreatedWithItsFolder)
{
    auto made = create_project(maya, "Kitchen Remodel", spec("Kitchen Remodel"));
    ASSERT_TRUE(made) << made.error().full_text();
    auto folder = maya.dir / "projects" / "kitchen-remodel";
    EXPECT_EQ(made->slug, "kitchen-remodel");
    EXPECT_EQ(made->agent, "maya");
    EXPECT_EQ(made->dir, folder);
    EXPECT_EQ(made->file_count, 0U);
    EXPECT_EQ(get(folder / "instructions.md"), "");
    EXPECT_TRUE(std::filesystem::is_directory(folder / "files"));
    EXPECT_EQ(get(folder / "project.toml").find("default_model"), std::string::npos);

    for (auto const* name : {"Kitchen Remodel", "kitchen-remodel"}) {
        SCOPED_TRACE(name);
        auto loaded = load_spec(maya, name);
        ASSERT_TRUE(loaded) << loaded.error().full_text();
        EXPECT_EQ(loaded->spec, spec("Kitchen Remodel"));
    }
    for (auto const* name : {"Garden Shed", "", "../.."}) {
        SCOPED_TRACE(name);
        auto missing = load_spec(maya, name);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().full_text(), std::string("no such project: ") + name);
    }
    auto empty = create_project(maya, "!!!", spec("x"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().full_text(), "project name is empty");
}

TEST_F(Projects, SavesKeepTheFolder)
{
    ASSERT_TRUE(create_project(maya, "Kitchen Remodel", spec("Kitchen Remodel"), "Measure twice."));
    auto renamed = save_spec(maya, "kitchen-remodel", spec("Kitchen"));
    ASSERT_TRUE(renamed) << renamed.error().full_text();
    EXPECT_EQ(renamed->slug, "kitchen-remodel");
    EXPECT_EQ(renamed->spec.name, "Kitchen");
    EXPECT_EQ(read_instructions(*renamed), "Measure twice.");
    // A second creation under a taken slug is refused and leaves the project as it was.
    auto again = create_project(maya, "kitchen remodel", spec("Again"), "Other.");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full_text(), "A project folder named kitchen-remodel already exists.");
    EXPECT_EQ(QLM_MUST(load_spec(maya, "kitchen-remodel")).spec.name, "Kitchen");
    EXPECT_EQ(read_instructions(QLM_MUST(load_spec(maya, "kitchen-remodel"))), "Measure twice.");
    ASSERT_TRUE(save_instructions(maya, "kitchen-remodel", "Cut once."));
    EXPECT_EQ(read_instructions(QLM_MUST(load_spec(maya, "kitchen-remodel"))), "Cut once.");
    EXPECT_FALSE(save_spec(maya, "ghost", spec("Ghost")));
}

TEST_F(Projects, ListsAndFiles)
{
    EXPECT_TRUE(QLM_MUST(list_projects(maya)).empty());
    put(maya.dir / "projects" / "only-name" / "project.toml", "name = \"Only\"\n");
    put(maya.dir / "projects" / "broken" / "project.toml", "description = \"no name\"\n");
    std::filesystem::create_directories(maya.dir / "projects" / "bare");
    auto files = maya.dir / "projects" / "only-name" / "files";
    put(files / "b.txt", "0123456789");
    put(files / "a.txt", "01234");
    std::filesystem::create_directories(files / "sub");
    std::filesystem::create_symlink(files / "a.txt", files / "link");

    auto projects = QLM_MUST(list_projects(maya));
    ASSERT_EQ(projects.size(), 1U);
    EXPECT_EQ(projects[0].spec, spec("Only"));
    EXPECT_FALSE(projects[0].spec.archived);
    EXPECT_EQ(projects[0].file_count, 2U);
    EXPECT_EQ(list_files(projects[0]),
        (std::vector<ProjectFile> {{.name = "a.txt", .size = 5}, {.name = "b.txt", .size = 10}}));
}

TEST_F(Projects, ChatCounts)
{
    ASSERT_TRUE(create_project(maya, "Kitchen", spec("Kitchen")));
    ASSERT_TRUE(create_project(maya, "Shed", spec("Shed")));
    auto projects = QLM_MUST(list_projects(maya));
    std::vector<records::StoreSession> chats(4);
    chats[0].project = "kitchen";
    chats[1].project = "kitchen";
    chats[2].project = "Kitchen";
    auto counts = project_chat_counts(projects, chats);
    ASSERT_EQ(counts.size(), 2U);
    EXPECT_EQ(json::to_string(counts[0]), R"({"chats":2,"name":"Kitchen","slug":"kitchen"})");
    EXPECT_EQ(json::to_string(counts[1]), R"({"chats":0,"name":"Shed","slug":"shed"})");
}

} // namespace
} // namespace qlm::projects
