// The node's OpenAI-compatible endpoint through the real node: the fake llama-server is the runtime
// the node starts on its fixed port, and records every body it is sent.

#include "core/json/json.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/gguf_model.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qlm;
using json::Array;
using json::Object;
using test_support::put;
using test_support::RunningNode;
using test_support::TempDir;

// Posts chat completions to the node's own endpoint and checks both ends: the answer the caller
// gets and the bodies that reach the fake. ServeNode lays out two model files and this variant and
// starts a node before each test. The tests script the fake after that, which is in time because
// it starts only with a completion that needs it. Its records then show whether a model was
// loaded, kept or replaced, and how the variant's settings were merged into the request.
constexpr char VARIANT[]
    = R"({"name":"terse","label":"Terse","base_file":"m.gguf","system":"  Be terse.\n ",)"
      R"("temperature":0.2,"top_p":null,"ctx":2048,"notes":"","remove_builtin":false})";

class ServeNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_support::write_guest_config(root(), 0);
        std::filesystem::create_directories(llama_dir());
        // Puts the fake in the folder where script() writes and lines_of() reads.
        std::filesystem::create_symlink(QLM_FAKE_LLAMA_SERVER, llama_dir() / "llama-server");
        std::filesystem::create_directories(root() / "models");
        for (auto const* name : {"m.gguf", "other.gguf"})
            test_support::write_gguf_model(root() / "models" / name, {});
        put(root() / "models" / "variants" / "terse.json", VARIANT);
        m_node.emplace(root(), std::map<std::string, std::string> {{"QLM_LLAMA_POLL_MS", "5"}});
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
    }

    std::filesystem::path root() const { return m_dir.path() / "data"; }
    std::filesystem::path llama_dir() const { return root() / "runtime" / "llama"; }
    void script(json::Value const& value) const
    {
        put(llama_dir() / "fake-llama.json", json::to_string(value));
    }

    // A file that doesn't exist yet reads as no lines, which is how a test sees that the runner
    // was not started. A line that isn't JSON still counts, as a null value, so starts() doesn't
    // miss it.
    std::vector<json::Value> lines_of(char const* name) const
    {
        std::ifstream in(llama_dir() / name);
        std::vector<json::Value> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(json::parse(line).value_or(json::Value()));
        return lines;
    }
    std::size_t starts() const { return lines_of("fake-llama-starts.jsonl").size(); }
    std::vector<json::Value> sent() const { return lines_of("fake-llama-requests.jsonl"); }

    http::Response complete(std::string body, bool typed = true) const
    {
        http::Headers headers;
        if (typed)
            headers.add("content-type", "application/json");
        return m_node->request("POST", "/api/serve/v1/chat/completions", std::move(headers), std::move(body));
    }

    // Falls back to the raw body when the answer isn't JSON, so a failed comparison shows what
    // came instead. JSON without an error text gives an empty string.
    static std::string error_of(http::Response const& answer)
    {
        auto parsed = json::parse(answer.body);
        return parsed ? std::string((*parsed)["error"].as_string().value_or("")) : answer.body;
    }

    // Declared before the node, so the node is destroyed first and its folder after it.
    TempDir m_dir;
    std::optional<RunningNode> m_node;
};

TEST_F(ServeNode, AVariantIsServedOnItsFileWithItsSettingsAndTheStreamAsLlamaServerSendsIt)
{
    // One scripted answer serves both requests, first as a whole and then as a stream.
    script(Object {{"chat", Array {Object {{"pieces", Array {"Hel", "lo"}}}}}});
    auto const whole = complete(R"({"model":"variant:terse","messages":[{"role":"user","content":"Hi"}]})");
    ASSERT_EQ(whole.status, 200) << whole.body << m_node->log();
    EXPECT_EQ(whole.headers.get("content-type"), "application/json");
    auto const reply = json::parse(whole.body);
    ASSERT_TRUE(reply) << whole.body;
    EXPECT_EQ(
        (*reply)["choices"].as_array()->begin()->find("message")->find("content")->as_string(), "Hello");

    // This caller brings a temperature and a system message of its own, to meet the variant's 0.2
    // and "Be terse.".
    auto const streamed = complete(
        R"({"model":"variant:terse","stream":true,"temperature":1,"messages":[{"role":"system","content":"Mine."}]})");
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_EQ(streamed.headers.get("content-type"), "text/event-stream");
    EXPECT_TRUE(streamed.body.starts_with("data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}"))
        << streamed.body;
    EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n")) << streamed.body;

    // One start for both: the second found the model loaded. The variant's context went with it.
    ASSERT_EQ(starts(), 1u);
    auto const args = json::to_string(lines_of("fake-llama-starts.jsonl")[0]);
    EXPECT_NE(args.find(R"("-c","2048")"), std::string::npos) << args;
    auto const bodies = sent();
    ASSERT_EQ(bodies.size(), 2u);
    // The base file's name replaces the variant's, and the system text arrives without its outer
    // spaces and line break. The temperature is 0.2 held as a 32-bit float and widened to a
    // double, hence the long digits.
    EXPECT_EQ(json::to_string(bodies[0]),
        R"({"messages":[{"content":"Be terse.","role":"system"},{"content":"Hi","role":"user"}],"model":"m.gguf",)"
        R"("temperature":0.20000000298023224})");
    // The caller's temperature 1 wins over the variant's 0.2, while the system texts are joined,
    // the variant's first, with a blank line between them.
    EXPECT_EQ(json::to_string(bodies[1]),
        R"({"messages":[{"content":"Be terse.\n\nMine.","role":"system"}],"model":"m.gguf","stream":true,"temperature":1})");
}

