// Office documents through the file tools of the running node: a fake model service on 127.0.0.1
// calls the tools one after another on Word, OpenDocument and PDF files in a shared folder, and a
// Word file attached to a message reaches the model as its text.

#include "core/documents/documents.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/scratch.hpp"
#include "tests/unit/attachments/pictures.hpp"
#include "tests/unit/documents/packages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace documents_test {

namespace {

using namespace qlm;
using test_support::put;
using test_support::RunningNode;
using test_support::TempDir;
namespace stdfs = std::filesystem;

// One event of a streamed chat completion. A delta with the content "Hi" becomes `data:
// {"choices":[{"delta":{"content":"Hi"}}]}` and a blank line. The finish reason is left out unless
// one is given.
std::string chunk(json::Object delta, std::optional<std::string> finish = std::nullopt)
{
    json::Object choice {{"delta", std::move(delta)}};
    if (finish)
        choice.insert_or_assign("finish_reason", *finish);
    return "data: " + json::to_string(json::Object {{"choices", json::Array {std::move(choice)}}}) + "\n\n";
}

// A whole streamed reply that calls one tool: the call, an empty delta with the finish reason
// "tool_calls", then the end mark. The arguments travel as a string of JSON text inside the JSON,
// as this protocol wants, hence the inner to_string.
std::string tool_reply(std::string const& id, std::string const& name, json::Value const& input)
{
    json::Object call {{"function", json::Object {{"arguments", json::to_string(input)}, {"name", name}}},
        {"id", id}, {"index", 0}, {"type", "function"}};
    return chunk(json::Object {{"tool_calls", json::Array {std::move(call)}}})
        + chunk(json::Object {}, "tool_calls") + "data: [DONE]\n\n";
}

std::string text_reply(std::string const& text)
{
    return chunk(json::Object {{"content", text}}) + "data: [DONE]\n\n";
}

// The content of the last message the node sent to the model in this request.
std::string last_content(fakes::RecordedRequest const& request)
{
    auto body = json::parse(request.body);
    EXPECT_TRUE(body) << request.body;
    if (!body)
        return {};
    auto const* messages = (*body)["messages"].as_array();
    // A body without messages gives an empty string, which then fails the caller's comparison
    // instead of reading past the end.
    if (!messages || messages->empty())
        return {};
    // The content is either a plain string or a list of parts. The texts of the parts are joined
    // with nothing between them, and parts without text, such as pictures, add nothing.
    auto const& content = (*messages)[messages->size() - 1]["content"];
    if (auto text = content.as_string())
        return std::string(*text);
    std::string joined;
    if (auto const* parts = content.as_array())
        for (auto const& part : *parts)
            if (auto text = part["text"].as_string())
                joined += std::string(*text);
    return joined;
}

// Runs a node whose only model is the fake provider and whose agent has only the file tools. What
// the node sends back to the provider is what the tests check.
class DocumentsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_shared = m_dir.path() / "shared";
        stdfs::create_directories(m_shared);
        // The shared folder is the tools' only root, so the steps can name files by relative paths
        // such as "plan.docx" while the answers show the full path. The file must be written
        // before the node starts on this folder.
        put(m_dir.path() / "data" / "accounts" / "guest" / "config.toml",
            "[node]\nid = \"node-test\"\nname = \"Test node\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
            "require_auth = false\n[media]\ndefaults_fixed = true\n[tools]\nroots = [\""
                + m_shared.string() + "\"]\n[providers.fake]\nkind = \"openai_compat\"\nbase_url = \""
                + m_provider.url("/v1") + "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n");
        m_node.emplace(m_dir.path() / "data");
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
        auto made = call("POST", "/api/agents",
            R"({"slug":"maya","spec":{"name":"Maya","default_model":"fake/m","tools":["builtin:files"]}})");
        ASSERT_EQ(made.status, 200) << made.body;
        auto chat = json::parse(call("POST", "/api/sessions", R"({"agent":"maya"})").body);
        ASSERT_TRUE(chat);
        m_chat = std::string(*(*chat)["id"].as_string());
    }

    http::Response call(std::string method, std::string_view path, std::string body = {})
    {
        http::Headers headers;
        if (!body.empty())
            headers.add("content-type", "application/json");
        return m_node->request(std::move(method), path, headers, body);
    }

    // Sends a message and reads its answer to the end.
    void send(json::Object body)
    {
        // Opens the answer as a stream instead of using call, so that a long turn is limited by
        // 120 seconds of silence and not by its total length.
        http::Request request {.method = "POST",
            .url = m_node->url("/api/sessions/" + m_chat + "/send"),
            .headers = {},
            .body = json::to_string(body)};
        request.headers.add("content-type", "application/json");
        request.options
            = {.connect_timeout = std::chrono::seconds(10), .idle_timeout = std::chrono::seconds(120)};
        auto stream = http::open(request);
        ASSERT_TRUE(stream) << stream.error().full_text();
        ASSERT_EQ(stream->status(), 200);
        std::string all;
        // A failed piece ends the test's reading with an error, while an empty one is the normal
        // end of the stream. An ASSERT returns from this function only; the caller goes on to its
        // own checks.
        while (true) {
            auto piece = stream->next_chunk();
            ASSERT_TRUE(piece) << piece.error().full_text();
            if (!*piece)
                break;
            all += **piece;
        }
        // The end of the connection alone does not prove a finished turn, so the closing event is
        // looked for as well.
        EXPECT_NE(all.find("\"type\":\"done\""), std::string::npos) << all;
    }

    // The node is declared after the provider and the folder, so it is destroyed before them and
    // never outlives what it talks to.
    fakes::FakeHttpServer m_provider;
    TempDir m_dir;
    stdfs::path m_shared;
    std::optional<RunningNode> m_node;
    std::string m_chat;
};

