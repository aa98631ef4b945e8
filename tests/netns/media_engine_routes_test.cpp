// The media engine routes and the making of other computers' work through the running node, whose
// engine (on its fixed port, so in a network namespace of the test's own) is a stand-in that
// records every request it gets and writes, as the made file, the request it was given; and the
// engine routes once more against the engine program the node writes, under the script tests'
// stand-in libraries.

#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/netns/namespace_node.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/sparse_file.hpp"
#include "tests/support/wait_until.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace media_engine_routes_test {

namespace {

using namespace qlm;
using test_support::get;
using test_support::put;

// The catalogue name "sdxl" that prepare() writes into the config must come out as this repository
// name in the engine's request, and the model folder made on disk is the same name with "--" for
// the slash.
constexpr char SDXL[] = "stabilityai/stable-diffusion-xl-base-1.0";
constexpr char BUSY[] = "another model is still downloading; wait for it to finish";

// Each request is logged before it is answered, so refused ones are in the log too. An accepted
// download is never taken off the list: it stays at 5 percent and any later one gets 409, except
// "broken/model", which is checked first and gets 500 with a body that is not JSON. Any other POST
// writes its path, its request and the pictures it could open to the path in "out", which is how a
// test sees what the engine was given. A file named like the log plus ".text" turns the health
// answer into HTML.
constexpr char STAND_IN[] = R"PY(import http.server as h, json, os, sys
log = sys.argv[1]
downloads = []
class H(h.BaseHTTPRequestHandler):
    def log_message(s, *a): pass
    def note(s, body):
        with open(log, "a") as f:
            f.write(json.dumps({"path": s.path, "token": s.headers.get("x-qlm-engine-token", ""), "body": body}) + "\n")
    def answer(s, status, data, kind="application/json"):
        s.send_response(status); s.send_header("Content-Type", kind)
        s.send_header("Content-Length", str(len(data))); s.end_headers(); s.wfile.write(data)
    def do_GET(s):
        s.note(None)
        if s.path == "/health" and os.path.exists(log + ".text"):
            return s.answer(200, b"<html>starting</html>", "text/html")
        if s.path == "/health":
            return s.answer(200, json.dumps({"ok": True, "device": "cpu", "loaded": [], "download": None}).encode())
        if s.path.startswith("/have?"):
            return s.answer(200, b'{"have": true}')
        if s.path == "/download/status":
            return s.answer(200, json.dumps(downloads[-1] if downloads else {"status": "idle"}).encode())
        s.answer(404, b"{}")
    def do_POST(s):
        body = json.loads(s.rfile.read(int(s.headers["Content-Length"])))
        s.note(body)
        if s.path == "/download":
            if body["model"] == "broken/model":
                return s.answer(500, b"<html>oops</html>", "text/html")
            if downloads:
                return s.answer(409, json.dumps({"error": "another model is still downloading; wait for it to finish"}).encode())
            downloads.append({"kind": body["kind"], "model": body["model"], "status": "downloading", "pct": 5})
            return s.answer(200, b'{"ok": true}')
        seen = [[os.path.basename(p), open(p, "rb").read().decode("latin-1")] for p in body.get("images", [])]
        with open(body["out"], "w") as f:
            json.dump({"path": s.path, "request": body, "seen": seen}, f)
        s.answer(200, b'{"ok": true}')
h.ThreadingHTTPServer(("127.0.0.1", 7792), H).serve_forever()
)PY";

