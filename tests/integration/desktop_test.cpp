// The screen through the running node: a chat turn of a model that sees pictures takes the
// screen of a private Xvfb display, and the node keeps serving when that display is killed while
// the turn is taking pictures of it.

#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "core/process/process.hpp"
#include "tests/fakes/scripted_openai.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/xvfb.hpp"

#include <X11/Xlib.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace desktop_test {

namespace {

using namespace qlm;
using fakes::openai_calls;
using fakes::openai_text;
using test_support::put;
using test_support::RunningNode;
using test_support::TempDir;
using test_support::Xvfb;

// Compared as a whole with the tool's output once the display is gone, so a change of a single
// character in the node's message fails the test.
std::string const NOT_AVAILABLE = "Computer control is not available on this system yet. It works on Linux "
                                  "desktops (X11, such as Linux Mint's default session).";

// Cuts a streamed answer into its events. A blank line ends each one, and the JSON begins after
// the six characters of "data: ". For `data: {"a":1}` the blank line is found at 13, so 13 - 0 - 6
// = 7 characters are parsed. A block that does not parse is skipped, and the order of the stream
// is kept.
std::vector<json::Value> frames_of(std::string const& body)
{
    std::vector<json::Value> frames;
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find("\n\n", start);
        // A tail with no blank line after it is an unfinished event and is dropped.
        if (end == std::string::npos)
            break;
        if (auto frame = json::parse(body.substr(start + 6, end - start - 6)))
            frames.push_back(std::move(*frame));
        start = end + 2;
    }
    return frames;
}

// Keeps the results in stream order, which lets the test take front() as the first screenshot's
// result and back() as the last one's.
std::vector<json::Value> tool_results(std::vector<json::Value> const& frames)
{
    std::vector<json::Value> results;
    for (auto const& frame : frames)
        if (frame["type"] == json::Value("tool_result"))
            results.push_back(frame);
    return results;
}

// The sizes of every JPEG picture a model request carries.
std::vector<std::pair<int, int>> pictures_in(json::Value const& request)
{
    std::string const text = json::to_string(request);
    std::string_view const marker = "data:image/jpeg;base64,";
    std::vector<std::pair<int, int>> sizes;
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        // In the JSON text the picture runs up to the next quote. Base64 contains neither quotes
        // nor backslashes, so that quote is always the end of the string.
        auto const start = at + marker.size();
        auto const bytes
            = QLM_MUST(encoding::base64_decode(text.substr(start, text.find('"', start) - start)));
        int width = 0;
        int height = 0;
        int channels = 0;
        // Reads only the picture's header, not its pixels. A failed read marks the test as failed
        // but still adds an entry, so the count of pictures stays true.
        EXPECT_TRUE(stbi_info_from_memory(bytes.data(), int(bytes.size()), &width, &height, &channels));
        sizes.emplace_back(width, height);
    }
    return sizes;
}

// Whether a client's request waits unread in one of the X server's sockets, as it does while
// another client holds the server.
bool unread_request(int server_pid)
{
    // Lists the Unix sockets with their processes through ss and looks for one of the server's
    // with bytes in its receive queue. If ss cannot be run the answer is false, which a caller
    // that polls sees as "not yet".
    ProcessOptions options;
    options.program = "ss";
    options.args = {"-x", "-p", "-n"};
    auto listed = Process::run(std::move(options), RunLimits {.time_limit = std::chrono::seconds(30)});
    if (!listed)
        return false;
    // The comma closes the number: without it, pid=12 would also match a line that holds pid=123.
    std::string const owner = "pid=" + std::to_string(server_pid) + ",";
    std::istringstream lines(listed->stdout_bytes);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(owner) == std::string::npos)
            continue;
        std::istringstream words(line);
        std::string kind;
        std::string state;
        long queued = 0;
        // The first three columns are the socket kind, its state and the count of received bytes
        // nobody has read. A line whose third word is not a number fails the read and is passed
        // over.
        if (words >> kind >> state >> queued && queued > 0)
            return true;
    }
    return false;
}

