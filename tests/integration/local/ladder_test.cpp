// The start of llama-server through the real node: chat turns on local models meet the fake
// llama-server as the node starts, reuses, restarts and explains it, and install the runtime when
// there is none.

#include "tests/fakes/fake_file_host.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/local/local_node.hpp"
#include "tests/support/archives.hpp"
#include "tests/support/sqlite_raw.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qlm;
using json::Array;
using json::Object;
using test_support::put;
using test_support::wait_until;

// Sends chat turns through a running node and compares what comes back with the fake's start
// records and the node's warnings. cases() is a table: for each row the one Ladder test writes
// model files, has start_node prepare the runtime and the fake's script, sends the turns in order,
// then checks starts, warnings, the last process and the downloads. Script and records are files
// under the node's data folder, so no test talks to the fake directly. The two-chat test uses the
// same fixture with a second thread instead of the table.
constexpr char RELEASE[] = "llama-b11669-bin-ubuntu-vulkan-x64.tar.gz";
constexpr char PORT_MESSAGE[]
    = "Another program is using the model runner's port (7791) on this computer \u2014 usually a second copy of "
      "Quillmere. Close the other copy and try again.";

class LadderNode;

// One chat turn on a new agent set to `model`: its answer's text, or the start of its error.
struct Turn {
    std::string model;
    // Compared exactly with the joined text frames, so the empty default demands that no text
    // came. An empty `error` likewise demands no error; otherwise it only has to occur in the
    // error text.
    std::string answer {};
    std::string error {};
    // Runs right before the turn is sent, with the node already up, so it can change files,
    // processes or ports between turns.
    std::function<void(LadderNode&)> before {};
};

enum class Runtime {
    installed, // the fake is runtime/llama/llama-server
    released, // none: the node installs the release host's build, whose llama-server is the fake
    unreleased, // none, and the release host has no archive
};

// The expected starts and warnings are compared whole and in order, so an extra one fails the row
// just as a missing one does.
struct LadderCase {
    char const* name;
    // Each start of the fake takes the next entry of "runs", and the last entry is used again when
    // the list runs out: one failing entry is enough for three failed attempts, while oom, oom, {}
    // fails twice and then works for the three later starts.
    json::Value script;
    std::vector<Turn> turns;
    // Each start of the fake: the model file, then its arguments after the port, the host and the
    // thread count, the models folder written "{models}".
    std::vector<std::string> starts;
    // The node's warnings about failed attempts, after "WARN zk_core::local: ", in order.
    std::vector<std::string> warnings {};
    // The last start's process still serves at the end.
    bool serving = true;
    Runtime runtime = Runtime::installed;
    // Downloads of the runtime's release archive.
    std::size_t release_downloads = 0;
    // Handed to the node as its time between readiness polls. With "0" the server that never
    // answers uses up its polls without waiting, though the message still speaks of ten minutes.
    char const* poll_ms = "5";
};

// GoogleTest finds this by its name when it prints a parameter, and so shows the row's name
// instead of the struct's bytes.
void PrintTo(LadderCase const& test, std::ostream* out)
{
    *out << test.name;
}

// Whether the process runs: neither ended nor ended and waiting for its parent.
bool alive(json::Value const& start)
{
    auto const pid = start["pid"].as_u64().value_or(0);
    auto const stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the bracket that closes the program's name: in "412 (llama-server)
    // S 1" the match is at 17 and the letter at 19. Text without a match counts as not running.
    auto const state = stat.find(") ");
    return pid != 0 && state != std::string::npos && stat[state + 2] != 'Z';
}

// Adds a release host to the plain node fixture, boils its records and log down to comparable
// text, and offers what a row's `before` may do. These members are public because the callbacks
// are lambdas outside the class.
class LadderNode : public test_support::LocalNode {
public:
    using LocalNode::models;