TEST_F(ServeNode, AnotherModelRestartsTheRunnerAndLlamaServersRefusalPassesUnchanged)
{
    script(
        Object {{"chat", Array {Object {}, Object {{"status", 500}, {"message", "Jinja Exception: no"}}}}});
    // Each start is a new llama-server: the first chat answer of each is the good one.
    EXPECT_EQ(complete(R"({"model":"m.gguf"})").status, 200);
    EXPECT_EQ(complete(R"({"model":"other.gguf"})").status, 200);
    EXPECT_EQ(complete(R"({"model":"m.gguf"})").status, 200);
    // The second chat on the third server, so it draws the scripted 500. The caller asked for a
    // stream, yet the error comes as plain JSON with its own status.
    auto const refused = complete(R"({"model":"m.gguf","stream":true})");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.headers.get("content-type"), "application/json");
    EXPECT_EQ(
        refused.body, R"({"error":{"code":500,"message":"Jinja Exception: no","type":"server_error"}})");
    // Four requests but three starts: m.gguf, other.gguf and m.gguf again, with the last request
    // reusing that server.
    EXPECT_EQ(starts(), 3u);
}

TEST_F(ServeNode, RefusalsComeAsErrorAnswersAndLoadNothing)
{
    script(Object {});
    struct Case {
        std::string body;
        bool typed;
        std::string error;
    };
    std::vector<Case> const cases {
        {R"({"model":"variant:nope","messages":[]})", true, "version nope not found"},
        {R"({"model":"gone.gguf"})", true, "The model file gone.gguf is not on this computer any more."},
        {R"({"model":"../m.gguf"})", true, "The model file ../m.gguf is not on this computer any more."},
        {R"({"messages":[{"role":"user","content":"Hi"}]})", true, "model is required"},
        // No JSON content type: the endpoint reads the body all the same.
        {R"({"model":""})", false, "model is required"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto const answer = complete(c.body, c.typed);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(error_of(answer), c.error);
    }
    // Not JSON at all, so there is no model name to judge; only the presence of an error text is
    // checked, not its wording.
    auto const not_json = complete("model=m.gguf", false);
    EXPECT_EQ(not_json.status, 400);
    EXPECT_FALSE(error_of(not_json).empty()) << not_json.body;
    // The records pile up over the whole test, so this one count covers each refusal above.
    EXPECT_EQ(starts(), 0u);
}

TEST_F(ServeNode, OutOfMemoryOnEveryAttemptEndsInTheMemoryMessage)
{
    script(Object {{"runs",
        Array {Object {{"lines", Array {"0.01.000.000 E ggml: failed to allocate buffer"}}, {"exit", 1}}}}});
    auto const answer = complete(R"({"model":"other.gguf","messages":[{"role":"user","content":"Hi"}]})");
    EXPECT_EQ(answer.status, 400);
    // Compared whole, so it also fixes the detail at the end: the fake's line without its time and
    // level.
    EXPECT_EQ(error_of(answer),
        "other.gguf does not fit in this computer's memory, even on the processor alone with a short "
        "context. "
        "Pick a smaller model (Get models marks what fits this computer). Details: ggml: failed to allocate "
        "buffer");
    // The single scripted run is repeated for each attempt, so three starts mean the node tried
    // its full ladder before it gave up.
    EXPECT_EQ(starts(), 3u);
    // No attempt became ready, so the chat request was not passed on to the runner.
    EXPECT_TRUE(sent().empty());
}

TEST_F(ServeNode, TheModelListIsTheLocalProvidersFilesAndVariants)
{
    auto const answer = m_node->request("GET", "/api/serve/v1/models");
    EXPECT_EQ(answer.status, 200);
    // Compared as exact text, so the order counts as well: the two files first, then the variant
    // under its "variant:" id.
    EXPECT_EQ(answer.body,
        R"({"data":[{"id":"m.gguf","object":"model","owned_by":"this computer"},)"
        R"({"id":"other.gguf","object":"model","owned_by":"this computer"},)"
        R"({"id":"variant:terse","object":"model","owned_by":"this computer"}],"object":"list"})");
}

} // namespace
