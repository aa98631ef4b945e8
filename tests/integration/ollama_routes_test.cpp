// The Ollama model routes through the running node: pull, show and delete against a fake Ollama,
// derive and import through a stub Ollama program that ZK_OLLAMA_BIN names.

#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_ollama.hpp"
#include "tests/integration/route_suite.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ollama_routes_test {

namespace {

using namespace qlm;
using test_support::Exchange;
using test_support::get;
using test_support::put;
// A short name for the table rows, which call it to build the JSON body of an error.
constexpr auto error = &test_support::error_body;

// Wraps one record as a server-sent event; the empty line is what ends the event. For example,
// {"a":1} becomes "data: {"a":1}" and a blank line.
std::string frame(std::string const& line)
{
    return "data: " + line + "\n\n";
}

// Puts a real node between the test and two kinds of Ollama: fake servers for the routes that go
// over HTTP, and a shell script for those that run the program. The script leaves its traces in
// stub_dir(), where the tests read them.
class OllamaRoutes : public test_support::RouteSuite {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(stub_dir());
        // Notes its arguments and the Modelfile, answers on both outputs; the name "bad" fails.
        put(stub(),
            "#!/bin/sh\n"
            "dir='"
                + stub_dir().string()
                + "'\n"
                  "echo run >> \"$dir/runs\"\n"
                  "printf '%s\\n' \"$@\" > \"$dir/args\"\n"
                  "cat \"$4\" > \"$dir/modelfile\"\n"
                  "if [ \"$2\" = bad ]; then echo 'Error: invalid model name'; exit 1; fi\n"
                  "echo \"created $2\"\n"
                  "echo 'success' >&2\n");
        // Without the execute permission the node could not start the script.
        std::filesystem::permissions(stub(), std::filesystem::perms::owner_all);

        // The first base address ends in two slashes on purpose: the tests expect clean paths such
        // as /api/pull, so the node has to strip them. The "off" provider is disabled but has a
        // live fake behind it, and "cloud" is of another kind, which is enough to have it refused.
        start_node("[providers.ollama]\nkind = \"ollama\"\nbase_url = \"" + m_ollama.base()
                + "//\"\nlocality = \"local\"\n"
                  "[providers.off]\nkind = \"ollama\"\nbase_url = \""
                + m_off.base()
                + "\"\nlocality = \"local\"\nenabled = false\n"
                  "[providers.cloud]\nkind = \"openai_compat\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
                  "locality = \"cloud\"\n",
            {{"ZK_OLLAMA_BIN", stub().string()}});
    }

    std::filesystem::path stub_dir() const { return m_dir.path() / "stub"; }
    std::filesystem::path stub() const { return stub_dir() / "ollama"; }

    // Opens the pull stream of the model on the provider.
    std::optional<http::Stream> open_pull(std::string const& body)
    {
        // Opened as a stream, so a test can read the first events while the fake still holds back
        // the rest of the pull.
        http::Request request {.method = "POST", .url = m_node->url("/api/models/pull"), .body = body};
        request.headers.add("content-type", "application/json");
        // The total limit covers reading as well, so a pull that never ends fails the test after
        // two minutes instead of hanging it.
        request.options
            = {.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::minutes(2)};
        auto stream = http::open(request);
        if (!stream) {
            // ASSERT macros can be used only in functions that return void, so the failure is
            // recorded by hand and the caller stops on the empty result.
            ADD_FAILURE() << stream.error().full_text();
            return std::nullopt;
        }
        return std::move(*stream);
    }

    // Reads the stream into `seen` until it holds `text` (true) or the body ends (false).
    static bool read_until(http::Stream& stream, std::string& seen, std::string_view text)
    {
        // Searches all the text so far, not just the new chunk, since the wanted text may be split
        // over two chunks. If it is already there, nothing is read.
        while (seen.find(text) == std::string::npos) {
            auto chunk = stream.next_chunk();
            // An error and the regular end of the body both give false; what was read before stays
            // in `seen`.
            if (!chunk || !*chunk)
                return false;
            seen += **chunk;
        }
        return true;
    }

