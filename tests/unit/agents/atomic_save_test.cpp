// An agent's files saved part-way leave the old file or the new one, never a cut-short one: the
// locked writes fail below them, at the rename and at a short write.

#include "core/agents/agents.hpp"

#include "tests/support/scratch.hpp"
#include "tests/unit/config/faults.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qlm::agents {
namespace {

using test_support::get;
using test_support::names_in;
using test_support::TempDir;

// One file whose saving is made to fail. The file member serves twice: it is the name in the
// agent's folder and the name handed to FailingRename.
struct Target {
    char const* name;
    char const* file;
    // Saves a version of the file at least a few hundred bytes long.
    std::function<Result<>(config::DataPaths const&, int version)> save;
};

// Version 0 is 400 times "a", version 1 is "b" and version 2 is "c". The lengths are equal, so a
// mix-up shows in the content alone.
std::string long_text(int version)
{
    return std::string(400, static_cast<char>('a' + version));
}

std::vector<Target> targets()
{
    return {
        {"agent.toml", "agent.toml",
            [](config::DataPaths const& paths, int version) -> Result<> {
                config::AgentSpec spec;
                spec.name = long_text(version);
                // Passes an error on and drops the saved entry, since a Target's save answers with
                // success or failure and no value.
                QLM_TRY(save_spec(paths, "ada", spec));
                return {};
            }},
        {"prompt.md", "prompt.md",
            [](config::DataPaths const& paths, int version) {
                return write_prompt(paths, "ada", long_text(version));
            }},
    };
}

struct Folder {
    TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    std::filesystem::path folder() const { return paths.account_dir / "agents" / "ada"; }

    // The agent has to exist first, because write_prompt refuses a slug without one. EXPECT is
    // used because the ASSERT macros return from the function and do not compile in a constructor.
    Folder()
    {
        config::AgentSpec spec;
        spec.name = "Ada";
        EXPECT_TRUE(save_spec(paths, "ada", spec));
    }
};

void expect_no_temporary_file(std::filesystem::path const& folder)
{
    for (auto const& name : names_in(folder))
        EXPECT_FALSE(name.ends_with(".tmp")) << "a temporary file is left behind: " << name;
}

TEST(AgentAtomicSave, AFailedRenameKeepsTheOldFile)
{
    for (auto const& target : targets()) {
        SCOPED_TRACE(target.name);
        Folder account;
        ASSERT_TRUE(target.save(account.paths, 0));
        auto const file = account.folder() / target.file;
        auto const old_text = get(file);
        {
            test_faults::FailingRename fault(target.file);
            EXPECT_FALSE(target.save(account.paths, 1));
            // Exactly one refusal shows that the save got as far as the rename, and did not fail
            // earlier or try again.
            EXPECT_EQ(fault.refused(), 1);
        }
        EXPECT_EQ(get(file), old_text);
        expect_no_temporary_file(account.folder());
        // With the fault gone, the same file can be saved again, so the failed attempt left
        // nothing behind that blocks the next one.
        ASSERT_TRUE(target.save(account.paths, 2));
        EXPECT_NE(get(file), old_text) << "a later save goes through";
    }
}

TEST(AgentAtomicSave, AShortWriteKeepsTheOldFile)
{
    for (auto const& target : targets()) {
        SCOPED_TRACE(target.name);
        Folder account;
        ASSERT_TRUE(target.save(account.paths, 0));
        auto const file = account.folder() / target.file;
        auto const old_text = get(file);
        {
            // Either save writes at least 400 bytes, far more than the 32 given here.
            test_faults::ShortWrites fault(32);
            EXPECT_FALSE(target.save(account.paths, 1));
        }
        EXPECT_EQ(get(file), old_text);
        expect_no_temporary_file(account.folder());
    }
}

} // namespace
} // namespace qlm::agents
