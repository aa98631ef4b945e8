// The headless node's end on SIGTERM and SIGINT: what it started (a runner that shrugs off SIGTERM,
// with a child of its own, and llama-server with a model loaded) ends with it, by process group,
// and the fixed port of llama-server is free for the next start.

#include "tests/integration/local/local_node.hpp"
#include "tests/support/process_state.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qlm;
using json::Array;
using json::Object;
using test_support::LocalNode;

constexpr std::uint16_t LLAMA_PORT = 7791;

// The process groups of the node's children: each program it started leads its own.
std::set<int> child_groups(int node)
{
    std::set<int> groups;
    for (auto const& info : test_support::running_processes())
        if (info.parent == node)
            groups.insert(info.group);
    return groups;
}

std::vector<int> left_in(std::set<int> const& groups)
{
    std::vector<int> left;
    for (auto const& info : test_support::running_processes())
        if (groups.contains(info.group))
            left.push_back(info.pid);
    return left;
}

// Whether a new listener could take the port on loopback now.
bool port_free(std::uint16_t port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    int const on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const bound = ::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

class NodeEnd : public LocalNode {
protected:
    std::filesystem::path marks() const { return m_dir.path() / "marks"; }

    // A node with a runner that notes SIGTERM and goes on (so only the kill after the grace ends
    // it) with a child of its own, and llama-server serving a model after one chat; answers the
    // process groups of what the node started.
    std::set<int> start_busy_node()
    {
        std::filesystem::create_directories(marks());
        model("m.gguf");
        auto const script = "trap 'echo term > " + (marks() / "runner-term").string() + "' TERM; sleep 1000 & echo $! > "
            + (marks() / "child").string() + "; while :; do sleep 1; done";
        start("[[runners]]\nid = \"stubborn\"\ncommand = \"/bin/sh\"\nargs = [\"-c\", " + json::to_string(script)
            + "]\nautostart = true\n");
        script_chat();
        EXPECT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(marks() / "child"); }));
        auto const id = chat_on("maya", "local/m.gguf");
        EXPECT_EQ(texts_of(send(id, "Hi"), "text"), "Hello") << m_node->log();
        EXPECT_FALSE(port_free(LLAMA_PORT)) << "llama-server listens";
        auto const groups = child_groups(m_node->pid());
        EXPECT_GE(groups.size(), 2u) << "the runner and llama-server";
        return groups;
    }

    void script_chat() const { script(Object {{"chat", Array {Object {{"pieces", Array {"Hel", "lo"}}}}}}); }
};

class NodeEndOnSignal : public NodeEnd, public testing::WithParamInterface<int> { };

TEST_P(NodeEndOnSignal, StopsEverythingItStartedAndExitsZero)
{
    auto const groups = start_busy_node();
    ASSERT_FALSE(left_in(groups).empty());

    m_node->signal(GetParam());
    auto const ended = m_node->wait_exit();
    ASSERT_TRUE(ended) << "the node still runs";
    EXPECT_EQ(ended->code, 0) << m_node->log();
    EXPECT_EQ(ended->signal, std::nullopt);

    EXPECT_TRUE(std::filesystem::exists(marks() / "runner-term")) << "SIGTERM came first";
    EXPECT_TRUE(test_support::wait_until([&] { return left_in(groups).empty(); }))
        << left_in(groups).size() << " processes of the node's groups are left";
    EXPECT_TRUE(port_free(LLAMA_PORT));
}

INSTANTIATE_TEST_SUITE_P(Signals, NodeEndOnSignal, testing::Values(SIGTERM, SIGINT),
    [](testing::TestParamInfo<int> const& signal) { return std::string(::sigabbrev_np(signal.param)); });

TEST_F(NodeEnd, ASecondSignalEndsItAtOnceAndStillLeavesNothing)
{
    auto const groups = start_busy_node();
    m_node->signal(SIGTERM);
    // The runner has had SIGTERM and shrugged it off: the node waits out the grace.
    ASSERT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(marks() / "runner-term"); }))
        << m_node->log();
    m_node->signal(SIGINT);
    auto const ended = m_node->wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 128 + SIGINT) << "ended by the second signal, before the grace was out";
    EXPECT_TRUE(test_support::wait_until([&] { return left_in(groups).empty(); }));
    EXPECT_TRUE(port_free(LLAMA_PORT));
}

} // namespace
