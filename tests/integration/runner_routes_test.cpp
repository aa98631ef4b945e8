// The runner routes through the running node: the presets, adding, replacing and deleting runners
// in config.toml, starting and stopping /bin/sh programs, and their output.

#include "core/base/time.hpp"
#include "core/json/json.hpp"
#include "tests/integration/route_suite.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace runner_routes_test {

namespace {

using namespace qlm;
using test_support::Exchange;
using test_support::get;
using test_support::put;
// Sends runner requests to a real node and checks the answers against the saved config.toml and
// the processes that run. The tests call start_node first and then work on that one node, so the
// order of requests matters: later answers show what earlier ones added, replaced or deleted. A
// program's output arrives in its own time, so checks that depend on it go through status_when,
// which polls the log route, while list checks go through listed_ids.
constexpr auto error = &test_support::error_body;

// The newest line of a runner status's log; empty when it has none.
std::string last_line(json::Value const& status)
{
    auto const& log = status["log"].array();
    // The log runs from oldest to newest. The empty check comes first because size() - 1 would
    // wrap around at zero.
    return log.empty() ? std::string() : std::string(log[log.size() - 1].as_string().value_or(""));
}

class RunnerRoutes : public test_support::RouteSuite {
protected:
    // The ids of GET /api/runners, joined by ",".
    std::string listed_ids()
    {
        std::string ids;
        auto const listed = value("GET", "/api/runners");
        // Each id gets a comma behind it, the last one too: two runners give "keep,dup," and an
        // empty list gives "". The order is the node's own, so a comparison checks that as well.
        for (auto const& entry : listed.array())
            ids += std::string(entry["config"]["id"].string()) + ",";
        return ids;
    }

    // The log route's status once `done` holds for it; the last one seen after a minute.
    json::Value status_when(std::string const& id, std::function<bool(json::Value const&)> const& done)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        json::Value status;
        // The status is asked for at least once, and a program that is ready at once costs no
        // sleep.
        do {
            status = value("GET", "/api/runners/" + id + "/log");
            if (done(status))
                return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        // This marks the test as failed but does not end it; the caller gets the last status and
        // must not assume that `done` holds for it.
        ADD_FAILURE() << "runner " << id << " never got there: " << json::to_string(status);
        return status;
    }

