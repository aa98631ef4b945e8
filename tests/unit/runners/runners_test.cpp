/*
 * Runs real child processes through a RunnerTable and checks what a caller sees of them: running
 * state, pid, exit text and log lines. Most programs are small shell scripts that print a marker
 * once they are ready. Output arrives on its own time, so the tests poll status until the marker
 * shows before they stop or inspect a program. The log and exit text outlive the process, and a
 * later start clears the exit text but adds to the log. Stops are also checked on grandchildren,
 * which must vanish along with the program that started them.
 */
#include "core/runners/runners.hpp"

#include "core/base/time.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"

#include "tests/support/process_state.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

namespace qlm::runners {
namespace {

using namespace std::chrono_literals;
using records::RunnerStatus;
using test_support::is_gone;
using test_support::TempDir;

constexpr auto LONG_WAIT = 30s; // only ever reached when something is broken

// Fields not set here keep their defaults; tests that need a working folder or variables set them
// afterwards.
config::RunnerConfig runner_of(std::string id, std::string command, std::vector<std::string> args = {})
{
    config::RunnerConfig runner;
    runner.id = std::move(id);
    runner.command = std::move(command);
    runner.args = std::move(args);
    return runner;
}

// The whole script is a single argument to sh, so it needs no extra quoting and appears unquoted
// in the start line.
config::RunnerConfig shell_runner(std::string id, std::string script)
{
    return runner_of(std::move(id), "/bin/sh", {"-c", std::move(script)});
}

// Rebuilds the first log line of a run: the script "echo up" gives "[started /bin/sh -c echo up]".
// The space after the command stays even without arguments, so /bin/true gives "[started /bin/true
// ]".
std::string started_line(config::RunnerConfig const& runner)
{
    std::string line = "[started " + runner.command + " ";
    for (std::size_t i = 0; i < runner.args.size(); ++i)
        line += (i ? " " : "") + runner.args[i];
    return line + "]";
}

// Polls status until the predicate accepts it and returns that same snapshot, so callers examine
// the state that passed and not a later one. On timeout it records a failure but still returns the
// last status, so the calling test carries on with a state that did not match.
template <typename Predicate>
RunnerStatus wait_for(RunnerTable& table, std::string_view id, Predicate done)
{
    auto const deadline = std::chrono::steady_clock::now() + LONG_WAIT;
    while (true) {
        auto now = status(table, id);
        if (done(now))
            return now;
        // Looked at only after the predicate has refused, so a state reached right at the limit
        // still counts.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "runner " << id << " never reached the state; log: "
                          << json::to_string(records::runner_status_to_value(now));
            return now;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// A runner that was never started also counts as not running and returns at once, so callers first
// assert that start succeeded.
RunnerStatus wait_ended(RunnerTable& table, std::string_view id)
{
    return wait_for(table, id, [](RunnerStatus const& s) { return !s.running; });
}

// Compares whole lines, so text that is only part of a longer line is not found.
bool holds_line(RunnerStatus const& s, std::string_view line)
{
    return std::ranges::find(s.log, line) != s.log.end();
}

// Waits for the output only and does not watch for the end: if the program ends without printing
// the line, the wait runs to its full limit.
RunnerStatus wait_line(RunnerTable& table, std::string_view id, std::string_view line)
{
    return wait_for(table, id, [&](RunnerStatus const& s) { return holds_line(s, line); });
}

bool becomes_gone(int pid)
{
    return test_support::becomes_gone(pid, LONG_WAIT);
}

// The number after `prefix` in the runner's log.
int number_after(RunnerStatus const& s, std::string_view prefix)
{
    // The first matching line wins: "child 1234" with the prefix "child " gives 1234. The text
    // after the prefix must begin with a number, or stoi throws.
    for (auto const& line : s.log) {
        if (line.starts_with(prefix))
            return std::stoi(line.substr(prefix.size()));
    }
    ADD_FAILURE() << "no line starting with " << prefix;
    return -1;
}

TEST(Runners, ANeverStartedRunnerHasNothing)
{
    RunnerTable table;
    EXPECT_EQ(json::to_string(records::runner_status_to_value(status(table, "nobody"))),
        R"({"exit":null,"log":[],"pid":null,"running":false,"started_at":null})");
}

TEST(Runners, StartingARunningProgramAgainChangesNothing)
{
    RunnerTable table;
    // With exec the shell becomes the sleep, so the recorded pid is that of the long-running
    // program itself and no shell stays in between.
    auto runner = shell_runner("r", "echo up; exec sleep 1000");
    ASSERT_TRUE(start(table, runner));
    auto first = wait_line(table, "r", "up");
    ASSERT_TRUE(first.running);
    // Both optionals are checked here because the lines below dereference the start time and
    // compare the pid.
    ASSERT_TRUE(first.pid && first.started_at);
    auto started = time::parse_rfc3339(*first.started_at);
    EXPECT_TRUE(started) << *first.started_at;
    EXPECT_TRUE(first.started_at->ends_with("+00:00")) << *first.started_at;

    // The second start reports success yet launches nothing: the pid and start time stay, and the
    // log gains no second start line.
    ASSERT_TRUE(start(table, runner));
    auto again = status(table, "r");
    EXPECT_EQ(again.pid, first.pid);
    EXPECT_EQ(again.started_at, first.started_at);
    EXPECT_EQ(again.log, (std::vector<std::string> {started_line(runner), "up"}));
    EXPECT_EQ(again.exit, std::nullopt);
}

TEST(Runners, AnEndedProgramLeavesItsExitTextUntilTheNextStart)
{
    RunnerTable table;
    auto failing = shell_runner("r", "echo one; echo two; exit 3");
    ASSERT_TRUE(start(table, failing));
    auto ended = wait_ended(table, "r");
    EXPECT_EQ(ended.exit, "exited: exit code: 3");
    EXPECT_EQ(ended.pid, std::nullopt);
    EXPECT_EQ(ended.started_at, std::nullopt);
    // The answer that notices the end already holds the program's last words.
    EXPECT_EQ(ended.log, (std::vector<std::string> {started_line(failing), "one", "two"}));
    // Asking does not use up the exit text; a second status gives it again.
    EXPECT_EQ(status(table, "r").exit, "exited: exit code: 3");

    // Started again: no exit text while it runs, the old lines before the new start line.
    auto second = shell_runner("r", "echo second; exec sleep 1000");
    ASSERT_TRUE(start(table, second));
    auto running = wait_line(table, "r", "second");
    EXPECT_TRUE(running.running);
    EXPECT_EQ(running.exit, std::nullopt);
    EXPECT_EQ(running.log,
        (std::vector<std::string> {started_line(failing), "one", "two", started_line(second), "second"}));
}

TEST(Runners, ASignalEndingAndAStartLineWithoutArguments)
{
    RunnerTable table;
    // $$ is the shell's own pid, so the program ends by a signal and has no exit code to report.
    ASSERT_TRUE(start(table, shell_runner("killed", "kill -9 $$")));
    EXPECT_EQ(wait_ended(table, "killed").exit, "exited: signal: 9 (SIGKILL)");

    auto bare = runner_of("bare", "/bin/true");
    ASSERT_TRUE(start(table, bare));
    auto ended = wait_ended(table, "bare");
    EXPECT_EQ(ended.log, (std::vector<std::string> {"[started /bin/true ]"}));
    EXPECT_EQ(ended.exit, "exited: exit code: 0");
}

TEST(Runners, ExitStatusTexts)
{
    struct Case {
        ExitStatus status;
        char const* text;
    };
    // A code that is negative as an int, such as 0xC0000005 after the cast, is written in hex,
    // while 255 stays decimal. A signal with a known name gets it in brackets; 200 is written as a
    // bare number.
    Case const cases[] = {
        {{.code = 0}, "exit code: 0"},
        {{.code = 3}, "exit code: 3"},
        {{.code = 255}, "exit code: 255"},
        {{.code = static_cast<int>(0xC000'0005U)}, "exit code: 0xc0000005"},
        {{.signal = SIGKILL}, "signal: 9 (SIGKILL)"},
        {{.signal = SIGTERM}, "signal: 15 (SIGTERM)"},
        {{.signal = 200}, "signal: 200"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(exit_status_text(c.status), c.text);
    }
}

TEST(Runners, TheLogKeepsTheNewest400Lines)
{
    RunnerTable table;
    // The loop prints 401 lines, and with the start line that makes 402. A limit of 400 must
    // therefore drop exactly the oldest two.
    ASSERT_TRUE(
        start(table, shell_runner("r", "i=1; while [ $i -le 401 ]; do echo line$i; i=$((i+1)); done")));
    auto ended = wait_ended(table, "r");
    ASSERT_EQ(ended.log.size(), 400U);
    // The start line and the first line are gone.
    EXPECT_EQ(ended.log.front(), "line2");
    EXPECT_EQ(ended.log.back(), "line401");
}

TEST(Runners, StopSendsSigtermFirstAndRecordsTheStop)
{
    RunnerTable table;
    // A shell runs its trap only once the foreground command has ended, so the short sleeps let it
    // answer SIGTERM soon.
    ASSERT_TRUE(start(table,
        shell_runner("r", "trap 'echo got TERM; exit 0' TERM; echo ready; while :; do sleep 0.05; done")));
    // Without this wait, SIGTERM could arrive before the trap is set and end the shell without its
    // last line.
    wait_line(table, "r", "ready");
    stop(table, "r");
    // Asked straight away, with no polling: when stop returns, the end, the exit text and the last
    // log lines must already be recorded.
    auto stopped = status(table, "r");
    EXPECT_FALSE(stopped.running);
    EXPECT_EQ(stopped.exit, "stopped");
    // The program heard SIGTERM and had its say (beside the shell's word on its killed sleep)
    // before the stop line.
    EXPECT_TRUE(holds_line(stopped, "got TERM"));
    EXPECT_EQ(stopped.log.back(), "[stopped]");

    // Stopping again, or stopping what never ran, changes nothing.
    stop(table, "r");
    stop(table, "never");
    auto again = status(table, "r");
    EXPECT_EQ(again.log, stopped.log);
    EXPECT_EQ(again.exit, "stopped");
    EXPECT_EQ(json::to_string(records::runner_status_to_value(status(table, "never"))),
        R"({"exit":null,"log":[],"pid":null,"running":false,"started_at":null})");
}

TEST(Runners, AStopTakesTheProgramsOwnChildrenWithIt)
{
    RunnerTable table;
    // The grandchild ignores SIGTERM, so only the kill of the whole group ends it.
    ASSERT_TRUE(
        start(table, shell_runner("r", "sh -c 'trap \"\" TERM; exec sleep 1000' & echo child $!; wait")));
    // The child's number is not known in advance, so the wait looks for the prefix instead of a
    // whole line.
    auto running = wait_for(table, "r", [](RunnerStatus const& s) {
        return std::ranges::any_of(s.log, [](auto& l) { return l.starts_with("child "); });
    });
    int const child = number_after(running, "child ");
    ASSERT_GT(child, 0);
    // Shows that the grandchild was alive before the stop; otherwise its absence afterwards would
    // prove nothing.
    ASSERT_FALSE(is_gone(child));
    stop(table, "r");
    // Polled, because the grandchild is not a direct child of this process and so cannot be waited
    // on for its end.
    EXPECT_TRUE(becomes_gone(child));
    EXPECT_EQ(status(table, "r").exit, "stopped");
}

TEST(SlowRunners, AProgramThatIgnoresSigtermIsKilledAfterTheGrace)
{
    RunnerTable table;
    // The trap prints but does not exit, so the loop goes on after SIGTERM and only SIGKILL can
    // end it.
    ASSERT_TRUE(start(table,
        shell_runner("r", "trap 'echo ignoring TERM' TERM; echo ready; while :; do sleep 0.05; done")));
    wait_line(table, "r", "ready");
    auto const before = std::chrono::steady_clock::now();
    stop(table, "r");
    // Only a lower bound is checked: the program must get its full grace, while the extra time
    // taken depends on the machine.
    EXPECT_GE(std::chrono::steady_clock::now() - before, STOP_GRACE);
    auto stopped = status(table, "r");
    // SIGKILL cannot be trapped, so this line shows that SIGTERM was delivered first.
    EXPECT_TRUE(holds_line(stopped, "ignoring TERM"));
    EXPECT_EQ(stopped.log.back(), "[stopped]");
    EXPECT_EQ(stopped.exit, "stopped");
}

TEST(Runners, StopEveryStopsEachProgramAsStopDoes)
{
    RunnerTable table;
    ASSERT_TRUE(start(table,
        shell_runner("a", "trap 'echo got TERM; exit 0' TERM; echo ready; while :; do sleep 0.05; done")));
    // The grandchild ignores SIGTERM, so only the kill of the whole group ends it.
    ASSERT_TRUE(
        start(table, shell_runner("b", "sh -c 'trap \"\" TERM; exec sleep 1000' & echo child $!; wait")));
    wait_line(table, "a", "ready");
    auto running = wait_for(table, "b", [](RunnerStatus const& s) {
        return std::ranges::any_of(s.log, [](auto& l) { return l.starts_with("child "); });
    });
    // Read before the stop, while the grandchild's line is known to be in the snapshot.
    int const child = number_after(running, "child ");

    stop_every(table);
    EXPECT_TRUE(becomes_gone(child));
    for (auto id : {"a", "b"}) {
        SCOPED_TRACE(id);
        auto const after = status(table, id);
        EXPECT_FALSE(after.running);
        EXPECT_EQ(after.exit, "stopped");
        EXPECT_EQ(after.log.back(), "[stopped]");
    }
    EXPECT_TRUE(holds_line(status(table, "a"), "got TERM"));
    // No child entries are left, yet status still answered above with log and exit text, so those
    // must not depend on the child entry.
    EXPECT_TRUE(table.children.empty());
}

TEST(Runners, AHurriedStopKillsWithoutWaiting)
{
    RunnerTable table;
    ASSERT_TRUE(start(table,
        shell_runner("r", "trap 'echo got TERM; exit 0' TERM; echo ready; while :; do sleep 0.05; done")));
    auto const ready = wait_line(table, "r", "ready");
    // The stop is requested before the call, so the token is already set when stop_every receives
    // it and the programs get no grace.
    std::stop_source hurry;
    hurry.request_stop();
    stop_every(table, hurry.get_token());
    // The pid comes from the earlier snapshot, since a runner that has ended reports none.
    EXPECT_TRUE(becomes_gone(static_cast<int>(*ready.pid)));
    auto const after = status(table, "r");
    // Killed before SIGTERM came, so the program never had its say.
    EXPECT_FALSE(holds_line(after, "got TERM"));
    EXPECT_EQ(after.exit, "stopped");
}

TEST(Runners, StopAllKillsEverythingWithoutLogLinesOrExitTexts)
{
    RunnerTable table;
    // This runner ends on its own before stop_all, so the last check can show that an exit text
    // already recorded is left alone.
    ASSERT_TRUE(start(table, shell_runner("ended", "exit 4")));
    EXPECT_EQ(wait_ended(table, "ended").exit, "exited: exit code: 4");
    ASSERT_TRUE(start(table, shell_runner("a", "echo a; exec sleep 1000")));
    ASSERT_TRUE(start(table, shell_runner("b", "sleep 1000 & echo grandchild $!; wait")));
    auto a = wait_line(table, "a", "a");
    auto b = wait_for(table, "b", [](RunnerStatus const& s) {
        return std::ranges::any_of(s.log, [](auto& l) { return l.starts_with("grandchild "); });
    });
    int const grandchild = number_after(b, "grandchild ");

    stop_all(table);
    EXPECT_TRUE(becomes_gone(static_cast<int>(*a.pid)));
    EXPECT_TRUE(becomes_gone(static_cast<int>(*b.pid)));
    EXPECT_TRUE(becomes_gone(grandchild));
    for (auto id : {"a", "b"}) {
        SCOPED_TRACE(id);
        auto after = status(table, id);
        EXPECT_FALSE(after.running);
        // Differs from stop and stop_every, which record "stopped" and add a closing log line;
        // here the killed runners end with no exit text at all.
        EXPECT_EQ(after.exit, std::nullopt);
        EXPECT_FALSE(holds_line(after, "[stopped]"));
    }
    EXPECT_EQ(status(table, "ended").exit, "exited: exit code: 4");
}

TEST(Runners, AProgramThatCannotStartChangesNothing)
{
    TempDir dir;
    RunnerTable table;
    // Gives the runner a log and an exit text first, so that the cases below can show a failed
    // start leaves both untouched and adds no start line.
    ASSERT_TRUE(start(table, shell_runner("r", "echo earlier; exit 2")));
    auto before = wait_ended(table, "r");

    struct Case {
        char const* name;
        config::RunnerConfig runner;
        std::string error;
    };
    auto in_missing_folder = runner_of("r", "/bin/true");
    // This subfolder is never created. The program itself exists, so the error must come from
    // entering the folder, and its text names both.
    in_missing_folder.cwd = (dir.path() / "gone").string();
    Case const cases[] = {
        {"missing program", runner_of("r", "/nonexistent/qlm-runner"),
            "could not start '/nonexistent/qlm-runner': No such file or directory"},
        {"not on the path", runner_of("r", "qlm-no-such-program"),
            "could not start 'qlm-no-such-program': No such file or directory"},
        {"missing folder", in_missing_folder,
            "could not start '/bin/true': cannot enter working folder '" + (dir.path() / "gone").string()
                + "': No such file or directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = start(table, c.runner);
        // The failure comes back from start itself and does not show up later as the exit text of
        // a program that ran.
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().full_text(), c.error);
        auto after = status(table, "r");
        EXPECT_EQ(after.log, before.log);
        EXPECT_EQ(after.exit, before.exit);
        EXPECT_FALSE(after.running);
    }
}

TEST(Runners, TheProgramGetsItsFolderAndVariables)
{
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "work");
    // HOME points at the temporary folder, so ~/work must resolve to the folder made above and pwd
    // must print its full path.
    test_support::ScopedEnv home("HOME", dir.path().c_str());
    test_support::ScopedEnv inherited("QLM_INHERITED", "kept");
    RunnerTable table;
    // With no input to read, read meets the end of file at once and the script prints "no input".
    // Were the program handed an open terminal instead, it would wait there and never end.
    auto runner = shell_runner("r", "pwd; echo \"$QLM_ONE $QLM_INHERITED\"; read line || echo no input");
    runner.cwd = "~/work";
    // Added to the inherited environment instead of replacing it: the script prints both variables
    // as "one kept".
    runner.env = {{"QLM_ONE", "one"}};
    ASSERT_TRUE(start(table, runner));
    auto ended = wait_ended(table, "r");
    EXPECT_EQ(ended.log,
        (std::vector<std::string> {
            started_line(runner), (dir.path() / "work").string(), "one kept", "no input"}));
}

TEST(Runners, OutputThatIsNotTextOrIsHugeNeverStopsTheReaders)
{
    TempDir dir;
    // This file is a gate: the flood of output starts only once it exists, so the first lines can
    // be checked before the log limit pushes them out.
    auto const go = dir.path() / "go";
    RunnerTable table;
    // Invalid UTF-8 first, a line over the piece size, then 10 MB while the program runs on.
    ASSERT_TRUE(start(table,
        shell_runner("r",
            "printf 'bad \\377\\376 bytes\\n'; head -c 100000 /dev/zero | tr '\\0' y; echo; "
            "while [ ! -e '"
                + go.string()
                + "' ]; do sleep 0.02; done; "
                  "yes 0123456789012345678901234567890123456789012345678901234567890123456789 | head -c "
                  "10485760; "
                  "echo done >&2; exec sleep 1000")));
    // The bytes written as octal 377 and 376 are not valid UTF-8, and each becomes one replacement
    // character, EF BF BD.
    auto first = wait_line(table, "r", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
    // Four entries are expected before the gate opens: the start line, the line with bad bytes,
    // and the long line in two pieces.
    first = wait_for(table, "r", [](RunnerStatus const& s) { return s.log.size() >= 4; });
    ASSERT_GE(first.log.size(), 4U);
    // A line over MAX_LINE_BYTES is cut and not dropped: the first piece is exactly that long, and
    // the remainder of the 100000 bytes becomes an entry of its own.
    EXPECT_EQ(first.log[2], std::string(MAX_LINE_BYTES, 'y'));
    EXPECT_EQ(first.log[3], std::string(100000 - MAX_LINE_BYTES, 'y'));

    test_support::put(go, "");
    // If reading stopped partway, the pipe would fill and the script would block before reaching
    // this word. It goes to standard error while the flood goes to standard output, so both
    // streams must be read.
    auto done = wait_line(table, "r", "done");
    EXPECT_TRUE(done.running);
    EXPECT_EQ(done.log.size(), MAX_LOG_LINES);
    stop(table, "r");
}

TEST(Runners, MediaEngineLinesGoToTheNodesLog)
{
    TempDir dir;
    auto log_path = dir.path() / "test.log";
    // The process-wide log can be installed once; this test is the only one here that does.
    ASSERT_TRUE(
        log::install(QLM_MUST(log::Filter::parse("info")), QLM_MUST(fs::File::open_append(log_path))));
    RunnerTable table;
    ASSERT_TRUE(start(table, shell_runner(std::string(MEDIA_ENGINE), "echo engine ready")));
    ASSERT_TRUE(start(table, shell_runner("other", "echo other ready")));
    wait_ended(table, MEDIA_ENGINE);
    wait_ended(table, "other");
    log_line(table, MEDIA_ENGINE, "by hand");
    // Read only after both programs were seen to end, by which time their last lines have been
    // taken in.
    auto const text = test_support::get(log_path);
    // Lines of the MEDIA_ENGINE runner are copied to the process log at info level behind "engine:
    // ", its start line included, while the other runner's output stays out.
    EXPECT_NE(text.find(" INFO zk_core::runners: engine: engine ready\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" INFO zk_core::runners: engine: [started /bin/sh -c echo engine ready]\n"),
        std::string::npos)
        << text;
    // Looked for without a level in front, unlike the two lines above.
    EXPECT_NE(text.find("zk_core::runners: engine: by hand\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("other ready"), std::string::npos) << text;
}

TEST(Runners, DroppingTheTableKillsItsPrograms)
{
    // Declared outside the block because the table is destroyed at its end and can no longer be
    // asked. Nothing calls stop, so the table's destruction alone must end the program.
    int pid = 0;
    {
        RunnerTable table;
        ASSERT_TRUE(start(table, shell_runner("r", "exec sleep 1000")));
        pid = static_cast<int>(*status(table, "r").pid);
    }
    EXPECT_TRUE(becomes_gone(pid));
}

TEST(Runners, PresetsAsTheSettingsPageGetsThem)
{
    std::string text;
    // Joins the presets one to a line, so adding, removing or reordering one fails the comparison
    // as well.
    for (auto const& preset : presets())
        text += config::runner_config_to_json(preset) + "\n";
    // The pieces holding the names use the delimiter x because those names end in a bracket
    // followed by a quote, which would close a plain raw string early.
    EXPECT_EQ(text,
        R"x({"id":"comfyui","name":"ComfyUI you installed yourself (images, video, music)",)x"
        R"("command":"~/ComfyUI/venv/bin/python","args":["main.py","--listen","127.0.0.1","--port","8188"],)"
        R"("cwd":"~/ComfyUI","env":{},"autostart":false,"health_url":"http://127.0.0.1:8188/system_stats",)"
        R"("description":"Then set the ComfyUI address under Images, video, music → Advanced."})"
        "\n"
        R"x({"id":"ollama","name":"Ollama (only if it is not already a system service)","command":"ollama",)x"
        R"("args":["serve"],"cwd":null,"env":{},"autostart":false,"health_url":"http://127.0.0.1:11434/api/tags",)"
        R"("description":"Its models then appear under Your models."})"
        "\n");
}

} // namespace
} // namespace qlm::runners