// Each test gets its own display, model service, node and chat. SetUp builds them in the order
// they depend on each other: the display and the config file must exist before the node starts,
// and the agent before the chat.
class DesktopThroughTheNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The display is killed and started again on its number mid-test: a number far above the
        // ones other tests' displays pick (the lowest free) keeps it from being taken meanwhile.
        auto started = Xvfb::start("2560x1440", 400 + (::getpid() % 500));
        // Up to seven more tries, each 61 numbers further on and wrapped within 400 to 899.
        // Process 1234 tries 634 first, then 695.
        for (int more = 1; !started && more < 8; ++more)
            started = Xvfb::start("2560x1440", 400 + ((::getpid() + 61 * more) % 500));
        ASSERT_TRUE(started) << started.error().full_text();
        m_xvfb.emplace(std::move(*started));
        // Port 0 lets the system choose a free port, so tests can run side by side. The provider's
        // address is the scripted service, which makes "fake/vision" the model whose answers the
        // test writes.
        put(m_dir.path() / "data" / "accounts" / "guest" / "config.toml",
            "[node]\nid = \"node-test\"\nname = \"Test node\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
            "require_auth = false\n[media]\ndefaults_fixed = true\n[providers.fake]\nkind = "
            "\"openai_compat\"\nbase_url = \""
                + m_service.url() + "\"\nlocality = \"cloud\"\nmodels = [\"vision\"]\n");
        m_node.emplace(
            m_dir.path() / "data", std::map<std::string, std::string> {{"DISPLAY", m_xvfb->display()}});
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
        ASSERT_EQ(call("POST", "/api/agents",
                      R"({"slug":"eye","spec":{"name":"Eye","role":"Looks","default_model":"fake/vision","tools":["builtin:desktop"]}})")
                      .status,
            200);
        m_chat = std::string(
            *json::parse(call("POST", "/api/sessions", R"({"agent":"eye"})").body).value()["id"].as_string());
    }

    http::Response call(std::string method, std::string_view path, std::string body = {})
    {
        http::Headers headers;
        if (!body.empty())
            headers.add("content-type", "application/json");
        return m_node->request(std::move(method), path, std::move(headers), std::move(body));
    }

    // Returns only when the whole answer has been read, so a test that has to act during a turn
    // must call this from another thread. The status is checked with EXPECT because ASSERT cannot
    // be used in a function that returns a value.
    std::vector<json::Value> send(std::string const& text)
    {
        auto answer = call(
            "POST", "/api/sessions/" + m_chat + "/send", json::to_string(json::Object {{"text", text}}));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return frames_of(answer.body);
    }

    std::vector<std::filesystem::path> screen_files() const
    {
        std::vector<std::filesystem::path> files;
        // With the error code a folder that does not exist yet gives an empty list instead of an
        // exception. The test polls this while a turn is still running.
        std::error_code code;
        auto const folder = m_dir.path() / "data" / "accounts" / "guest" / "sessions" / m_chat / "files";
        for (auto const& entry : std::filesystem::directory_iterator(folder, code))
            if (entry.path().filename().string().starts_with("screen-"))
                files.push_back(entry.path());
        return files;
    }

    // All the calls go into one model reply, so a single turn works through them. Each needs its
    // own id: a count of 3 gives s0, s1 and s2.
    static std::vector<fakes::OpenAiCall> screenshots(int count)
    {
        std::vector<fakes::OpenAiCall> calls;
        for (int index = 0; index < count; ++index)
            calls.push_back({"s" + std::to_string(index), "builtin__desktop__screenshot", json::Object {}});
        return calls;
    }

    // Members are destroyed in reverse order, so the node ends before the display, the folder and
    // the service it uses. Keep it declared after them.
    fakes::ScriptedOpenAi m_service;
    TempDir m_dir;
    std::optional<Xvfb> m_xvfb;
    std::optional<RunningNode> m_node;
    std::string m_chat;
};

