// The README's own lines for choosing the port, run on a fresh data folder before the first start.

#include "core/process/process.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace readme_start_test {

namespace {

using namespace qlm;
using test_support::RunningNode;
using test_support::TempDir;

// Takes the shell lines that write config.toml out of the README, swaps their folder and port for
// a temporary folder and a held port, runs them with /bin/sh and starts a node on the result. Both
// constants must match the README letter for letter, as they find the text to swap. The swaps must
// come before the shell runs, or the lines would write to the user's own data folder.
constexpr char README_FOLDER[] = "~/.local/share/quillmere";
constexpr char README_PORT[] = "port = 7789";

// The block of shell lines that writes config.toml: the indented lines from its mkdir up to the
// line that starts the node.
std::string settings_lines(std::string const& readme)
{
    std::istringstream lines(readme);
    std::string block;
    bool in_block = false;
    for (std::string line; std::getline(lines, line);) {
        if (!in_block && !line.starts_with("    mkdir -p " + std::string(README_FOLDER)))
            continue;
        in_block = true;
        // An empty line has no indent either, so it ends the block too.
        if (!line.starts_with("    ") || line.contains("tools/run"))
            break;
        block += line.substr(4) + "\n";
    }
    return block;
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    // The search goes on behind the inserted text: were the held port 7789 itself, starting again
    // at the same place would never end. An empty `from` would match forever.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

TEST(ReadmeStart, TheReadmesLinesForThePortStartTheNodeOnIt)
{
    auto script
        = settings_lines(test_support::read_file(std::filesystem::path(QLM_SOURCE_DIR) / "README.md"));
    ASSERT_TRUE(script.contains("printf")) << script;
    // replace_all changes nothing when the text is absent, so a reworded README has to fail here.
    ASSERT_TRUE(script.contains(README_PORT)) << script;
    test_support::HeldPort const held;
    auto const port = held.port();
    ASSERT_TRUE(port);

    TempDir dir;
    auto const root = dir.path() / "data";
    replace_all(script, README_FOLDER, "'" + root.string() + "'");
    replace_all(script, README_PORT, "port = " + std::to_string(*port));
    ProcessOptions shell;
    shell.program = "/bin/sh";
    // With -e the first failing command ends the script, so a failed mkdir shows in the exit
    // status.
    shell.args = {"-ec", script};
    auto const ran = Process::run(std::move(shell), {.time_limit = std::chrono::seconds(30)});
    ASSERT_TRUE(ran) << ran.error().full_text();
    ASSERT_TRUE(ran->status.success()) << script << ran->stderr_bytes;

    RunningNode node(root);
    ASSERT_TRUE(node.wait_listening()) << node.log();
    EXPECT_EQ(node.address(), "127.0.0.1");
    EXPECT_EQ(node.port(), *port);
    EXPECT_TRUE(test_support::listens_on(node.pid(), *port));
    EXPECT_EQ(node.request("GET", "/api/node").status, 200);
}

} // namespace

} // namespace readme_start_test