// One message sets off a chain of eleven tool calls, one per model reply. Each result is checked
// in the request that follows it, and the files themselves are read at the end.
TEST_F(DocumentsTest, FileToolsReadEditAndWriteDocuments)
{
    // The sentence is split over two runs, the second one bold. "the summer", which a later step
    // replaces, therefore starts in one run and ends in the other.
    documents::test::write_docx(m_shared / "plan.docx",
        "<w:p><w:r><w:t>Budget for the "
        "</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>summer</w:t></w:r></w:p><w:sectPr/>");
    documents::test::write_odt(m_shared / "notes.odt", "<text:p>Odt line</text:p>");
    put(m_shared / "doc.pdf", attachments::test::pdf("Quarterly figures"));
    // Results name files by their full path, which differs from run to run.
    auto at = [&](char const* name) { return (m_shared / name).string(); };

    // A tool call the model makes, and the exact text the node must send back for it.
    struct Step {
        char const* tool;
        json::Object input;
        std::string result;
    };
    // The order matters, since later steps work on what earlier ones left. The search for SUMMER,
    // which also shows that case is ignored, has to come before the edit that removes the word.
    // "One\nTwo" counts as two paragraphs, one per line. The refused PDF comes last and is an
    // ordinary result, so the turn goes on to its closing text.
    std::vector<Step> const steps = {
        {"read_file", {{"path", "plan.docx"}},
            "[The text of " + at("plan.docx") + ". Change it with edit_document.]\n\nBudget for the summer"},
        {"read_file", {{"path", "notes.odt"}},
            "[The text of " + at("notes.odt") + ". Change it with edit_document.]\n\nOdt line"},
        {"read_file", {{"path", "doc.pdf"}},
            "[The text of " + at("doc.pdf") + ". Change it with edit_document.]\n\nQuarterly figures"},
        {"search", {{"path", ""}, {"pattern", "SUMMER"}},
            at("plan.docx") + " (paragraph 1): Budget for the summer"},
        {"edit_document", {{"path", "plan.docx"}, {"find", "the summer"}, {"replace", "autumn"}},
            "replaced 1 place in " + at("plan.docx")},
        {"append_file", {{"path", "plan.docx"}, {"content", "One\nTwo"}},
            "added 2 paragraphs to the end of " + at("plan.docx")},
        {"edit_document", {{"path", "notes.odt"}, {"append", "More"}},
            "added 1 paragraph to the end of " + at("notes.odt")},
        {"append_file", {{"path", "notes.odt"}, {"content", "Last"}},
            "added 1 paragraph to the end of " + at("notes.odt")},
        {"write_file", {{"path", "new.docx"}, {"content", "# Title\nBody"}}, "wrote " + at("new.docx")},
        {"write_file", {{"path", "new.odt"}, {"content", "Plain"}}, "wrote " + at("new.odt")},
        {"write_file", {{"path", "out.pdf"}, {"content", "x"}},
            "PDFs cannot be written here. Write a .docx or .odt; it can be printed or saved as PDF from the "
            "word "
            "processor."},
    };
    // The replies are queued on one route and handed out in order, one per request from the node.
    // The call ids c0, c1 and so on keep the calls apart.
    auto route = m_provider.on("POST", "/v1/chat/completions");
    for (std::size_t i = 0; i < steps.size(); ++i)
        route.stream(200,
            {tool_reply(
                "c" + std::to_string(i), std::string("builtin__files__") + steps[i].tool, steps[i].input)});
    // A reply without a tool call ends the turn; without it the node's request after the last step
    // would have no answer.
    route.stream(200, {text_reply("Done.")});

    send(json::Object {{"text", "Work on the documents"}});
    auto requests = m_provider.requests();
    // Eleven steps make twelve requests: the user's message, then one after each tool result.
    // ASSERT guards the indexes used in the loop.
    ASSERT_EQ(requests.size(), steps.size() + 1);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].tool + std::string(" ") + json::to_string(steps[i].input));
        // Request 0 ends with the user's text, so the result of step i is the last message of
        // request i + 1.
        EXPECT_EQ(last_content(requests[i + 1]), steps[i].result);
    }
    // Reads the files back from disk, since a tool could report a change it never saved. In
    // plan.docx "the summer" became "autumn" and two paragraphs followed. In new.docx the "# " of
    // the heading is markup and is not part of the text.
    EXPECT_EQ(documents::extract_text(m_shared / "plan.docx").value().value(), "Budget for autumn\nOne\nTwo");
    EXPECT_EQ(documents::extract_text(m_shared / "notes.odt").value().value(), "Odt line\nMore\nLast");
    EXPECT_EQ(documents::extract_text(m_shared / "new.docx").value().value(), "Title\nBody");
    EXPECT_EQ(documents::extract_text(m_shared / "new.odt").value().value(), "Plain");
    // The refusal must not leave an empty or half-written file behind.
    EXPECT_FALSE(stdfs::exists(m_shared / "out.pdf"));
}

TEST_F(DocumentsTest, AnAttachedWordFileReachesTheModelAsItsText)
{
    // The file is put straight into the chat's own folder, where an attachment is looked up by its
    // bare name, so no upload is needed.
    auto files = m_dir.path() / "data" / "accounts" / "guest" / "sessions" / m_chat / "files";
    stdfs::create_directories(files);
    // The "&amp;" of the XML must reach the model as a plain "&", which the expected text below
    // checks.
    documents::test::write_docx(
        files / "report.docx", "<w:p><w:r><w:t>Attached &amp; read</w:t></w:r></w:p>");
    m_provider.on("POST", "/v1/chat/completions").stream(200, {text_reply("Seen.")});

    send(json::Object {{"text", "Look"}, {"attachments", json::Array {"report.docx"}}});
    auto requests = m_provider.requests();
    // No tool is called, so the text has to be in the very first request.
    ASSERT_EQ(requests.size(), 1u);
    // The document follows the user's words under a line with its name, fenced so that the model
    // can tell the two apart.
    EXPECT_EQ(last_content(requests[0]), "Look[Attached document: report.docx]\n```\nAttached & read\n```");
}

} // namespace

} // namespace documents_test
