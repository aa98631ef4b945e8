#pragma once

// A real headless node whose runtime is the fake llama-server, started by the node on its fixed
// port and scripted through the file beside it.

#include "core/json/json.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/gguf_model.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qlm::test_support {

inline json::Value parsed(std::string const& text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

inline http::Headers json_headers()
{
    http::Headers headers;
    headers.add("content-type", "application/json");
    return headers;
}

class LocalNode : public ::testing::Test {
protected:
    // A node whose runtime is the fake llama-server and whose config.toml ends with `extra`.
    void start(std::string const& extra = {}, std::map<std::string, std::string> env = {})
    {
        put(root() / "accounts" / "guest" / "config.toml",
            "[node]\nid = \"node-test\"\nname = \"Test node\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
            "require_auth = false\n[media]\ndefaults_fixed = true\n"
                + extra);
        std::filesystem::create_directories(llama_dir());
        if (m_with_runtime)
            std::filesystem::create_symlink(QLM_FAKE_LLAMA_SERVER, llama_dir() / "llama-server");
        env.try_emplace("QLM_LLAMA_POLL_MS", "5");
        m_node.emplace(root(), std::move(env));
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
    }

    std::filesystem::path root() const { return m_dir.path() / "data"; }
    std::filesystem::path models() const { return root() / "models"; }
    std::filesystem::path llama_dir() const { return root() / "runtime" / "llama"; }

    void model(std::string const& name, test_support::GgufModel const& head = {})
    {
        std::filesystem::create_directories(models());
        test_support::write_gguf_model(models() / name, head);
    }
    void script(json::Value const& value) const { put(llama_dir() / "fake-llama.json", json::to_string(value)); }

    // The fake's starts, one record each: its arguments and process id.
    std::vector<json::Value> start_records() const
    {
        std::ifstream in(llama_dir() / "fake-llama-starts.jsonl");
        std::vector<json::Value> records;
        for (std::string line; std::getline(in, line);)
            records.push_back(parsed(line));
        return records;
    }
    std::size_t starts() const { return start_records().size(); }

    http::Response call(std::string method, std::string_view path, std::string body = {})
    {
        return m_node->request(std::move(method), path, body.empty() ? http::Headers {} : json_headers(), body);
    }

    // A chat with a new agent on this model; answers the chat's id.
    std::string chat_on(std::string const& slug, std::string const& model)
    {
        auto made = call("POST", "/api/agents",
            json::to_string(json::Object {{"slug", slug}, {"spec", json::Object {{"name", slug}, {"default_model", model}}}}));
        EXPECT_EQ(made.status, 200) << made.body;
        auto chat = parsed(call("POST", "/api/sessions", json::to_string(json::Object {{"agent", slug}})).body);
        return std::string(chat["id"].as_string().value_or(""));
    }

    // The frames of one turn's stream, to its end; a refusal as one error frame.
    std::vector<json::Value> send(std::string const& id, std::string const& text)
    {
        http::Request request {.method = "POST",
            .url = m_node->url("/api/sessions/" + id + "/send"),
            .headers = json_headers(),
            .body = json::to_string(json::Object {{"text", text}})};
        request.options = {.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::seconds(90)};
        auto answer = http::send(request);
        EXPECT_TRUE(answer) << answer.error().full_text();
        std::vector<json::Value> frames;
        if (!answer)
            return frames;
        // A turn that fails before its first piece is answered as a refused request.
        if (answer->status != 200) {
            auto const refused = parsed(answer->body);
            frames.push_back(json::Object {{"message", refused["error"]}, {"status", answer->status}, {"type", "error"}});
            return frames;
        }
        std::size_t at = 0;
        while (true) {
            auto end = answer->body.find("\n\n", at);
            if (end == std::string::npos)
                break;
            auto frame = answer->body.substr(at, end - at);
            at = end + 2;
            if (frame.starts_with("data: "))
                frames.push_back(parsed(frame.substr(6)));
        }
        return frames;
    }

    static std::string texts_of(std::vector<json::Value> const& frames, std::string_view type)
    {
        std::string out;
        for (auto const& frame : frames) {
            if (frame["type"] == json::Value(type)) {
                auto const* member = frame.find(type == "text" ? "text" : "message");
                out += member ? std::string(member->as_string().value_or("")) : "";
            }
        }
        return out;
    }

    TempDir m_dir;
    std::optional<RunningNode> m_node;
    // False: the node starts without the runtime and has to install it.
    bool m_with_runtime = true;
};

} // namespace qlm::test_support