    void start_node(LadderCase const& test)
    {
        // start() links the fake into place only when this is true, so it has to be set before
        // that call.
        m_with_runtime = test.runtime == Runtime::installed;
        std::string extra;
        if (test.runtime != Runtime::installed) {
            // Set for both kinds of missing runtime: with Runtime::unreleased the node still
            // learns which build to ask for, and the failed install expects one download request.
            host.set_version_document(R"({"runtime_build":"b11669"})");
            // Opens a table of its own because start() appends this text after the [media] table
            // of config.toml.
            extra = "[account]\nservice_url = \"" + host.account_service_url() + "\"\n";
        }
        if (test.runtime == Runtime::released) {
            // The release's llama-server hands over to the fake, keeping its process.
            auto const tree = m_dir.path() / "tree" / "llama-b11669" / "llama-server";
            put(tree, std::string("#!/bin/sh\nexec '") + QLM_FAKE_LLAMA_SERVER + "' \"$@\"\n");
            std::filesystem::permissions(tree, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
            test_support::write_tar(m_dir.path() / "release.tar.gz", m_dir.path() / "tree");
            host.add_llama_release("b11669", RELEASE, test_support::read_file(m_dir.path() / "release.tar.gz"));
        }
        script(test.script);
        // Comes last, since it launches the node. start() adds its own poll time only when the map
        // has none, so the row's value wins.
        start(extra, {{"QLM_LLAMA_POLL_MS", test.poll_ms}, {"QLM_BASE_LLAMA", host.base()}});
    }

    // Makes one line of each start that doesn't depend on the computer or the scratch folder. A
    // start of m.gguf with -c 8192 -t 8 --jinja reads "m.gguf -c 8192 --jinja".
    std::vector<std::string> start_lines() const
    {
        std::vector<std::string> out;
        auto const folder = models().string();
        for (auto const& start : start_records()) {
            auto const& args = *start["args"].as_array();
            std::string line = std::filesystem::path(std::string(args[1].as_string().value_or(""))).filename().string();
            // Index 1 is the model's path, taken above; the port and host arguments end at index
            // 5.
            for (std::size_t i = 6; i < args.size(); ++i) {
                // Drops the flag and also the value after it, since the thread count can differ
                // between computers.
                if (args[i] == json::Value("-t") || args[i - 1] == json::Value("-t"))
                    continue;
                std::string arg(args[i].as_string().value_or(""));
                if (arg.starts_with(folder))
                    arg = "{models}" + arg.substr(folder.size());
                line += " " + arg;
            }
            out.push_back(line);
        }
        return out;
    }

    // Other warnings of the same module are left out, because the mark includes "loading ".
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> out;
        std::string_view const mark = "WARN zk_core::local: loading ";
        auto const log = m_node->log();
        for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
            // Steps back over "loading " so that the text keeps it: the mark has 29 characters and
            // that word with its space 8, so the text begins 21 after the match.
            auto const begin = at + mark.size() - std::string_view("loading ").size();
            // On a last line without a line break find gives npos, and substr then takes all that
            // is left.
            out.push_back(log.substr(begin, log.find('\n', begin) - begin));
        }
        return out;
    }

    // Ends the served process under the node, which is not told, and waits until it has ended.
    void kill_server()
    {
        auto const last = start_records().back();
        ASSERT_EQ(::kill(static_cast<pid_t>(last["pid"].as_u64().value_or(0)), SIGKILL), 0);
        // alive() counts a process its parent has not collected yet as gone, so this wait doesn't
        // depend on when the node notices. Without it the next turn could run while the old
        // process is still ending.
        ASSERT_TRUE(wait_until([&] { return !alive(last); }));
    }

    // `fields` is raw JSON for the remaining members, here "ctx" and "remove_builtin", without
    // braces or a leading comma. Rows call this with the node running, so the turn that follows
    // has to find the new file.
    void variant(std::string const& name, std::string const& base, std::string const& fields) const
    {
        put(models() / "variants" / (name + ".json"),
            R"({"name":")" + name + R"(","label":")" + name + R"(","base_file":")" + base + R"(","system":"",)"
                + R"("temperature":null,"top_p":null,"notes":"",)" + fields + "}");
    }

    fakes::FakeFileHost host;
    // Once a row fills it, it holds port 7791 until the fixture is destroyed.
    std::optional<fakes::FakeHttpServer> other_program;
    int agents = 0;
};

class Ladder
    : public LadderNode
    , public ::testing::WithParamInterface<LadderCase> { };

Object exits_with(std::string const& line)
{
    return Object {{"lines", Array {"0.00.000.100 I llama_model_loader: loading", line}}, {"exit", 1}};
}