    // Takes the text already read and returns it with the rest added, so the result is the body
    // from its very start. A broken stream ends the loop like a finished one and gives no sign of
    // it.
    static std::string read_rest(http::Stream& stream, std::string seen)
    {
        while (true) {
            auto chunk = stream.next_chunk();
            if (!chunk || !*chunk)
                return seen;
            seen += **chunk;
        }
    }

    fakes::FakeOllama m_ollama;
    // Stands behind the provider "off", with its own answers and its own list of requests, so
    // refusals there do not disturb the counts of m_ollama.
    fakes::FakeOllama m_off;
};

TEST_F(OllamaRoutes, PullFramesEveryWholeLineOnceWhereverThePiecesEnd)
{
    std::string const manifest = R"({"status":"pulling manifest"})";
    std::string const layer = R"({"status":"pulling café","digest":"sha256:ab","total":10,"completed":5})";
    std::string const verifying = R"({"status":"verifying sha256 digest"})";
    std::string const success = R"({"status":"success"})";
    // The first piece ends between the two bytes of "é", the second between "\r" and "\n", and the
    // last record has no line break at all.
    auto const cut = layer.find("é") + 1;
    // The pieces hold four records and one line of two blanks. That line must produce no event,
    // and the "\r" left at the end of the second piece must not end up in the event for
    // `verifying`.
    m_ollama.pull({
        manifest + "\n" + layer.substr(0, cut),
        layer.substr(cut) + "\n" + verifying + "\r",
        "\n  \n" + success,
    });

    // No provider is named, and the request still reaches m_ollama, as the check of its requests
    // shows.
    auto opened = open_pull(R"({"model":"llama3:8b"})");
    ASSERT_TRUE(opened);
    auto& stream = *opened;
    EXPECT_EQ(stream.status(), 200);
    EXPECT_EQ(stream.headers().get("content-type"), "text/event-stream");
    EXPECT_EQ(stream.headers().get("cache-control"), "no-cache");
    std::string seen;
    // The second piece is released only after the first event has arrived, so a node that gathered
    // the whole body before sending would fail here.
    ASSERT_TRUE(read_until(stream, seen, "pulling manifest")) << seen;
    m_ollama.release(1);
    // This text stands behind the "é" in the record, so seeing it means that the two halves were
    // joined.
    ASSERT_TRUE(read_until(stream, seen, R"("completed":5)")) << seen;
    m_ollama.release(2);
    // Compares the body from its first byte, so a repeated, missing or empty event would show up.
    EXPECT_EQ(read_rest(stream, seen), frame(manifest) + frame(layer) + frame(verifying) + frame(success));

    auto const requests = m_ollama.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].path, "/api/pull");
    // The node adds "stream":true to the request by itself; the client did not send it.
    EXPECT_EQ(requests[0].body, R"({"model":"llama3:8b","stream":true})");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

TEST_F(OllamaRoutes, APullThatBreaksOffEndsWithItsErrorAndNoHalfLine)
{
    // The one piece holds a whole record and the start of a second, and true makes the fake break
    // off after it.
    m_ollama.pull({"{\"status\":\"pulling manifest\"}\n{\"status\":\"pull"}, true);
    auto opened = open_pull(R"({"model":"m"})");
    ASSERT_TRUE(opened);
    auto& stream = *opened;
    auto const body = read_rest(stream, {});
    auto const first = frame(R"({"status":"pulling manifest"})");
    // The wording of the error is left open, as it depends on how the connection failed. Only the
    // event around it is fixed, and it must follow the whole record directly.
    ASSERT_TRUE(body.starts_with(first + "data: {\"error\": \"")) << body;
    EXPECT_TRUE(body.ends_with("\" }\n\n")) << body;
    // The half record must not be passed on, neither as it came nor, in the next check, with its
    // string closed.
    EXPECT_EQ(body.find("\"pull\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("\"status\":\"pull\""), std::string::npos) << body;
}

