#pragma once

// A node in a network namespace of its own, reached from a second namespace joined to it by a veth
// pair: the other computer of the namespace tests.

#include "core/json/json.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qlm::test_support {

class NamespaceNodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto pair = NetnsPair::make(peer_address_count());
        ASSERT_TRUE(pair) << "network namespaces cannot be made here: " << pair.error();
        m_pair = std::move(*pair);
        ASSERT_TRUE(m_pair->enter_node());
        write_guest_config(root(), 0, "0.0.0.0");
        prepare();
        m_node.emplace(root(), node_environment());
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
    }

    void TearDown() override
    {
        m_node.reset();
        if (m_pair)
            m_pair->leave();
        m_pair.reset();
    }

    // The other computer's addresses.
    virtual int peer_address_count() const { return 1; }
    // Inside the node's namespace, before the node starts: what it should find in its data folder.
    virtual void prepare() { }
    virtual std::map<std::string, std::string> node_environment() const { return {}; }

    std::filesystem::path root() const { return m_dir.path() / "data"; }

    // A new access key made on the node itself.
    std::string make_key(std::string const& label) const
    {
        auto const answer = m_node->request("POST", "/api/auth/keys", {{"content-type", "application/json"}},
            json::to_string(json::Object {{"label", label}}));
        auto const value = json::parse(answer.body);
        EXPECT_TRUE(value) << answer.body;
        return value ? std::string((*value)["key"].as_string().value_or("")) : std::string();
    }

    TempDir m_dir;
    std::unique_ptr<NetnsPair> m_pair;
    std::optional<RunningNode> m_node;
};

} // namespace qlm::test_support