// The memory rows walk one ladder: context 8192, then 4096, then 4096 with no layers on the
// graphics card and no warm-up. Once m.gguf has worked on the third rung its next start goes
// straight there, while n.gguf begins at the top, so the rung is kept per file. A taken port or a
// server that never gets ready ends the climb after one start.
std::vector<LadderCase> cases()
{
    auto const oom = exits_with("0.01.000.000 E ggml_vulkan: Device memory allocation failed: out of memory");
    auto const oom_reason = "ggml_vulkan: Device memory allocation failed: out of memory";
    return {
        {.name = "ThreeAttemptsThenTheMemoryMessage",
            .script = Object {{"runs", Array {oom}}},
            .turns = {{.model = "m.gguf", .error = "m.gguf does not fit in this computer's memory"}},
            .starts = {"m.gguf -c 8192 --jinja", "m.gguf -c 4096 --jinja", "m.gguf -c 4096 --jinja -ngl 0 --no-warmup"},
            .warnings = {std::string("loading m.gguf (context 8192, layers None) failed: ") + oom_reason,
                std::string("loading m.gguf (context 4096, layers None) failed: ") + oom_reason,
                std::string("loading m.gguf (context 4096, layers Some(0)) failed: ") + oom_reason},
            .serving = false},
        {.name = "TheAttemptThatWorkedIsWhereTheNextStartBegins",
            .script = Object {{"runs", Array {oom, oom, Object {}}}},
            .turns = {{.model = "m.gguf", .answer = "Hello"}, {.model = "n.gguf", .answer = "Hello"},
                {.model = "m.gguf", .answer = "Hello"}},
            .starts = {"m.gguf -c 8192 --jinja", "m.gguf -c 4096 --jinja", "m.gguf -c 4096 --jinja -ngl 0 --no-warmup",
                "n.gguf -c 8192 --jinja", "m.gguf -c 4096 --jinja -ngl 0 --no-warmup"},
            .warnings = {std::string("loading m.gguf (context 8192, layers None) failed: ") + oom_reason,
                std::string("loading m.gguf (context 4096, layers None) failed: ") + oom_reason}},
        {.name = "APortTakenByAnotherProgramStopsAtTheFirstAttempt",
            .script = Object {},
            .turns = {{.model = "m.gguf",
                .error = PORT_MESSAGE,
                .before = [](LadderNode& node) { node.other_program.emplace(std::uint16_t {7791}); }}},
            .starts = {"m.gguf -c 8192 --jinja"},
            .warnings = {"loading m.gguf (context 8192, layers None) failed: couldn't bind HTTP server socket, "
                         "hostname: 127.0.0.1, port: 7791"},
            .serving = false},
        {.name = "TheSameFileWithAnotherContextIsServedByTheRunningServer",
            .script = Object {},
            .turns = {{.model = "m.gguf", .answer = "Hello"},
                {.model = "variant:short",
                    .answer = "Hello",
                    .before = [](LadderNode& node) { node.variant("short", "m.gguf", R"("ctx":2048,"remove_builtin":false)"); }}},
            .starts = {"m.gguf -c 8192 --jinja"}},
        {.name = "AnotherTemplateRestartsTheServer",
            .script = Object {},
            .turns = {{.model = "m.gguf", .answer = "Hello"},
                {.model = "variant:plain",
                    .answer = "Hello",
                    .before =
                        [](LadderNode& node) {
                            put(node.models() / "templates" / "m.gguf.jinja", "{{ tools }}{{ messages }}");
                            // With remove_builtin true the start needs --chat-template-file, so
                            // the running server can't be kept. The variant with context 2048
                            // above differs only in context, and the server started with 8192 goes
                            // on serving it.
                            node.variant("plain", "m.gguf", R"("ctx":null,"remove_builtin":true)");
                        }}},
            .starts = {"m.gguf -c 8192 --jinja", "m.gguf -c 8192 --jinja --chat-template-file {models}/templates/m.gguf.jinja"}},
        {.name = "AServerGoneFromUnderTheRecordIsStartedAgain",
            .script = Object {},
            .turns = {{.model = "m.gguf", .answer = "Hello"},
                {.model = "m.gguf", .answer = "Hello", .before = [](LadderNode& node) { node.kill_server(); }}},
            .starts = {"m.gguf -c 8192 --jinja", "m.gguf -c 8192 --jinja"}},
        {.name = "AServerStillLoadingIsWaitedFor",
            .script = Object {{"runs", Array {Object {{"health", Array {503, 503, 503, 200}}}}}},
            .turns = {{.model = "m.gguf", .answer = "Hello"}},
            .starts = {"m.gguf -c 8192 --jinja"}},
        {.name = "AServerThatNeverAnswersIsStoppedAfterTheLastPoll",
            .script = Object {{"runs", Array {Object {{"health", Array {503}}}}}},
            .turns = {{.model = "m.gguf",
                .error = "The model runner stopped while loading m.gguf. Details: did not become ready within ten minutes"}},
            .starts = {"m.gguf -c 8192 --jinja"},
            .warnings = {"loading m.gguf (context 8192, layers None) failed: did not become ready within ten minutes"},
            .serving = false,
            .poll_ms = "0"},
        {.name = "AMissingFileTouchesNothing",
            .script = Object {},
            .turns = {{.model = "gone.gguf", .error = "The model file gone.gguf is not on this computer any more."},
                {.model = "../outside.gguf", .error = "The model file ../outside.gguf is not on this computer any more."}},
            .starts = {},
            .serving = false,
            .runtime = Runtime::unreleased},
        {.name = "AMissingRuntimeIsInstalledBeforeTheStart",
            .script = Object {},
            .turns = {{.model = "m.gguf", .answer = "Hello"}, {.model = "m.gguf", .answer = "Hello"}},
            .starts = {"m.gguf -c 8192 --jinja"},
            .runtime = Runtime::released,
            .release_downloads = 1},
        {.name = "AFailedInstallOfTheRuntimeIsSaidSo",
            .script = Object {},
            .turns = {{.model = "m.gguf", .error = "Setting up the model runner failed (it downloads once, about 30 MB): "}},
            .starts = {},
            .serving = false,
            .runtime = Runtime::unreleased,
            .release_downloads = 1},
    };
}

