// Agents on a model of this computer through the real node: the fake llama-server is the runtime,
// started by the node on its fixed port, scripted through the file beside it.

#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/local/local_node.hpp"
#include "tests/support/sqlite_raw.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace qlm;
using json::Array;
using json::Object;
using test_support::LocalNode;
using test_support::parsed;
using test_support::put;

// Checks what a person gets from agents on local models: the streamed reply and its stored copy,
// the model list, and the error texts. Each test prepares model files, talks to the node over HTTP
// and compares the answers; the chat tests also count the fake's starts, which shows whether a
// turn launched, reused or never touched the runner. Scripts may be written after the node is up,
// because the fake starts with a turn and not with the node.
TEST_F(LocalNode, AnAgentOnALocalModelAnswersAndTheReplyIsStored)
{
    test_support::GgufModel head;
    head.chat_template = "{{ tools }}";
    model("m.gguf", head);
    // A configured provider of the same id gives way to the node's own.
    fakes::FakeHttpServer configured;
    // This provider takes the id "local" and offers the same model name, so if the node preferred
    // it, the turn would go there and `configured` would record a request.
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
    // The person's message and the reply. This has to stop the test on failure, since row 1 is
    // read next.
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
    // A file of the model's own name in this folder goes with "vision" being true for the model
    // below; the variant on the same file is still listed with false.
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
    // The template above mentions messages but not tools.
    EXPECT_EQ(file["tools"], json::Value(false));
    EXPECT_EQ(file["vision"], json::Value(true));
    auto const variant = parsed(local[1]);
    EXPECT_EQ(variant["model"], json::Value("variant:brief"));
    EXPECT_EQ(variant["label"], json::Value("Brief"));
    // A variant has no size of its own and shows that of its base file.
    EXPECT_EQ(variant["size_bytes"], json::Value(4'000'000));
    EXPECT_EQ(variant["vision"], json::Value(false));
}

TEST_F(LocalNode, OutOfMemoryOnEveryAttemptReachesThePersonAsTheMemoryMessage)
{
    model("big.gguf");
    start();
    Object const out_of_memory {{"lines", Array {"0.01.000.000 E ggml: failed to allocate buffer"}}, {"exit", 1}};
    // One entry covers all three attempts, because the last entry is used again when the list runs
    // out.
    script(Object {{"runs", Array {out_of_memory}}});
    auto const id = chat_on("ada", "local/big.gguf");
    auto const error = texts_of(send(id, "Hi"), "error");
    EXPECT_NE(error.find("big.gguf does not fit in this computer's memory"), std::string::npos) << error;
    EXPECT_EQ(starts(), 3u);
    auto const log = m_node->log();
    // Context 8192 comes first, then 4096, then 4096 with no layers on the graphics card. Each
    // must leave its own warning, with the fake's line stripped of its time and level.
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
