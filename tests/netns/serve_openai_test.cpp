// The official "openai" client on the node's OpenAI-compatible endpoint (serve_openai.mjs), from
// the node's own loopback and from another computer with an access key. The node runs in a network
// namespace of its own, so the fake llama-server it starts has the fixed port to itself.

#include "core/json/json.hpp"
#include "core/process/process.hpp"
#include "tests/netns/namespace_node.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using qlm::test_support::NamespaceNodeTest;
using qlm::test_support::NetnsPair;
using qlm::test_support::put;

constexpr char CLIENT[] = QLM_SOURCE_DIR "/tests/netns/serve_openai.mjs";

class ServeOpenAiClient : public NamespaceNodeTest {
protected:
    void prepare() override
    {
        std::filesystem::create_directories(llama_dir());
        std::filesystem::create_symlink(QLM_FAKE_LLAMA_SERVER, llama_dir() / "llama-server");
        for (auto const* name : {"m.gguf", "big.gguf"})
            put(root() / "models" / name, "GGUF");
        put(root() / "models" / "variants" / "terse.json",
            R"({"name":"terse","label":"Terse","base_file":"m.gguf","system":"\n Be terse. ","temperature":0.2,)"
            R"("top_p":null,"ctx":null,"notes":"","remove_builtin":false})");
    }

    std::map<std::string, std::string> node_environment() const override { return {{"QLM_LLAMA_POLL_MS", "5"}}; }

    std::filesystem::path llama_dir() const { return root() / "runtime" / "llama"; }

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
};

TEST_F(ServeOpenAiClient, ListsAndCompletesFromLoopbackAndFromAnotherComputerWithAKey)
{
    auto const key = make_key("script");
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