class MediaEngineRoutes : public test_support::NamespaceNodeTest {
protected:
    void prepare() override
    {
        // The section is added to the text SetUp() has already written, so the bind address and
        // port in it are kept.
        auto const config = root() / "accounts" / "guest" / "config.toml";
        put(config, get(config) + "[media]\ndefaults_fixed = true\nimage_model = \"sdxl\"\n");
        put(m_dir.path() / "stand_in.py", STAND_IN);
        auto const python = runtime::engine_python(root());
        put(python,
            "#!/bin/sh\nexec /usr/bin/python3 -B '" + (m_dir.path() / "stand_in.py").string() + "' '"
                + log_path().string() + "'\n");
        // The node can start the script only if it has the execute permission.
        std::filesystem::permissions(python, std::filesystem::perms::owner_all);
        auto const cache = root() / "models" / "media" / "hub" / "hub"
            / "models--stabilityai--stable-diffusion-xl-base-1.0";
        std::filesystem::create_directories(cache / "snapshots" / "main");
        // The weights file has a length of 6,000,000,000 bytes without that much being written to
        // disk.
        test_support::sparse_file(cache / "blobs" / "weights", 6'000'000'000);
    }

    std::filesystem::path log_path() const { return m_dir.path() / "engine.log"; }

    // A line that cannot be parsed stays in the list as an empty value, so the number of entries
    // still equals the number of requests logged. Before the first request there is no file, and
    // the list is empty.
    std::vector<json::Value> engine_log() const
    {
        std::vector<json::Value> lines;
        if (std::filesystem::exists(log_path()))
            for (auto const& line : test_support::lines_of(get(log_path())))
                if (!line.empty())
                    lines.push_back(json::parse(line).value_or(json::Value()));
        return lines;
    }

    http::Response call(std::string method, std::string_view path, std::string body = {})
    {
        http::Headers headers;
        if (!body.empty())
            headers.add("content-type", "application/json");
        return m_node->request(std::move(method), path, std::move(headers), std::move(body));
    }

    // The made file of a 200 answer: the stand-in's record of what it was asked.
    json::Value made(http::Response const& answer)
    {
        // Checks here are EXPECT and not ASSERT because gtest's fatal checks need a function
        // returning void. After a failure the code goes on, and an unreadable answer ends as an
        // empty value.
        EXPECT_EQ(answer.status, 200) << answer.body;
        auto const value = json::parse(answer.body).value_or(json::Value());
        EXPECT_EQ(value["mime"].string(), "image/png");
        EXPECT_TRUE(value["name"].string().starts_with("image-")) << answer.body;
        auto const bytes = encoding::base64_decode(value["b64"].as_string().value_or(""));
        EXPECT_TRUE(bytes);
        return bytes ? json::parse(std::string(bytes->begin(), bytes->end())).value_or(json::Value())
                     : json::Value();
    }
};

// The order of the steps matters: the idle status needs an engine that has not started, the
// accepted download stays under way for the rest of the test, and the log is read once every
// request has been made.
TEST_F(MediaEngineRoutes, StatusDownloadsAndMakesReachTheEngineWithItsToken)
{
    // Asking for the status does not start the engine: health is null and running is false until a
    // make needs it.
    auto const idle = call("GET", "/api/media/engine/status");
    EXPECT_EQ(idle.status, 200);
    EXPECT_EQ(idle.body, R"({"download":{"status":"idle"},"health":null,"running":false})");

    // Work from another computer: four of six pictures, written under their last name parts.
    auto const pictures = json::Array {
        json::Object {{"name", "../../notes.txt"}, {"b64", encoding::base64_encode(std::string_view("one"))}},
        json::Object {{"b64", encoding::base64_encode(std::string_view("two"))}},
        json::Object {{"b64", "not base64!"}},
        json::Object {{"name", "..."}, {"b64", ""}},
        json::Object {{"name", "five.png"}, {"b64", "AAAA"}},
        json::Object {{"name", "six.png"}, {"b64", "AAAA"}},
    };
    // The members "images" and "model" are set to values that must not reach the engine: the
    // pictures it opens come from "pictures_b64" and the model from the config.
    auto const asked = json::to_string(json::Object {{"images", json::Array {"/etc/passwd"}},
        {"kind", "image"}, {"model", "evil/weights"}, {"pictures_b64", pictures}, {"prompt", "a fox"}});
    auto const record = made(call("POST", "/api/media/make", asked));
    // A file is named by its index, a dash and the last part of its name: "../../notes.txt" at
    // index 0 becomes "0-notes.txt". Without a name it is "picture.png", and "..." becomes "file".
    // Text that is not base64 gives an empty file instead of failing the make, and the fifth and
    // sixth pictures are dropped.
    EXPECT_EQ(json::to_string(record["seen"]),
        R"([["0-notes.txt","one"],["1-picture.png","two"],["2-picture.png",""],["3-file",""]])");
    auto const& request = record["request"];
    // With defaults_fixed set, the configured "sdxl" wins over the model the request named.
    EXPECT_EQ(request["model"].string(), SDXL);
    EXPECT_EQ(request["prompt"].string(), "a fox");
    EXPECT_EQ(request.find("kind"), nullptr);
    EXPECT_EQ(request.find("pictures_b64"), nullptr);
    EXPECT_EQ(record["path"].string(), "/image");
    for (auto const& entry : std::filesystem::directory_iterator(root() / "tmp"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("from-device-")) << entry.path();

    // Without pictures the make gets an empty list, whatever the request said.
    auto const bare = made(call("POST", "/api/media/make", R"({"images":["/etc/passwd"],"prompt":"p"})"));
    EXPECT_EQ(json::to_string(bare["request"]["images"]), "[]");

    // A made file larger than a piece of the answer (3 x 65,536 bytes) arrives whole: the stand-in's
    // record of a long prompt takes three pieces.
    std::string const long_prompt(400'001, 'w');
    auto const long_made
        = made(call("POST", "/api/media/make", json::to_string(json::Object {{"prompt", long_prompt}})));
    EXPECT_EQ(long_made["request"]["prompt"].string(), long_prompt);

    // The trial's picture, and neither of its own members reaching the make.
    auto const tried = made(call("POST", "/api/media/try",
        json::to_string(json::Object {{"picture_b64", encoding::base64_encode(std::string_view("PIC"))},
            {"picture_name", "../p.png"}, {"prompt", "p"}})));
    // Unlike a make's pictures, the trial's single picture gets no index before its name:
    // "../p.png" becomes "p.png".
    EXPECT_EQ(json::to_string(tried["seen"]), R"([["p.png","PIC"]])");
    EXPECT_EQ(tried["request"].find("picture_b64"), nullptr);
    EXPECT_EQ(tried["request"].find("picture_name"), nullptr);
    auto const plain = made(call("POST", "/api/media/try", R"({"picture_b64":"","prompt":"p"})"));
    // An empty picture leaves the "images" member out altogether, where a make without pictures
    // sends an empty list.
    EXPECT_EQ(plain["request"].find("images"), nullptr);

    auto const running = json::parse(call("GET", "/api/media/engine/status").body).value_or(json::Value());
    EXPECT_TRUE(running["running"].as_bool().value_or(false));
    EXPECT_EQ(running["health"]["device"].string(), "cpu");

    struct Row {
        std::string body;
        int status;
        std::string answer;
    };
    std::vector<Row> const downloads {
        {R"({"kind":"image","model":"broken/model"})", 400, R"({"error":"the engine refused the download"})"},
        {std::string(R"({"kind":"image","model":")") + SDXL + "\"}", 200, R"({"ok":true})"},
        {R"({"kind":"video","model":"other/unlisted"})", 400, std::string(R"({"error":")") + BUSY + "\"}"},
    };
    for (auto const& row : downloads) {
        SCOPED_TRACE(row.body);
        auto const answer = call("POST", "/api/media/engine/download", row.body);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.body, row.answer);
    }
    auto const status = json::parse(call("GET", "/api/media/engine/status").body).value_or(json::Value());
    EXPECT_EQ(json::to_string(status["download"]),
        std::string(R"({"kind":"image","model":")") + SDXL + R"(","pct":5,"status":"downloading"})");
    // A health answer that is not JSON: not running, though it runs and still tells its download.
    put(log_path().string() + ".text", "");
    auto const unreadable = json::parse(call("GET", "/api/media/engine/status").body).value_or(json::Value());
    EXPECT_EQ(unreadable["running"], json::Value(false));
    EXPECT_TRUE(unreadable["health"].is_null());
    EXPECT_EQ(unreadable["download"], status["download"]);
    // The ".text" file is still there, so removal is refused because of the download even while
    // the health answer is unreadable.
    auto const removing = call("POST", "/api/media/remove", std::string(R"({"repo":")") + SDXL + "\"}");
    EXPECT_EQ(
        removing.body, R"({"error":"It is downloading right now. Wait until it stops, or let it finish."})");

    auto const log = engine_log();
    std::vector<json::Value> fetches;
    // The loop below calls front(), which needs at least one entry.
    ASSERT_FALSE(log.empty());
    for (auto const& line : log) {
        // Every request, status questions included, must carry a token, and the same one
        // throughout.
        EXPECT_FALSE(line["token"].string().empty()) << json::to_string(line);
        EXPECT_EQ(line["token"], log.front()["token"]);
        if (line["path"].string() == "/download")
            fetches.push_back(line["body"]);
    }
    // All three rows reached the engine, the two refused ones included. The check is fatal because
    // the lines below index into the list.
    ASSERT_EQ(fetches.size(), 3u);
    // The listed model is fetched with a list of file patterns; the unlisted one has none, so its
    // "allow" is null.
    EXPECT_TRUE(fetches[1]["allow"].is_array());
    EXPECT_TRUE(fetches[2]["allow"].is_null());
    EXPECT_EQ(fetches[2]["kind"].string(), "video");
}

TEST_F(MediaEngineRoutes, ModelsOnDiskAreAddedOnlyFromTheComputerItself)
{
    // The request carries a valid key, so the 403 below is about where the caller is and not about
    // a missing key.
    auto const key = make_key("other computer");
    auto const folder = (m_dir.path() / "model").string();
    for (auto const* path : {"/api/media/local/inspect", "/api/media/local"}) {
        SCOPED_TRACE(path);
        auto const body = json::to_string(json::Object {{"path", folder}});
        auto const fd = m_pair->connect_from_peer(m_pair->peer_addresses().at(0), m_node->port());
        ASSERT_GE(fd, 0);
        // The socket object takes over the descriptor, which is why it is checked first.
        test_support::RawSocket raw(test_support::RawSocket::Adopt {}, fd);
        ASSERT_TRUE(
            raw.send(fmt::format("POST {} HTTP/1.1\r\nHost: {}:{}\r\nAuthorization: Bearer {}\r\n"
                                 "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: "
                                 "close\r\n\r\n{}",
                path, test_support::NetnsPair::NODE_ADDRESS, m_node->port(), key, body.size(), body)));
        // Reading ends when the node closes the connection, which the "Connection: close" header
        // asks for.
        auto const said = raw.read_until_closed();
        EXPECT_TRUE(said.starts_with("HTTP/1.1 403 ")) << said;
        EXPECT_TRUE(said.ends_with(R"({"error":"models are added from the computer that holds them"})"))
            << said;
    }
    // Neither refused call may leave a trace of a custom model in the config.
    EXPECT_EQ(get(root() / "accounts" / "guest" / "config.toml").find("custom"), std::string::npos);
}


// The engine program the node writes, its libraries the script tests' stand-ins: the model fetch
// waits for the file `release()` makes.
class MediaEngineProgramRoutes : public test_support::NamespaceNodeTest {
protected:
    void prepare() override
    {
        auto const python = runtime::engine_python(root());
        put(python,
            "#!/bin/sh\nexport PYTHONPATH='" + std::string(QLM_PYTHON_STUBS) + "'\nexport QLM_STUB_LOG='"
                + stub_log().string() + "'\nexport QLM_STUB_HOLD='" + hold().string()
                + "'\nexec /usr/bin/python3 -B \"$@\"\n");
        std::filesystem::permissions(python, std::filesystem::perms::owner_all);
    }

    std::filesystem::path stub_log() const { return m_dir.path() / "stub.log"; }
    std::filesystem::path hold() const { return m_dir.path() / "release"; }
    // The file's existence is the signal, so it may be empty. Until this is called the first
    // download cannot finish.
    void release() const { put(hold(), ""); }

    json::Value status()
    {
        auto const answer = m_node->request("GET", "/api/media/engine/status", {}, "");
        EXPECT_EQ(answer.status, 200);
        return json::parse(answer.body).value_or(json::Value());
    }
    http::Response download(std::string const& kind, std::string const& model)
    {
        return m_node->request("POST", "/api/media/engine/download", {{"content-type", "application/json"}},
            json::to_string(json::Object {{"kind", kind}, {"model", model}}));
    }
};

// The second download must be asked for before release(): only while the fetch is held is
// "downloading" certain and the refusal not a matter of timing.
TEST_F(MediaEngineProgramRoutes, ADownloadStartsTheEngineAndASecondWaitsForIt)
{
    EXPECT_EQ(json::to_string(status()), R"({"download":{"status":"idle"},"health":null,"running":false})");

    auto const first = download("image", SDXL);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"ok":true})");
    // Each answer below comes only with the engine's token: without it the engine answers 403.
    auto const running = status();
    EXPECT_EQ(running["running"], json::Value(true)) << json::to_string(running);
    EXPECT_EQ(running["health"]["ok"], json::Value(true)) << json::to_string(running);
    EXPECT_EQ(running["health"]["device"].string(), "cpu");
    EXPECT_EQ(running["download"]["status"].string(), "downloading");
    EXPECT_EQ(running["download"]["model"].string(), SDXL);
    EXPECT_EQ(running["download"]["kind"].string(), "image");

    auto const second = download("video", "other/unlisted");
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(second.body, std::string(R"({"error":")") + BUSY + "\"}");

    release();
    json::Value done;
    // Waiting ends at any status but "downloading", so a failed download shows up at once in the
    // comparison below instead of using up the wait. The last value is kept outside the lambda for
    // that comparison and for the failure message.
    ASSERT_TRUE(test_support::wait_until([&] {
        done = status()["download"];
        return done["status"].string() != "downloading";
    })) << json::to_string(done);
    EXPECT_EQ(json::to_string(done),
        std::string(R"({"kind":"image","model":")") + SDXL + R"(","pct":100,"status":"done"})");

    // One fetch reached the hub library, with the catalogue entry's file patterns.
    std::vector<json::Value> fetches;
    for (auto const& line : test_support::lines_of(get(stub_log())))
        if (auto record = json::parse(line); record && (*record)["kind"].string() == "snapshot")
            fetches.push_back(*record);
    // The refused second download must not have reached the library, so the first is the only
    // fetch.
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0]["repo"].string(), SDXL);
    auto const& allow = fetches[0]["settings"]["allow_patterns"];
    ASSERT_TRUE(allow.is_array()) << json::to_string(fetches[0]);
    // An empty list would also pass the array check above, so the patterns themselves are looked
    // for.
    EXPECT_FALSE(allow.array().empty());
}

} // namespace

} // namespace media_engine_routes_test
