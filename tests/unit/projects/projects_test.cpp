#include "core/projects/projects.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::projects {
namespace {

TEST(ProjectEntryTest, WritesEveryForm)
{
    config::ProjectSpec const plain {"Web", "", std::nullopt, false};
    ProjectEntry const entry {"web", "ada", plain, "/data/agents/ada/projects/web", 3};
    struct Case {
        char const* name;
        std::string written;
        std::string expected;
    };
    std::string entry_text = "[";
    ASSERT_TRUE(project_entry_to_json(entry_text, entry));
    Case const cases[] = {
        {"entry appended", entry_text,
            R"([{"slug":"web","agent":"ada","spec":{"name":"Web","description":"","default_model":null,)"
            R"("archived":false},"dir":"/data/agents/ada/projects/web","file_count":3})"},
        {"entry value", json::to_string(project_entry_to_value(entry).value()),
            R"({"agent":"ada","dir":"/data/agents/ada/projects/web","file_count":3,"slug":"web",)"
            R"("spec":{"archived":false,"default_model":null,"description":"","name":"Web"}})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
    }
}

TEST(ProjectEntryTest, FolderThatIsNotUnicodeFailsTheWhole)
{
    ProjectEntry entry {"web", "ada", {"Web", "", std::nullopt, false}, "/data/\xff", 0};
    std::string out = "[";
    auto written = project_entry_to_json(out, entry);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(out, "[");
    EXPECT_FALSE(project_entries_to_json(out, {entry}));
    EXPECT_EQ(out, "[");
    auto value = project_entry_to_value(entry);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "path contains invalid UTF-8 characters");
}

} // namespace
} // namespace qlm::projects
