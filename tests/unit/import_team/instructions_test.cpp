/*
 * Checks which bare file names is_instructions_markdown accepts: .md endings in either letter
 * case, but not memories files or an exact readme.md, so readme.md.md passes.
 */
#include "core/import_team/import_team.hpp"

#include <gtest/gtest.h>

namespace qlm::import_team {
namespace {

TEST(ImportTeam, InstructionNames)
{
    for (auto name : {"Notes.MD", "readme.md.md", "instructions.md"})
        EXPECT_TRUE(is_instructions_markdown(name)) << name;
    for (auto name : {"My-Memories.md", "README.md", "readme.MD", "notes.markdown", "notes.md.txt"})
        EXPECT_FALSE(is_instructions_markdown(name)) << name;
}

} // namespace
} // namespace qlm::import_team