    // Building the body as JSON escapes quotes and backslashes in the script, which reaches the
    // shell as the single argument after -c.
    static std::string shell_runner(std::string const& id, std::string const& script)
    {
        return json::to_string(
            json::Object {{"id", id}, {"command", "/bin/sh"}, {"args", json::Array {"-c", script}}});
    }
};

TEST_F(RunnerRoutes, PresetsListsAndEditsAnswerAsTheySay)
{
    // The id "dup" stands on both sides of "keep", so replacing it has to remove two entries and
    // not just the first one found.
    start_node("# written by hand\n[[runners]]\nid = \"dup\"\ncommand = \"/bin/true\"\n"
               "[[runners]]\nid = \"keep\"\ncommand = \"/bin/true\"\n[[runners]]\nid = \"dup\"\ncommand = "
               "\"/bin/false\"\n");
    // The delimiter x is needed because the text itself holds a bracket followed by a quote, after
    // "music", which would end a plain raw string.
    auto const presets = std::string(
        R"x([{"id":"comfyui","name":"ComfyUI you installed yourself (images, video, music)",)x"
        R"x("command":"~/ComfyUI/venv/bin/python","args":["main.py","--listen","127.0.0.1","--port","8188"],)x"
        R"x("cwd":"~/ComfyUI","env":{},"autostart":false,"health_url":"http://127.0.0.1:8188/system_stats",)x"
        R"x("description":"Then set the ComfyUI address under Images, video, music → Advanced."},)x"
        R"x({"id":"ollama","name":"Ollama (only if it is not already a system service)","command":"ollama",)x"
        R"x("args":["serve"],"cwd":null,"env":{},"autostart":false,"health_url":"http://127.0.0.1:11434/api/tags",)x"
        R"x("description":"Its models then appear under Your models."}])x");
    auto const ok = std::string(R"({"ok":true})");
    // The rows share one node and run in this order. The rejected rows must leave no entry behind,
    // since the list is compared as a whole afterwards.
    run({
        {"presets in order, null for no folder", "GET", "/api/runners/presets", "", 200, presets},
        {"never ran", "GET", "/api/runners/nothing/log", "", 200,
            R"({"running":false,"pid":null,"started_at":null,"exit":null,"log":[]})"},
        {"stop of nothing", "POST", "/api/runners/nothing/stop", "", 200, ok},
        {"start of an id not configured", "POST", "/api/runners/nothing/start", "", 400,
            error("no such runner")},
        {"id of punctuation only", "POST", "/api/runners", R"({"id":"!!!","command":"/bin/true"})", 400,
            error("id and command are required")},
        {"blank command", "POST", "/api/runners", R"({"id":"x","command":"   "})", 400,
            error("id and command are required")},
        {"no command at all", "POST", "/api/runners", R"({"id":"x"})", 422, "*"},
        {"slugged, home expanded in the command only", "POST", "/api/runners",
            R"({"id":"My Runner!","command":"~/bin/tool","cwd":"~/x","args":["a b"],"env":{"K":"v"}})", 200,
            ok},
        {"replacing moves to the end, every entry of the id goes", "POST", "/api/runners",
            R"({"id":"dup","command":"/bin/echo"})", 200, ok},
        {"unknown delete", "DELETE", "/api/runners/unknown", "", 200, ok},
    });
    // From dup, keep, dup the slugged runner is added at the end; then both dup entries go and the
    // new one follows it, which gives keep, my-runner, dup.
    EXPECT_EQ(listed_ids(), "keep,my-runner,dup,");
    auto const listed = value("GET", "/api/runners");
    ASSERT_EQ(listed.array().size(), 3U);
    auto const& mine = listed.array()[1];
    // The whole config is compared, so the values of fields the request left out, such as
    // autostart and health_url, are checked too. The cwd keeps its "~" while the command has the
    // home folder in its place.
    EXPECT_EQ(json::to_string(mine["config"]),
        json::to_string(json::Object {{"args", json::Array {"a b"}}, {"autostart", false},
            {"command", (home() / "bin/tool").string()}, {"cwd", "~/x"}, {"description", ""},
            {"env", json::Object {{"K", "v"}}}, {"health_url", json::Value()}, {"id", "my-runner"},
            {"name", ""}}));
    EXPECT_EQ(json::to_string(mine["status"]),
        R"({"exit":null,"log":[],"pid":null,"running":false,"started_at":null})");
    // The delete of an unknown id saved config.toml all the same: the hand-written comment is gone.
    auto const saved = get(config_path());
    EXPECT_EQ(saved.find("written by hand"), std::string::npos) << saved;
    // The first dup ran /bin/true, as keep does, so only the second one's /bin/false can show in
    // the text that the old entries are gone.
    EXPECT_EQ(saved.find("/bin/false"), std::string::npos) << saved;
    EXPECT_NE(saved.find("/bin/echo"), std::string::npos) << saved;

    ASSERT_EQ(call("DELETE", "/api/runners/my-runner").status, 200);
    EXPECT_EQ(listed_ids(), "keep,dup,");
}

TEST_F(RunnerRoutes, StartWaitsBeforeItReportsAndStopAndDeleteEndTheProgram)
{
    start_node();
    // The program prints seven lines and stays.
    std::string const script = "for i in 1 2 3 4 5 6 7; do echo line$i; done; exec sleep 1000";
    // The id is sent as "Sleeper" but reached as "sleeper" in the paths below. The exec in the
    // script turns the shell into sleep under the same pid, so that pid stands for the whole
    // program.
    ASSERT_EQ(call("POST", "/api/runners", shell_runner("Sleeper", script)).status, 200);

    auto const first = value("POST", "/api/runners/sleeper/start");
    // Taken right after the answer and from the system clock, because it is compared with
    // started_at, which is a calendar time.
    auto const answered = std::chrono::system_clock::now();
    EXPECT_EQ(first["ok"].as_bool(), true);
    EXPECT_EQ(first["status"]["running"].as_bool(), true) << json::to_string(first);
    auto const pid = first["status"]["pid"].as_u64().value_or(0);
    // A pid of 0 must stop the test here: kill would take it as the test's own process group and
    // report success.
    ASSERT_NE(pid, 0U);
    // The answer comes no sooner than 600 ms after the program was started.
    auto const began = time::parse_rfc3339(first["status"]["started_at"].as_string().value_or(""));
    ASSERT_TRUE(began) << json::to_string(first);
    EXPECT_GE(answered - *began, std::chrono::milliseconds(600));

    // A second start finds it running and starts nothing.
    auto const second = value("POST", "/api/runners/sleeper/start");
    EXPECT_EQ(second["status"]["pid"].as_u64(), pid);

    auto const all_lines = status_when("sleeper", [](json::Value const& status) {
        auto const& log = status["log"].array();
        // Eight entries are the node's own start line and then line1 to line7. Output may still be
        // on its way when the start is answered, hence the polling.
        return log.size() == 8 && last_line(status) == "line7";
    });
    // status_when also returns after a timeout, so the log may be empty; reading its first entry
    // needs this check.
    ASSERT_FALSE(all_lines["log"].array().empty());
    EXPECT_EQ(all_lines["log"].array()[0].as_string(), "[started /bin/sh -c " + script + "]");
    // The list shows the newest five lines only; the log route all of them.
    auto const list = value("GET", "/api/runners");
    ASSERT_EQ(list.array().size(), 1U);
    auto const& entry = list.array()[0];
    EXPECT_EQ(json::to_string(entry["status"]["log"]), R"(["line3","line4","line5","line6","line7"])");
    EXPECT_EQ(entry["status"]["running"].as_bool(), true);

    EXPECT_EQ(call("POST", "/api/runners/sleeper/stop").body, R"({"ok":true})");
    auto const stopped = value("GET", "/api/runners/sleeper/log");
    EXPECT_EQ(stopped["running"].as_bool(), false);
    EXPECT_EQ(stopped["exit"].as_string(), "stopped");
    EXPECT_EQ(last_line(stopped), "[stopped]");
    // Signal 0 sends nothing and just asks whether the pid exists. An ended child that nobody has
    // waited for still counts as existing, so this also checks that the node has reaped it.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);

    // Deleting a running runner ends its program; its log stays readable.
    auto const again = value("POST", "/api/runners/sleeper/start");
    auto const pid2 = again["status"]["pid"].as_u64().value_or(0);
    ASSERT_NE(pid2, 0U);
    EXPECT_EQ(call("DELETE", "/api/runners/sleeper").body, R"({"ok":true})");
    EXPECT_NE(::kill(static_cast<pid_t>(pid2), 0), 0);
    EXPECT_EQ(listed_ids(), "");
    EXPECT_EQ(value("GET", "/api/runners/sleeper/log")["exit"].as_string(), "stopped");
}

TEST_F(RunnerRoutes, AProgramThatEndsOrCannotStartIsReported)
{
    start_node();
    ASSERT_EQ(call("POST", "/api/runners", shell_runner("brief", "echo bye; exit 3")).status, 200);
    ASSERT_EQ(
        call("POST", "/api/runners", R"({"id":"missing","command":"/nonexistent/qlm-tool"})").status, 200);
    // Adding the runner was answered with 200 although its command does not exist; the error comes
    // with the start.
    run({
        {"cannot start", "POST", "/api/runners/missing/start", "", 400,
            error("could not start '/nonexistent/qlm-tool': No such file or directory")},
    });
    // ok means that the program could be started, not that it lasts: this one ends by itself with
    // code 3.
    EXPECT_EQ(value("POST", "/api/runners/brief/start")["ok"].as_bool(), true);
    auto const ended = status_when(
        "brief", [](json::Value const& status) { return status["running"].as_bool() == false; });
    EXPECT_EQ(ended["exit"].as_string(), "exited: exit code: 3");
    EXPECT_EQ(json::to_string(ended["pid"]), "null");
    // The program's own output stays the last line here, whereas a stop adds "[stopped]" to the
    // log.
    EXPECT_EQ(last_line(ended), "bye");
}

TEST_F(RunnerRoutes, AFailedSaveLeavesTheListAsItWas)
{
    start_node("[[runners]]\nid = \"keep\"\ncommand = \"/bin/true\"\n");
    auto const saved_text = get(config_path());
    // A folder in config.toml's place cannot be replaced by the saved file (root is not stopped by
    // permissions, so the test takes the place itself).
    std::filesystem::remove(config_path());
    std::filesystem::create_directory(config_path());
    auto const added = call("POST", "/api/runners", R"({"id":"new","command":"/bin/true"})");
    auto const deleted = call("DELETE", "/api/runners/keep");
    // remove takes a folder only when it is empty and throws otherwise, so the failed saves must
    // have left nothing inside. The file is put back before the checks, as the next save needs a
    // place it can write to.
    std::filesystem::remove(config_path());
    put(config_path(), saved_text);
    EXPECT_EQ(added.status, 400) << added.body;
    EXPECT_EQ(deleted.status, 400) << deleted.body;
    EXPECT_EQ(listed_ids(), "keep,");
    // The next save writes none of the changes answered as failed.
    ASSERT_EQ(call("POST", "/api/runners", R"({"id":"later","command":"/bin/true"})").status, 200);
    // "later" follows "keep" directly: the refused add left no entry and the refused delete took
    // none away.
    EXPECT_EQ(listed_ids(), "keep,later,");
    EXPECT_EQ(get(config_path()).find("\"new\""), std::string::npos);
}

} // namespace

} // namespace runner_routes_test
