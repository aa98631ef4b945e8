// The official "openai" client on the node's OpenAI-compatible endpoint (serve_openai.mjs), from
// the node's own loopback and from another computer with an access key. The node runs in a network
// namespace of its own, so the fake llama-server it starts has the fixed port to itself.

#include "core/json/json.hpp"
#include "core/process/process.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using qlm::test_support::NetnsPair;
using qlm::test_support::put;
using qlm::test_support::RunningNode;

constexpr char CLIENT[] = QLM_SOURCE_DIR "/tests/netns/serve_openai.mjs";

class ServeOpenAiClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto pair = NetnsPair::make(1);
        ASSERT_TRUE(pair) << "network namespaces cannot be made here: " << pair.error();
        m_pair = std::move(*pair);
        ASSERT_TRUE(m_pair->enter_node());
        qlm::test_support::write_guest_config(root(), 0, "0.0.0.0");
        std::filesystem::create_directories(llama_dir());
        std::filesystem::create_symlink(QLM_FAKE_LLAMA_SERVER, llama_dir() / "llama-server");
        for (auto const* name : {"m.gguf", "big.gguf"})
            put(root() / "models" / name, "GGUF");
        put(root() / "models" / "variants" / "terse.json",
            R"({"name":"terse","label":"Terse","base_file":"m.gguf","system":"\n Be terse. ","temperature":0.2,)"
            R"("top_p":null,"ctx":null,"notes":"","remove_builtin":false})");
        m_node.emplace(root(), std::map<std::string, std::string> {{"QLM_LLAMA_POLL_MS", "5"}});
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
    }

    void TearDown() override
    {
        m_node.reset();
        if (m_pair)
            m_pair->leave();
        m_pair.reset();
    }

    std::filesystem::path root() const { return m_dir.path() / "data"; }
    std::filesystem::path llama_dir() const { return root() / "runtime" / "llama"; }

    std::string make_key() const
    {
        auto const answer = m_node->request(
            "POST", "/api/auth/keys", {{"content-type", "application/json"}}, R"({"label":"script"})");
        auto const value = qlm::json::parse(answer.body);
        EXPECT_TRUE(value) << answer.body;
        return value ? std::string((*value)["key"].as_string().value_or("")) : std::string();
    }

    // The client's suite with `program` and `args` in front of node (a way into another namespace);
    // its report when it failed.
    void run_client(
        std::vector<std::string> args, std::string const& address, std::string const& key, bool remote) const
    {
        qlm::ProcessOptions options;
        options.program = args.front();
        args.erase(args.begin());
        for (auto const* arg : {"node", "--test", "--test-reporter=spec", CLIENT})
            args.emplace_back(arg);
        options.args = std::move(args);
        options.env = {
            {"QLM_SERVE_URL", "http://" + address + ":" + std::to_string(m_node->port()) + "/api/serve/v1"},
            {"QLM_SERVE_KEY", key}, {"QLM_LLAMA_DIR", llama_dir().string()}};
        if (remote)
            options.env["QLM_SERVE_REMOTE"] = "1";
        auto ran = qlm::Process::run(std::move(options), {.time_limit = std::chrono::seconds(120)});
        ASSERT_TRUE(ran) << ran.error().full_text();
        EXPECT_TRUE(ran->status.success()) << ran->stdout_bytes << ran->stderr_bytes << m_node->log();
    }

    qlm::test_support::TempDir m_dir;
    std::unique_ptr<NetnsPair> m_pair;
    std::optional<RunningNode> m_node;
};

TEST_F(ServeOpenAiClient, ListsAndCompletesFromLoopbackAndFromAnotherComputerWithAKey)
{
    auto const key = make_key();
    ASSERT_FALSE(key.empty());
    {
        SCOPED_TRACE("from the node's own loopback");
        run_client({"env"}, "127.0.0.1", "no key needed here", false);
    }
    {
        SCOPED_TRACE("from another computer");
        run_client({"ip", "netns", "exec", m_pair->peer_name()}, NetnsPair::NODE_ADDRESS, key, true);
    }
}

} // namespace