// Four turns in one chat with one node process: a picture of a live display, twelve pictures cut
// short by the kill, a refusal while no display runs, and a picture again once a server is back on
// the same number.
TEST_F(DesktopThroughTheNode, TheModelSeesTheScreenAndTheNodeOutlivesTheDisplay)
{
    m_service.script("vision", {openai_calls(screenshots(1)), openai_text("I see it.")});
    auto seen = tool_results(send("Look at my screen"));
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0]["is_error"], json::Value(false)) << json::to_string(seen[0]);
    // The first request carries the question, the second the tool's result with the picture.
    // 2560x1440 scaled by 0.6125 is 1568x882, so the shape of the screen is kept.
    auto requests = m_service.requests("vision");
    ASSERT_EQ(requests.size(), 2U);
    // Fitted once to the size models take, and kept among the chat's files.
    EXPECT_EQ(pictures_in(requests[1]), (std::vector<std::pair<int, int>> {{1568, 882}}));
    EXPECT_EQ(screen_files().size(), 1U);

    // The display is killed while the turn waits in the middle of a picture: the test holds the
    // server still until the node's next request sits unread in the server's socket.
    m_service.script("vision", {openai_calls(screenshots(12)), openai_text("It went dark.")});
    // Written by the turn's thread and read here only after join, so it needs no lock.
    std::vector<json::Value> frames;
    std::thread turn([&] { frames = send("Watch it"); });
    // One limit of 60 seconds covers both waits below, so a stuck node fails the test instead of
    // hanging it.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The first turn left one file, so a second one means that the first of the twelve pictures is
    // finished. That is why the first result is expected to be a success further down.
    while (screen_files().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Display* grabber = XOpenDisplay(m_xvfb->display().c_str());
    ASSERT_NE(grabber, nullptr);
    // The test's own connection outlives the server too (Xlib's handlers would end the process).
    XSetIOErrorHandler([](Display*) { return 0; });
    XSetIOErrorExitHandler(grabber, [](Display*, void*) {}, nullptr);
    // While the grab holds, the server handles requests from this connection only, and whatever
    // the node sends stays in its socket.
    XGrabServer(grabber);
    // XGrabServer only puts the request in Xlib's buffer. XSync sends it and waits for the
    // server's reply, so the grab is in force from here on.
    XSync(grabber, False);
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline)
        waiting = unread_request(m_xvfb->pid());
    EXPECT_TRUE(waiting) << "the node never asked the held server for anything";
    // Kept for the restart: the node's DISPLAY was set when it started, so the new server must
    // come up on the same number.
    int const number = m_xvfb->number();
    m_xvfb->kill();
    turn.join();
    XCloseDisplay(grabber);
    auto const watched = tool_results(frames);
    // Calls made after the display died are answered too, with errors, so twelve calls still give
    // twelve results.
    ASSERT_EQ(watched.size(), 12U);
    EXPECT_EQ(watched.front()["is_error"], json::Value(false));
    EXPECT_EQ(watched.back()["is_error"], json::Value(true));
    // Which call is hit by the kill depends on timing, so one with this message anywhere among the
    // twelve is enough.
    bool cut_off = false;
    for (auto const& result : watched)
        cut_off = cut_off || result["output"].as_string().value_or("").starts_with("the X display went away");
    EXPECT_TRUE(cut_off) << "no picture was cut off by the end of the display";
    EXPECT_EQ(call("GET", "/api/sessions").status, 200);

    // A turn that begins with no display at all gets the general message, not the one for a
    // display lost halfway.
    m_service.script("vision", {openai_calls(screenshots(1)), openai_text("Nothing.")});
    auto dark = tool_results(send("And now?"));
    ASSERT_EQ(dark.size(), 1U);
    EXPECT_EQ(dark[0]["is_error"], json::Value(true));
    EXPECT_EQ(dark[0]["output"], json::Value(NOT_AVAILABLE));

    // A different size shows that the node looks at the new screen and remembers nothing of the
    // old one. 1280x800 is already below the fitted width of 1568, so picture and screen have the
    // same size in the output.
    auto restarted = Xvfb::start("1280x800", number);
    ASSERT_TRUE(restarted) << restarted.error().full_text();
    m_xvfb.emplace(std::move(*restarted));
    m_service.script("vision", {openai_calls(screenshots(1)), openai_text("Back.")});
    auto back = tool_results(send("Again"));
    ASSERT_EQ(back.size(), 1U);
    EXPECT_EQ(back[0]["is_error"], json::Value(false)) << json::to_string(back[0]);
    EXPECT_NE(
        back[0]["output"].as_string().value_or("").find("1280x800 of a 1280x800 screen"), std::string::npos)
        << json::to_string(back[0]);
    // Four turns used two scripted replies each. One left over would mean that a turn stopped
    // before its closing text.
    EXPECT_EQ(m_service.unused(), 0U);
}

} // namespace

} // namespace desktop_test
