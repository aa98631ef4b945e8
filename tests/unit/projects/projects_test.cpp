/*
 * Runs the project functions against real folders in a temporary directory, with one hand-built
 * agent entry as the owner. A project is a folder under the agent's projects folder: project.toml
 * holds its spec, instructions.md its instructions and files its attachments. The tests write that
 * layout through create_project or by hand with put, then read it back through load_spec,
 * list_projects and read_instructions. The folder name is the slug, which stays fixed once made,
 * and the agent's own folder has to exist before anything is written below it.
 */
#include "core/projects/projects.hpp"

#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/log/log_filter.hpp"
#include "tests/support/scratch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace qlm::projects {
namespace {

using test_support::get;
using test_support::put;
using test_support::TempDir;

class Projects : public testing::Test {
protected:
    // The entry is filled in by hand, so its slug, name and folder must agree with the agent.toml
    // written here. Writing that file also puts the agent's folder on disk, which the project
    // writes depend on.
    void SetUp() override
    {
        maya.slug = "maya";
        maya.spec.name = "Maya";
        maya.dir = dir.path() / "agents" / "maya";
        put(maya.dir / "agent.toml", "name = \"Maya\"\n");
    }

    // Sets the name and leaves the other fields at their defaults, so comparing a loaded spec with
    // this one also checks that keys absent from project.toml come back as defaults.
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
    // An unset default model leaves its key out of the file altogether instead of writing an empty
    // value.
    EXPECT_EQ(get(folder / "project.toml").find("default_model"), std::string::npos);

    // The display name and the slug both lead to the same project.
    for (auto const* name : {"Kitchen Remodel", "kitchen-remodel"}) {
        SCOPED_TRACE(name);
        auto loaded = load_spec(maya, name);
        ASSERT_TRUE(loaded) << loaded.error().full_text();
        EXPECT_EQ(loaded->spec, spec("Kitchen Remodel"));
    }
    // An empty name and a path that climbs out of the projects folder get the same answer as an
    // ordinary unknown name, with the name repeated as it was given.
    for (auto const* name : {"Garden Shed", "", "../.."}) {
        SCOPED_TRACE(name);
        auto missing = load_spec(maya, name);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().full_text(), std::string("no such project: ") + name);
    }
    // The slug comes from the name argument, not from the spec: "!!!" leaves nothing to build a
    // folder name from, although the spec is named "x".
    auto empty = create_project(maya, "!!!", spec("x"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().full_text(), "project name is empty");
}

TEST_F(Projects, SavesKeepTheFolder)
{
    ASSERT_TRUE(create_project(maya, "Kitchen Remodel", spec("Kitchen Remodel"), "Measure twice."));
    // Renaming changes the name inside project.toml while the slug and folder stay, so the
    // instructions written at creation are still found.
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
    // Saving needs an existing project; it does not create one for an unknown slug.
    EXPECT_FALSE(save_spec(maya, "ghost", spec("Ghost")));
}

TEST_F(Projects, ListsAndFiles)
{
    // With no projects folder yet, the list is empty and not an error.
    EXPECT_TRUE(QLM_MUST(list_projects(maya)).empty());
    put(maya.dir / "projects" / "only-name" / "project.toml", "name = \"Only\"\n");
    // This is valid TOML but lacks the name, so the project is left out, as is the bare folder
    // that has no project.toml.
    put(maya.dir / "projects" / "broken" / "project.toml", "description = \"no name\"\n");
    std::filesystem::create_directories(maya.dir / "projects" / "bare");
    auto files = maya.dir / "projects" / "only-name" / "files";
    put(files / "b.txt", "0123456789");
    put(files / "a.txt", "01234");
    std::filesystem::create_directories(files / "sub");
    // The link and the subfolder are neither counted nor listed, which leaves two files. b.txt is
    // written before a.txt, so the expected order shows sorting by name.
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
    // Chats match on the exact slug: two say "kitchen", the third says "Kitchen" and is not
    // counted, and the fourth names no project. Shed still gets its row, with 0.
    std::vector<records::StoreSession> chats(4);
    chats[0].project = "kitchen";
    chats[1].project = "kitchen";
    chats[2].project = "Kitchen";
    auto counts = project_chat_counts(projects, chats);
    ASSERT_EQ(counts.size(), 2U);
    EXPECT_EQ(json::to_string(counts[0]), R"({"chats":2,"name":"Kitchen","slug":"kitchen"})");
    EXPECT_EQ(json::to_string(counts[1]), R"({"chats":0,"name":"Shed","slug":"shed"})");
}

TEST_F(Projects, WritesToAnAgentThatIsGoneMakeNothing)
{
    ASSERT_TRUE(create_project(maya, "Kitchen", spec("Kitchen")));
    auto const gone = dir.path() / "trash" / "maya";
    std::filesystem::create_directories(gone.parent_path());
    // The folder is moved away while maya.dir keeps the old path, like an entry loaded before the
    // agent was removed.
    std::filesystem::rename(maya.dir, gone);
    // Each gives its error's text, or nothing when it wrote.
    auto const error_of
        = [](auto const& result) { return result ? std::string() : result.error().full_text(); };
    struct Case {
        char const* label;
        std::function<std::string()> write;
    };
    Case const cases[] = {
        {"a new project", [&] { return error_of(create_project(maya, "Garden", spec("Garden"))); }},
        {"a project's spec", [&] { return error_of(save_spec(maya, "kitchen", spec("K"))); }},
        {"a project's instructions",
            [&] { return error_of(save_instructions(maya, "kitchen", "Cut once.")); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.write(), "no such agent: maya");
        // Checked after each write, because creating missing parent folders would bring the
        // removed agent's folder back.
        EXPECT_FALSE(std::filesystem::exists(maya.dir));
    }
}

// The only test here that installs the process-wide logging.
TEST_F(Projects, AProjectThatCannotBeReadIsLoggedWithItsPlace)
{
    auto const log_file = dir.path() / "quillmere.log";
    ASSERT_TRUE(
        log::install(QLM_MUST(log::Filter::parse("info")), QLM_MUST(fs::File::open_append(log_file))));
    put(maya.dir / "projects" / "good" / "project.toml", "name = \"Good\"\n");
    // A key without a value is a syntax error in TOML. The listing must still succeed with the
    // good project and report the broken one in the log.
    put(maya.dir / "projects" / "broken" / "project.toml", "name = \n");
    auto const projects = QLM_MUST(list_projects(maya));
    ASSERT_EQ(projects.size(), 1U);
    EXPECT_EQ(projects[0].slug, "good");
    auto const logged = get(log_file);
    // The expected text stops after the path, so the parser's own wording is not fixed here.
    auto const line = fmt::format(
        "WARN zk_core::projects: skipping project at {}: ", (maya.dir / "projects" / "broken").string());
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
}

} // namespace
} // namespace qlm::projects
