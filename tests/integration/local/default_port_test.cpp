// The node's default listening address, in this program's own network namespace where nothing
// else can hold the port.

#include "tests/integration/running_node.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using qlm::test_support::RunningNode;
using qlm::test_support::TempDir;
using qlm::test_support::write_guest_config;

TEST(NodeStart, DefaultAddressIsPort7788OnEveryInterface)
{
    TempDir dir;
    auto root = dir.path() / "data";
    write_guest_config(root, std::nullopt);
    RunningNode node(root);
    ASSERT_TRUE(node.wait_listening()) << node.log();
    EXPECT_EQ(node.port(), 7788) << node.log();
    EXPECT_EQ(node.address(), "0.0.0.0");
    EXPECT_EQ(node.log().find("busy"), std::string::npos) << node.log();
    EXPECT_EQ(node.request("GET", "/api/changes").status, 200);
}

} // namespace