TEST_F(OllamaRoutes, ShowDeleteAndRefusals)
{
    // The answer has a license, which must not be passed on, and lacks system and capabilities,
    // which must come back as null.
    m_ollama.show(R"({"template":"{{ .Prompt }}","parameters":"stop x","modelfile":"FROM x",)"
                  R"("details":{"family":"llama"},"license":"MIT"})");
    m_ollama.remove(200);
    // Each route meets a different trouble on the second fake: pull a 500, show a body that is not
    // JSON, delete a 404.
    m_off.pull_refused(500);
    m_off.show("not json");
    m_off.remove(404);
    // A failure at the provider reaches the client as 400 whatever its own status was; the 500 or
    // 404 appears only in the message, with the full address asked. A body whose model is a number
    // is a 422 instead.
    run({
        {"show takes six members, null for those missing", "POST", "/api/models/show",
            R"({"model":"llama3"})", 200,
            R"({"capabilities":null,"details":{"family":"llama"},"modelfile":"FROM x","parameters":"stop x",)"
            R"("system":null,"template":"{{ .Prompt }}"})"},
        {"delete", "POST", "/api/models/delete", R"({"provider":"ollama","model":"llama3"})", 200,
            R"({"ok":true})"},
        {"no such provider", "POST", "/api/models/show", R"({"provider":"nope","model":"m"})", 400,
            error("no provider 'nope'")},
        {"not an Ollama server", "POST", "/api/models/pull", R"({"provider":"cloud","model":"m"})", 400,
            error("provider 'cloud' is not an Ollama server")},
        {"a switched-off provider is asked all the same; its refusal", "POST", "/api/models/pull",
            R"({"provider":"off","model":"m"})", 400,
            error("HTTP status server error (500 Internal Server Error) for url (" + m_off.base()
                + "/api/pull)")},
        {"an answer that is not JSON", "POST", "/api/models/show", R"({"provider":"off","model":"m"})", 400,
            "*"},
        {"delete refused", "POST", "/api/models/delete", R"({"provider":"off","model":"m"})", 400,
            error("HTTP status client error (404 Not Found) for url (" + m_off.base() + "/api/delete)")},
        {"model of the wrong type", "POST", "/api/models/show", R"({"model":5})", 422, "*"},
    });
    auto const requests = m_ollama.requests();
    // Just the show and the delete arrived. The row with the wrong type names no provider either,
    // so its refusal must have come before anything was sent.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/show");
    EXPECT_EQ(requests[0].body, R"({"model":"llama3"})");
    // The client's POST is turned into the DELETE that Ollama expects, and the body below no
    // longer names the provider.
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].path, "/api/delete");
    EXPECT_EQ(requests[1].body, R"({"model":"llama3"})");
}

