// Agents on a model of this computer through the real node: the fake llama-server is the runtime,
// started by the node on its fixed port, scripted through the file beside it.

#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/gguf_model.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/sqlite_raw.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace qlm;
using json::Array;
using json::Object;
using test_support::put;
using test_support::RunningNode;
using test_support::TempDir;

json::Value parsed(std::string const& text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

http::Headers json_headers()
{
    http::Headers headers;
    headers.add("content-type", "application/json");
    return headers;
}

class LocalNode : public ::testing::Test {
protected:
    // A node whose runtime is the fake llama-server and whose config.toml ends with `extra`.
    void start(std::string const& extra = {})
    {
        put(root() / "accounts" / "guest" / "config.toml",
            "[node]\nid = \"node-test\"\nname = \"Test node\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
            "require_auth = false\n[media]\ndefaults_fixed = true\n"
                + extra);
        std::filesystem::create_directories(llama_dir());
        std::filesystem::create_symlink(QLM_FAKE_LLAMA_SERVER, llama_dir() / "llama-server");
        m_node.emplace(root(), std::map<std::string, std::string> {{"QLM_LLAMA_POLL_MS", "5"}});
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

    std::size_t starts() const
    {
        std::ifstream in(llama_dir() / "fake-llama-starts.jsonl");
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    }

    http::Response call(std::string method, std::string_view path, std::string body = {})
    {
        return m_node->request(std::move(method), path, body.empty() ? http::Headers {} : json_headers(), body);
    }

    // A chat with a new agent on this model; answers the chat's id.
    std::string chat_on(std::string const& slug, std::string const& model)
    {
        auto made = call("POST", "/api/agents",
            json::to_string(Object {{"slug", slug}, {"spec", Object {{"name", slug}, {"default_model", model}}}}));
        EXPECT_EQ(made.status, 200) << made.body;
        auto chat = parsed(call("POST", "/api/sessions", json::to_string(Object {{"agent", slug}})).body);
        return std::string(chat["id"].as_string().value_or(""));
    }

    // The frames of one turn's stream, to its end; a refusal as one error frame.
    std::vector<json::Value> send(std::string const& id, std::string const& text)
    {
        http::Request request {.method = "POST",
            .url = m_node->url("/api/sessions/" + id + "/send"),
            .headers = json_headers(),
            .body = json::to_string(Object {{"text", text}})};
        request.options = {.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::seconds(90)};
        auto answer = http::send(request);
        EXPECT_TRUE(answer) << answer.error().full_text();
        std::vector<json::Value> frames;
        if (!answer)
            return frames;
        // A turn that fails before its first piece is answered as a refused request.
        if (answer->status != 200) {
            auto const refused = parsed(answer->body);
            frames.push_back(Object {{"message", refused["error"]}, {"status", answer->status}, {"type", "error"}});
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
};

TEST_F(LocalNode, AnAgentOnALocalModelAnswersAndTheReplyIsStored)
{
    test_support::GgufModel head;
    head.chat_template = "{{ tools }}";
    model("m.gguf", head);
    // A configured provider of the same id gives way to the node's own.
    fakes::FakeHttpServer configured;
    start("[providers.local]\nkind = \"openai_compat\"\nbase_url = \"" + configured.url("/v1")
        + "\"\nlocality = \"local\"\nmodels = [\"m.gguf\"]\n");
    script(Object {{"chat", Array {Object {{"pieces", Array {"Hel", "lo from here"}}}}}});
    auto const id = chat_on("maya", "local/m.gguf");
    auto const frames = send(id, "Hi");
    EXPECT_EQ(texts_of(frames, "text"), "Hello from here") << m_node->log();
    EXPECT_EQ(frames.back()["type"], json::Value("done"));
    EXPECT_EQ(starts(), 1u);
    EXPECT_TRUE(configured.requests().empty());

    test_support::RawDb db(root() / "accounts" / "guest" / "koltrane.db");
    auto rows = db.rows("SELECT role, content FROM messages WHERE session_id = '" + id + "' ORDER BY created_at");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][0], "assistant");
    EXPECT_EQ(rows[1][1], "Hello from here");

    // A second turn reuses the running server.
    EXPECT_EQ(texts_of(send(id, "Again"), "text"), "Hello from here");
    EXPECT_EQ(starts(), 1u);
}

TEST_F(LocalNode, TheModelListHoldsTheInstalledFilesAndVariants)
{
    test_support::GgufModel head;
    head.name = "Quiet Model";
    head.chat_template = "{{ messages }}";
    head.size_bytes = 4'000'000;
    model("model-q4.gguf", head);
    put(models() / "image-parts" / "model-q4.gguf", "mmproj");
    put(models() / "variants" / "brief.json",
        R"({"name":"brief","label":"Brief","base_file":"model-q4.gguf","system":"Be brief.","temperature":null,)"
        R"("top_p":null,"ctx":null,"notes":"","remove_builtin":false})");
    start();
    auto const listed = parsed(call("GET", "/api/models?own").body);
    std::vector<std::string> local;
    for (auto const& entry : *listed.as_array()) {
        if (entry["provider"] == json::Value("local"))
            local.push_back(json::to_string(entry));
    }
    ASSERT_EQ(local.size(), 2u) << json::to_string(listed);
    auto const file = parsed(local[0]);
    EXPECT_EQ(file["model"], json::Value("model-q4.gguf"));
    EXPECT_EQ(file["key"], json::Value("local/model-q4.gguf"));
    EXPECT_EQ(file["size_bytes"], json::Value(4'000'000));
    EXPECT_EQ(file["tools"], json::Value(false));
    EXPECT_EQ(file["vision"], json::Value(true));
    auto const variant = parsed(local[1]);
    EXPECT_EQ(variant["model"], json::Value("variant:brief"));
    EXPECT_EQ(variant["label"], json::Value("Brief"));
    EXPECT_EQ(variant["size_bytes"], json::Value(4'000'000));
    EXPECT_EQ(variant["vision"], json::Value(false));
}

TEST_F(LocalNode, OutOfMemoryOnEveryAttemptReachesThePersonAsTheMemoryMessage)
{
    model("big.gguf");
    start();
    Object const out_of_memory {{"lines", Array {"0.01.000.000 E ggml: failed to allocate buffer"}}, {"exit", 1}};
    script(Object {{"runs", Array {out_of_memory}}});
    auto const id = chat_on("ada", "local/big.gguf");
    auto const error = texts_of(send(id, "Hi"), "error");
    EXPECT_NE(error.find("big.gguf does not fit in this computer's memory"), std::string::npos) << error;
    EXPECT_EQ(starts(), 3u);
    auto const log = m_node->log();
    for (auto const* attempt : {"(context 8192, layers None)", "(context 4096, layers None)", "(context 4096, layers Some(0))"})
        EXPECT_NE(log.find(std::string("WARN zk_core::local: loading big.gguf ") + attempt
                      + " failed: ggml: failed to allocate buffer"),
            std::string::npos)
            << attempt << "\n" << log;
}

TEST_F(LocalNode, AMissingModelFileIsToldBeforeTheRunnerIsTouched)
{
    start();
    script(Object {});
    auto const id = chat_on("kim", "local/gone.gguf");
    auto const error = texts_of(send(id, "Hi"), "error");
    EXPECT_NE(error.find("The model file gone.gguf is not on this computer any more."), std::string::npos) << error;
    EXPECT_EQ(starts(), 0u);
}

} // namespace
