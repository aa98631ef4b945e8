// The runners the node starts by itself.

#include "tests/integration/running_node.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

namespace runners_test {

namespace {

using qlm::test_support::put;
using qlm::test_support::read_file;
using qlm::test_support::RunningNode;
using qlm::test_support::TempDir;
using qlm::test_support::write_guest_config;

// Waits for the file a runner writes; its text, or empty once a minute has passed.
std::string wait_for_file(std::filesystem::path const& path)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        auto text = read_file(path);
        if (text.ends_with("\n"))
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

TEST(NodeRunners, AutostartRunnersStartAndAFailingOneIsOnlyAWarning)
{
    TempDir dir;
    auto const root = dir.path() / "data";
    auto const up = dir.path() / "up";
    auto const manual = dir.path() / "manual";
    write_guest_config(root, 0);
    auto const config = root / "accounts" / "guest" / "config.toml";
    put(config,
        read_file(config)
            + "\n[[runners]]\nid = \"missing\"\ncommand = \"/nonexistent/qlm-runner\"\nautostart = true\n"
              "\n[[runners]]\nid = \"manual\"\ncommand = \"/bin/sh\"\nargs = [\"-c\", \"echo $$ > '"
            + manual.string()
            + "'\"]\n"
              "\n[[runners]]\nid = \"up\"\ncommand = \"/bin/sh\"\nargs = [\"-c\", \"echo $$ > '"
            + up.string() + "'; exec sleep 1000\"]\nautostart = true\n");

    RunningNode node(root);
    ASSERT_TRUE(node.wait_listening()) << node.log();
    // The runners are started before the node says it listens.
    EXPECT_NE(
        node.log().find(
            "WARN zk_server: runner missing: could not start '/nonexistent/qlm-runner': No such file or "
            "directory"),
        std::string::npos)
        << node.log();
    auto const pid_text = wait_for_file(up);
    ASSERT_FALSE(pid_text.empty()) << node.log();
    int const pid = std::stoi(pid_text);
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(manual));
    // The headless node leaves its runners to the end of the machine; this one goes with the test.
    ::kill(-pid, SIGKILL);
}

} // namespace

} // namespace runners_test