TEST_F(OllamaRoutes, DeriveAndImportRunTheOllamaProgramOnAModelfile)
{
    auto const models = home() / "models";
    // A folder whose name ends in .gguf, to show that the import looks at what the path is and not
    // at its name alone.
    std::filesystem::create_directories(models / "folder.gguf");
    put(models / "Llama.GGUF", "GGUF");
    put(models / "notes.bin", "x");
    // For std::filesystem a name that is only a leading dot and letters has no extension, so this
    // file must be refused.
    put(models / ".gguf", "x");
    // Reads the script's call log anew each time: one "run" line for each start of the program.
    auto const runs = [&] { return get(stub_dir() / "runs"); };

    // The template holds only blanks and must leave no TEMPLATE line. In the output, "created
    // tuned" comes from standard output and "success" from standard error, so both have to be
    // captured, in that order.
    run({
        {"derive", "POST", "/api/models/derive",
            R"({"base_model":"llama3","new_name":"tuned","system":"Be brief.","template":"  ",)"
            R"("params":[["temperature","0.2"],["stop","<|end|>"]]})",
            200, R"({"ok":true,"output":"created tuned\nsuccess\n"})"},
    });
    EXPECT_EQ(get(stub_dir() / "modelfile"),
        "FROM llama3\nSYSTEM \"\"\"Be brief.\"\"\"\nPARAMETER temperature 0.2\nPARAMETER stop <|end|>\n");
    auto const args = get(stub_dir() / "args");
    EXPECT_TRUE(args.starts_with("create\ntuned\n-f\n")) << args;
    // The Modelfile's folder goes once the program has ended.
    auto const folder = std::filesystem::path(args.substr(args.find("-f\n") + 3)).parent_path();
    EXPECT_TRUE(folder.filename().string().starts_with("qlm-modelfile-")) << args;
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;

    run({
        {"import, home expanded, any case of the extension", "POST", "/api/models/import",
            R"({"name":"mine","path":"~/models/Llama.GGUF","template":"{{ .Prompt }}"})", 200,
            R"({"ok":true,"output":"created mine\nsuccess\n"})"},
    });
    // The Modelfile must hold the full path: "~" is expanded by the node, since no shell is
    // involved that would do it.
    EXPECT_EQ(get(stub_dir() / "modelfile"),
        "FROM " + (models / "Llama.GGUF").string() + "\nTEMPLATE \"\"\"{{ .Prompt }}\"\"\"\n");
    EXPECT_EQ(runs(), "run\nrun\n");

    // The messages name the expanded path even where the request wrote "~", so the expected texts
    // are built from the real folder.
    auto const path_of = [&](std::string const& name) { return (models / name).string(); };
    // The \n in these raw strings is a JSON escape, so the node receives a real line break;
    // "llama3\nFROM evil" would otherwise put a second FROM line into the Modelfile. Likewise,
    // three quotation marks would end the quoted system text early. A missing path is a 422, since
    // the body lacks a required member, while bad values get a 400.
    run({
        {"the program fails", "POST", "/api/models/derive", R"({"base_model":"llama3","new_name":"bad"})",
            400, error("ollama create failed: Error: invalid model name")},
        {"a name read as an option", "POST", "/api/models/derive",
            R"({"base_model":"llama3","new_name":"-rm"})", 400,
            error("the new name cannot begin with \"-\"")},
        {"a base model of two lines", "POST", "/api/models/derive",
            R"({"base_model":"llama3\nFROM evil","new_name":"x"})", 400,
            error("the base model cannot hold a line break")},
        {"a name of two lines", "POST", "/api/models/import",
            fmt::format(R"({{"name":"x\ny","path":"{}"}})", path_of("Llama.GGUF")), 400,
            error("the name cannot hold a line break")},
        {"a path of two lines", "POST", "/api/models/import",
            fmt::format(R"({{"name":"x","path":"{}\nPARAMETER a b"}})", path_of("Llama.GGUF")), 400,
            error("the path cannot hold a line break")},
        {"a three-quote system text", "POST", "/api/models/derive",
            R"({"base_model":"llama3","new_name":"x","system":"a\"\"\"b"})", 400,
            error("the system text cannot hold three quotation marks in a row")},
        {"no file", "POST", "/api/models/import", R"({"name":"x","path":"~/models/none.gguf"})", 400,
            error("no file at " + path_of("none.gguf"))},
        {"a folder", "POST", "/api/models/import", R"({"name":"x","path":"~/models/folder.gguf"})", 400,
            error("no file at " + path_of("folder.gguf"))},
        {"another extension", "POST", "/api/models/import", R"({"name":"x","path":"~/models/notes.bin"})",
            400, error(path_of("notes.bin") + " is not a .gguf file")},
        {"only a leading dot", "POST", "/api/models/import", R"({"name":"x","path":"~/models/.gguf"})", 400,
            error(path_of(".gguf") + " is not a .gguf file")},
        {"no path", "POST", "/api/models/import", R"({"name":"x"})", 422, "*"},
    });
    // Only the failing program ran; every other refusal came before it.
    EXPECT_EQ(runs(), "run\nrun\nrun\n");
}

} // namespace

} // namespace ollama_routes_test