// The turns go to one node in order, so what an earlier turn left running or remembered counts for
// the later ones. The checks on a turn don't stop the test, so the rest of the row is still
// reported.
TEST_P(Ladder, Case)
{
    auto const& test = GetParam();
    model("m.gguf");
    model("n.gguf");
    // A real model file just outside the models folder: the turn on ../outside.gguf must be
    // refused although the file exists.
    test_support::write_gguf_model(root() / "outside.gguf");
    start_node(test);
    for (auto const& turn : test.turns) {
        SCOPED_TRACE(turn.model);
        if (turn.before)
            turn.before(*this);
        auto const frames = send(chat_on("agent-" + std::to_string(++agents), "local/" + turn.model), "Hi");
        EXPECT_EQ(texts_of(frames, "text"), turn.answer) << m_node->log();
        auto const error = texts_of(frames, "error");
        if (turn.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(turn.error), std::string::npos) << error;
    }
    EXPECT_EQ(start_lines(), test.starts);
    EXPECT_EQ(warnings(), test.warnings) << m_node->log();
    auto const records = start_records();
    // back() needs a record, so the empty list is ruled out first; a row without starts counts as
    // not serving.
    EXPECT_EQ(!records.empty() && alive(records.back()), test.serving);
    if (test.runtime == Runtime::released) {
        EXPECT_EQ(test_support::read_file(llama_dir() / "VERSION"), "b11669 vulkan");
    }
    if (test.runtime == Runtime::unreleased) {
        EXPECT_FALSE(std::filesystem::exists(llama_dir() / "llama-server"));
    }
    // Two turns on a released runtime expect 1, so the second uses what the first installed. A
    // missing model file expects 0, because the file is checked before the runtime is fetched.
    EXPECT_EQ(host.requests_for("/ggml-org/llama.cpp/releases/download/"), test.release_downloads);
}

// Gives names such as ThroughTheNode/Ladder.Case/AServerStillLoadingIsWaitedFor; GoogleTest
// requires them to be unique.
INSTANTIATE_TEST_SUITE_P(ThroughTheNode, Ladder, ::testing::ValuesIn(cases()),
    [](::testing::TestParamInfo<LadderCase> const& param) { return std::string(param.param.name); });

// Two chats on two files at once: the second start waits for the first, then ends its server and
// starts its own.
TEST_F(LadderNode, TwoFilesAtOnceTakeTurns)
{
    model("a.gguf");
    model("b.gguf");
    // The first server loads for a hundred polls: the second turn comes while it does.
    Array loading;
    for (int poll = 0; poll < 100; ++poll)
        loading.push_back(json::Value(503));
    loading.push_back(json::Value(200));
    // The first start takes the long loading and the second the empty run. At the default of 5 ms
    // a poll, the hundred polls keep the first load going for about half a second.
    start_node({.name = "", .script = Object {{"runs", Array {Object {{"health", loading}}, Object {}}}}, .turns = {}, .starts = {}});
    auto const first_chat = chat_on("ann", "local/a.gguf");
    auto const second_chat = chat_on("ben", "local/b.gguf");
    std::vector<json::Value> first;
    std::jthread a([&] { first = send(first_chat, "Hi"); });
    // Fixes the order: the turn for b.gguf is sent only once the start for a.gguf is on record.
    ASSERT_TRUE(wait_until([&] { return starts() == 1; }));
    auto const second = send(second_chat, "Hi");
    // `first` is written on the other thread, so it may be read only after this join.
    a.join();
    EXPECT_EQ(start_lines(), (std::vector<std::string> {"a.gguf -c 8192 --jinja", "b.gguf -c 8192 --jinja"}));
    EXPECT_EQ(texts_of(second, "text"), "Hello") << m_node->log();
    // A start for another file ends the first server, also under a reply still on its way.
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first.back()["type"] == json::Value("done") || first.back()["type"] == json::Value("error"));
    // Ending one server to make room for another is not a failed attempt, so it leaves no warning.
    EXPECT_EQ(warnings(), std::vector<std::string> {});
    EXPECT_TRUE(alive(start_records().back()));
    EXPECT_FALSE(alive(start_records().front()));
}

} // namespace
