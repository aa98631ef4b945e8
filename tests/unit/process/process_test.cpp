/*
 * Runs real child processes, mostly small shell commands, to check starting, streaming, waiting,
 * stopping and capturing, and then tests line splitting and UTF-8 repair on their own. Most
 * process tests go one of two ways: Process::create gives a live object whose pipes and status the
 * test drives, while Process::run takes the whole life of the child in one call and returns its
 * output. Tests of process groups learn the pid of a grandchild through a pipe or a file and look
 * at that pid afterwards. Commands often print a word first, so that the test acts only once the
 * child has reached a known point.
 */
#include "core/base/text.hpp"
#include "core/process/process.hpp"

#include "tests/support/process_state.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qlm {
namespace {

using qlm::test_support::TempDir;
using test_support::is_gone;

using namespace std::chrono_literals;

constexpr auto LONG_WAIT = 10s; // only ever reached when something is broken

// The permissions are set last, so a file can be made read-only after its text is in it.
void write_file(std::filesystem::path const& path, std::string const& text, std::filesystem::perms perms)
{
    // The stream is a temporary that is closed at the end of this statement. A script still open
    // for writing could fail to start with "Text file busy".
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, perms);
}

// A failure is recorded without stopping the test, and an empty result is returned so that the
// caller can go on comparing.
CapturedOutput run_ok(ProcessOptions options)
{
    auto output = Process::run(std::move(options), {.time_limit = LONG_WAIT});
    EXPECT_TRUE(output) << output.error().full_text();
    return output ? std::move(*output) : CapturedOutput {};
}

// Pipes both outputs for tests that read lines; standard input keeps its default mode unless the
// test changes it.
ProcessOptions piped_shell(std::string command)
{
    auto options = ProcessOptions::shell(std::move(command));
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    return options;
}

bool becomes_gone(int pid)
{
    return test_support::becomes_gone(pid, LONG_WAIT);
}

// Reads until the stream reports Closed. Any other error, such as a timeout, fails the test but
// also ends the loop. The wait applies to each line and not to the whole stream.
std::vector<OutputLine> read_all_lines(Process& process, OutputStream stream)
{
    std::vector<OutputLine> lines;
    while (true) {
        auto line = process.read_line(stream, LONG_WAIT);
        if (!line) {
            EXPECT_TRUE(line.error().is(ErrorKind::Closed)) << line.error().full_text();
            return lines;
        }
        lines.push_back(std::move(*line));
    }
}

TEST(Process, ArgumentVectorReachesTheProgramUntouched)
{
    struct Case {
        char const* name;
        std::vector<std::string> args;
    };
    Case const cases[] = {
        {"plain", {"a", "b"}},
        {"spaces", {"two words", "  padded  "}},
        {"quotes", {"'single'", "\"double\"", "it's"}},
        {"empty", {"", "x", ""}},
        {"no expansion", {"$HOME", "$(echo hi)", "`id`", "*", "~"}},
        {"no shell syntax", {"a; echo b", "x | y", "&&", ">out", "\\n"}},
        {"newline and utf-8", {"line\nbreak", "h\xC3\xA9llo \xE2\x82\xAC"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.program = "printf"; // found on PATH
        // printf repeats its format until the arguments are used up, so the brackets show where
        // each argument starts and ends: "", "x", "" prints <><x><>. An argument that was split,
        // joined or dropped changes the output.
        options.args = {"<%s>"};
        options.args.insert(options.args.end(), c.args.begin(), c.args.end());
        std::string expected;
        for (auto const& arg : c.args)
            expected += "<" + arg + ">";
        auto output = run_ok(options);
        EXPECT_EQ(output.stdout_bytes, expected);
        EXPECT_EQ(output.status, ExitStatus {.code = 0});
    }
}

TEST(Process, ShellModeHandsTheTextToTheShell)
{
    // The doubled backslash leaves \n for the shell's printf to turn into a newline. The pipe
    // belongs to the second command only, so tr does not touch the 3.
    auto options = ProcessOptions::shell("echo $((1 + 2)); printf '%s\\n' \"$QLM_GREETING\" | tr a-z A-Z");
    options.env["QLM_GREETING"] = "hello";
    EXPECT_EQ(run_ok(options).stdout_bytes, "3\nHELLO\n");
}

TEST(Process, EnvironmentIsInheritedChangedOrCleared)
{
    struct Case {
        char const* name;
        bool clear;
        std::vector<std::string> remove;
        std::map<std::string, std::string> set;
        std::string variable;
        std::string expected;
    };
    // Removal is applied before the new entries, so a variable that is both removed and set ends
    // up set. The first case also holds where the test itself runs without HOME.
    Case const cases[] = {
        {"inherited", false, {}, {}, "HOME", std::getenv("HOME") ? std::getenv("HOME") : "(unset)"},
        {"set", false, {}, {{"QLM_NEW", "a b=c"}}, "QLM_NEW", "a b=c"},
        {"set empty", false, {}, {{"QLM_NEW", ""}}, "QLM_NEW", ""},
        {"override", false, {}, {{"HOME", "/elsewhere"}}, "HOME", "/elsewhere"},
        {"removed", false, {"HOME"}, {}, "HOME", "(unset)"},
        {"removed then set", false, {"HOME"}, {{"HOME", "/again"}}, "HOME", "/again"},
        {"cleared", true, {}, {}, "HOME", "(unset)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The form ${NAME-text} without a colon uses the text only when the variable is unset,
        // which keeps "set empty" apart from "removed".
        auto options = ProcessOptions::shell("printf '%s' \"${" + c.variable + "-(unset)}\"");
        options.clear_env = c.clear;
        options.env_remove = c.remove;
        options.env = c.set;
        EXPECT_EQ(run_ok(options).stdout_bytes, c.expected);
    }

    // A cleared environment holds exactly the entries given.
    ProcessOptions only;
    // A full path is used because the cleared environment has no PATH. The output is expected in
    // key order, ALSO before ONLY, not in the order written below.
    only.program = "/usr/bin/env";
    only.clear_env = true;
    only.env = {{"ONLY", "1"}, {"ALSO", "two"}};
    EXPECT_EQ(run_ok(only).stdout_bytes, "ALSO=two\nONLY=1\n");
}

TEST(Process, ProgramIsLookedUpOnTheChildsPath)
{
    TempDir dir;
    write_file(dir.path() / "qlm-tool", "#!/bin/sh\necho tool \"$@\"\n", std::filesystem::perms::owner_all);
    ProcessOptions options;
    options.program = "qlm-tool";
    options.args = {"ran"};
    // The folder is on the child's PATH only, so a lookup on the test's own PATH would not find
    // the tool. The missing first entry must be skipped without ending the search.
    options.env["PATH"] = "/nonexistent:" + dir.path().string() + ":/usr/bin:/bin";
    EXPECT_EQ(run_ok(options).stdout_bytes, "tool ran\n");
}

TEST(Process, WorkingFolderIsUsed)
{
    TempDir dir;
    // pwd -P prints the path with symbolic links resolved, so the comparison relies on the path of
    // the temporary folder having none.
    auto options = ProcessOptions::shell("pwd -P");
    options.cwd = dir.path();
    EXPECT_EQ(run_ok(options).stdout_bytes, dir.path().string() + "\n");
}

TEST(Process, StartFailuresAreClearErrors)
{
    TempDir dir;
    // With no execute bit set at all, starting the file is refused even when the tests run as
    // root.
    write_file(dir.path() / "not-executable", "#!/bin/sh\n", std::filesystem::perms::owner_read);
    struct Case {
        char const* name;
        std::string program;
        std::optional<std::filesystem::path> cwd;
        ErrorKind kind;
        std::string text;
    };
    // A bad working folder and a missing program both end in "No such file or directory", so the
    // text for the folder has to say which step failed.
    Case const cases[] = {
        {"not on the path", "qlm-no-such-program", {}, ErrorKind::NotFound,
            "failed to start 'qlm-no-such-program': No such file or directory"},
        {"missing path", "/nonexistent/tool", {}, ErrorKind::NotFound,
            "failed to start '/nonexistent/tool': No such file or directory"},
        {"not executable", (dir.path() / "not-executable").string(), {}, ErrorKind::Permission,
            "failed to start '" + (dir.path() / "not-executable").string() + "': Permission denied"},
        {"a folder", "/", {}, ErrorKind::Permission, "failed to start '/': Permission denied"},
        {"bad working folder", "true", dir.path() / "missing", ErrorKind::NotFound,
            "failed to start 'true': cannot enter working folder '" + (dir.path() / "missing").string()
                + "': No such file or directory"},
        {"no program", "", {}, ErrorKind::InvalidInput, "failed to start '': no program given"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.program = c.program;
        options.cwd = c.cwd;
        // The error must come from create itself, not from a later wait, even when it is only
        // found at the moment the program is to be executed.
        auto process = Process::create(options);
        ASSERT_FALSE(process);
        EXPECT_EQ(process.error().full_text(), c.text);
        EXPECT_EQ(process.error().kind(), c.kind);
    }
    // The failed children were reaped: none is left for us.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // waitpid returns 0 while some child still runs; -1 with ECHILD means there is no child of any
    // kind. A child left behind by an earlier test in the same program would therefore also show
    // up here.
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, ChildrenInheritNoOtherDescriptors)
{
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0); // deliberately without close-on-exec
    // This process stays alive during the listing, so the parent also holds open the ends of its
    // pipes, which must not reach the next child either.
    auto other = Process::create(piped_shell("cat"));
    ASSERT_TRUE(other);
    // $$ is the shell, and the trailing "true" keeps the shell from replacing itself with ls.
    // Otherwise the listing could show ls's own descriptor for the folder it is reading.
    auto output = run_ok(ProcessOptions::shell("ls /proc/$$/fd; true"));
    EXPECT_EQ(output.stdout_bytes, "0\n1\n2\n");
    ::close(leaked[0]);
    ::close(leaked[1]);
}

TEST(Process, StdinRoundTripThroughCat)
{
    auto options = piped_shell("cat");
    options.stdin_mode = Stdio::Pipe;
    auto process = QLM_MUST(Process::create(options));

    // Nothing has been written yet, so cat has nothing to echo. The timeout must leave the process
    // usable for the steps that follow.
    auto none = process.read_line(OutputStream::Stdout, 20ms);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(ErrorKind::Timeout));

    // "wor" has no newline yet, so it is held back until the next write completes it as "world".
    ASSERT_TRUE(process.write_stdin("hello\nwor"));
    EXPECT_EQ(process.read_line(OutputStream::Stdout, LONG_WAIT).value().text, "hello");
    ASSERT_TRUE(process.write_stdin("ld\nno newline"));
    EXPECT_EQ(process.read_line(OutputStream::Stdout, LONG_WAIT).value().text, "world");
    // Closing gives cat its end of input. It then exits, and the text left without a newline comes
    // out as a last line before Closed is reported.
    process.close_stdin();
    EXPECT_EQ(process.read_line(OutputStream::Stdout, LONG_WAIT).value().text, "no newline");
    auto ended = process.read_line(OutputStream::Stdout, LONG_WAIT);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is(ErrorKind::Closed));

    auto late = process.write_stdin("late");
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(ErrorKind::Closed));
    EXPECT_EQ(process.wait().value(), ExitStatus {.code = 0});
}

TEST(Process, WritingToAChildThatStoppedReadingFailsQuietly)
{
    auto options = ProcessOptions::shell("exit 0");
    options.stdin_mode = Stdio::Pipe;
    auto process = QLM_MUST(Process::create(options));
    // Waiting first makes sure that the reading end of the pipe is gone, so the write below fails
    // every time and does not race the child's exit.
    ASSERT_TRUE(process.wait());
    // Without care this raises SIGPIPE and ends the test program.
    auto written = process.write_stdin("nobody reads this\n");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is(ErrorKind::Closed));
    EXPECT_EQ(written.error().full_text(), "writing to the standard input of '/bin/sh': Broken pipe");
}

// The test writes everything before it reads a single line. If nobody emptied the output
// meanwhile, cat would block on its full output pipe, stop reading its input, and leave both sides
// waiting for each other.
TEST(Process, ManyMegabytesThroughStdinAndBackDoNotDeadlock)
{
    auto options = piped_shell("cat");
    options.stdin_mode = Stdio::Pipe;
    auto process = QLM_MUST(Process::create(options));
    // Each line is 999 characters and a newline, so 4000 of them make 4,000,000 bytes, far more
    // than a pipe holds by default.
    std::string line(999, 'x');
    line += '\n';
    std::string block;
    for (int i = 0; i < 4000; ++i)
        block += line;
    ASSERT_TRUE(process.write_stdin(block)); // 4 MB: only works while its output is drained
    process.close_stdin();
    auto lines = read_all_lines(process, OutputStream::Stdout);
    ASSERT_EQ(lines.size(), 4000u);
    EXPECT_EQ(lines.back().text, std::string(999, 'x'));
    EXPECT_TRUE(process.wait().value().success());
}

TEST(Process, ChattyChildOnBothOutputsNeverBlocks)
{
    // 3 MB on each output at once, while nobody looks at the lines until the child has exited.
    std::string const line(99, 'o');
    // Each output gets 30000 lines of 99 characters and a newline, 3,000,000 bytes. The first
    // pipeline runs in the background so that both write at once, and "wait" keeps the shell alive
    // until it has ended.
    std::string const command
        = "yes " + line + " | head -n 30000 & yes " + line + " | head -n 30000 >&2; wait";

    {
        auto process = QLM_MUST(Process::create(piped_shell(command)));
        // Both levels are checked: the call can fail, and a successful call gives an empty value
        // when the time runs out.
        auto status = process.wait_for(LONG_WAIT);
        ASSERT_TRUE(status && *status) << "the child stalled";
        EXPECT_EQ(read_all_lines(process, OutputStream::Stdout).size(), 30000u);
        EXPECT_EQ(read_all_lines(process, OutputStream::Stderr).size(), 30000u);
    }
    {
        std::atomic<int> out = 0;
        std::atomic<int> err = 0;
        auto options = piped_shell(command);
        // Only lines equal to the expected text are counted, so lines that were torn or run
        // together lower the total.
        options.on_stdout_line = [&](OutputLine got) { out += got.text == line; };
        options.on_stderr_line = [&](OutputLine got) { err += got.text == line; };
        auto process = QLM_MUST(Process::create(options));
        // The end of the output is awaited before the counters are read, since an exit status
        // alone does not say that the last lines have been handed out.
        ASSERT_TRUE(process.wait_output_end(LONG_WAIT));
        EXPECT_TRUE(process.wait().value().success());
        EXPECT_EQ(out.load(), 30000);
        EXPECT_EQ(err.load(), 30000);
    }
    {
        auto output = run_ok(ProcessOptions::shell(command));
        EXPECT_EQ(output.stdout_bytes.size(), 30000u * 100);
        EXPECT_EQ(output.stderr_bytes.size(), 30000u * 100);
    }
}

TEST(Process, LinesSurviveInvalidUtf8AndCrlf)
{
    // The shell's printf turns the octal escapes into bytes. \377 and \376 are never valid in
    // UTF-8 and become one replacement character each, while \303\251 is a valid two-byte
    // character and stays. A carriage return is dropped only directly before a newline.
    std::string const command
        = "printf 'ok\\r\\nbad \\377\\376 x\\r\\nlone\\rcr\\n\\n\\303\\251t\\303\\251\\nlast'";
    std::vector<OutputLine> const expected = {
        {"ok"},
        {"bad \xEF\xBF\xBD\xEF\xBF\xBD x"},
        {"lone\rcr"},
        {""},
        {"\xC3\xA9t\xC3\xA9"},
        {"last"},
    };

    auto process = QLM_MUST(Process::create(piped_shell(command)));
    EXPECT_EQ(read_all_lines(process, OutputStream::Stdout), expected);

    // The mutex and the list are declared before the process and so outlive it, which the callback
    // needs because it can still run while the process is being destroyed.
    std::mutex mutex;
    std::vector<OutputLine> seen;
    auto options = piped_shell(command + " >&2");
    options.on_stderr_line = [&](OutputLine line) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(line));
    };
    {
        auto with_callback = QLM_MUST(Process::create(options));
        ASSERT_TRUE(with_callback.wait());
    } // destroying hands out what was written before the end
    // The comparison takes the same lock as the callback, so it sees a complete list.
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, expected);
}

TEST(Process, OverlongLinesComeInPieces)
{
    // Four entries come out only if 2500000 is more than twice and at most three times
    // DEFAULT_MAX_LINE_BYTES; a change of that limit outside the range needs another size here.
    // The flag marks a piece whose line goes on in the next entry.
    auto options = piped_shell("head -c 2500000 /dev/zero | tr '\\0' x; echo; echo after");
    auto process = QLM_MUST(Process::create(options));
    auto lines = read_all_lines(process, OutputStream::Stdout);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], (OutputLine {std::string(DEFAULT_MAX_LINE_BYTES, 'x'), true}));
    EXPECT_EQ(lines[1], (OutputLine {std::string(DEFAULT_MAX_LINE_BYTES, 'x'), true}));
    EXPECT_EQ(lines[2], (OutputLine {std::string(2500000 - 2 * DEFAULT_MAX_LINE_BYTES, 'x'), false}));
    EXPECT_EQ(lines[3], (OutputLine {"after", false}));
}

TEST(Process, ExitCodesAndSignals)
{
    struct Case {
        char const* command;
        ExitStatus expected;
    };
    // The shell sends the signal to itself, so the status holds the signal. Had a child of the
    // shell died instead, the shell would report it as an ordinary exit code of 128 plus the
    // signal number, 143 for SIGTERM.
    Case const cases[] = {
        {"exit 0", {.code = 0}},
        {"exit 3", {.code = 3}},
        {"exit 255", {.code = 255}},
        {"kill -TERM $$", {.signal = SIGTERM}},
        {"kill -KILL $$", {.signal = SIGKILL}},
        {"kill -SEGV $$", {.signal = SIGSEGV}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto process = QLM_MUST(Process::create(ProcessOptions::shell(c.command)));
        EXPECT_EQ(process.wait().value(), c.expected);
        // Asking again gives the same answer.
        EXPECT_EQ(process.try_wait().value(), c.expected);
        EXPECT_EQ(process.wait_for(0ms).value(), c.expected);
    }
}

TEST(Process, WaitForTimesOutThenKillEndsTheWholeGroup)
{
    // The shell prints the pid of its background sleep and then stays busy itself, so there are
    // two processes in the group to end.
    auto process = QLM_MUST(Process::create(piped_shell("sleep 100 & echo $!; sleep 100")));
    int grandchild = std::stoi(process.read_line(OutputStream::Stdout, LONG_WAIT).value().text);
    EXPECT_FALSE(is_gone(grandchild));

    // An empty value means that the child is still running, which is not an error.
    EXPECT_EQ(process.try_wait().value(), std::nullopt);
    EXPECT_EQ(process.wait_for(50ms).value(), std::nullopt);
    ASSERT_TRUE(process.kill());
    EXPECT_EQ(process.wait().value(), ExitStatus {.signal = SIGKILL});
    // The grandchild is not ours to wait for, so its end is polled. It can only have come from a
    // signal to the group, since its sleep would last 100 seconds.
    EXPECT_TRUE(becomes_gone(grandchild));
    // Once reaped the group is no longer ours to signal: kill does nothing.
    EXPECT_TRUE(process.kill());
}

TEST(Process, TerminateEscalatesToKill)
{
    struct Case {
        char const* name;
        char const* command;
        ExitStatus expected;
    };
    // An ignored signal stays ignored in the programs a shell starts, so in the second case the
    // sleeps survive SIGTERM as well and only SIGKILL ends them.
    Case const cases[] = {
        {"ends on SIGTERM", "echo ready; exec sleep 100", {.signal = SIGTERM}},
        {"ignores SIGTERM", "trap '' TERM; echo ready; sleep 100; sleep 100", {.signal = SIGKILL}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto process = QLM_MUST(Process::create(piped_shell(c.command)));
        // "ready" is printed after the trap is set. Without this wait SIGTERM could arrive first
        // and end the shell that is meant to ignore it.
        ASSERT_EQ(process.read_line(OutputStream::Stdout, LONG_WAIT).value().text, "ready");
        EXPECT_EQ(process.terminate(100ms).value(), c.expected);
    }
}

TEST(Process, TerminateAlsoEndsWhatTheProgramLeftInItsGroup)
{
    // The grandchild ignores SIGTERM and would outlive its parent without the final SIGKILL.
    auto process
        = QLM_MUST(Process::create(piped_shell("(trap '' TERM; exec sleep 100) & echo $!; exec sleep 100")));
    int grandchild = std::stoi(process.read_line(OutputStream::Stdout, LONG_WAIT).value().text);
    // The status is that of the program itself, which ends on SIGTERM; the later SIGKILL for the
    // rest of the group does not change it.
    EXPECT_EQ(process.terminate(LONG_WAIT).value(), ExitStatus {.signal = SIGTERM});
    EXPECT_TRUE(becomes_gone(grandchild));
}

TEST(Process, DestroyingKillsARunningChildAndReapsIt)
{
    int pid = 0;
    {
        auto process = QLM_MUST(Process::create(piped_shell("echo started; exec sleep 100")));
        ASSERT_EQ(process.read_line(OutputStream::Stdout, LONG_WAIT).value().text, "started");
        // The pid is kept outside the block because the object is gone when it is checked.
        pid = process.pid();
    }
    // A pid as the answer would mean a zombie that was still to be collected, and 0 a child still
    // running. An error means that the destructor has already waited for it.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "not reaped";
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, DestroyingLeavesWhatAnEndedProgramStartedAlone)
{
    int background = 0;
    {
        // The background sleep sends its outputs to /dev/null. If it kept the pipes, the end of
        // output would not come until it finished.
        auto process = QLM_MUST(Process::create(piped_shell("sleep 100 >/dev/null 2>&1 & echo $!")));
        background = std::stoi(process.read_line(OutputStream::Stdout, LONG_WAIT).value().text);
        ASSERT_TRUE(process.wait_output_end(LONG_WAIT));
        // The exit has to be seen before the block ends, because destroying a process that still
        // runs kills its whole group.
        ASSERT_TRUE(process.wait_for(LONG_WAIT).value());
    }
    EXPECT_FALSE(is_gone(background));
    ::kill(background, SIGKILL);
}

TEST(Process, ManyThreadsWaitAtOnce)
{
    // The shell blocks on "read" until the test writes a line, so the threads can begin waiting
    // while it is still running.
    auto options = ProcessOptions::shell("read line");
    options.stdin_mode = Stdio::Pipe;
    auto process = QLM_MUST(Process::create(options));
    std::vector<std::thread> waiters;
    std::atomic<int> exited = 0;
    for (int i = 0; i < 4; ++i) {
        // Odd threads wait without a limit and even ones with a limit, so both ways of waiting
        // compete for one exit status. The index is captured by value because the loop goes on
        // changing it.
        waiters.emplace_back([&, i] {
            auto status = i % 2 ? process.wait().value() : process.wait_for(LONG_WAIT).value().value();
            exited += status.code == 0;
        });
    }
    std::thread poller([&] {
        while (!process.try_wait().value())
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(process.write_stdin("go\n"));
    for (auto& waiter : waiters)
        waiter.join();
    poller.join();
    EXPECT_EQ(exited.load(), 4);
}

TEST(Process, ThreadsSpawningAtOnceKeepTheirPipesApart)
{
    // A pipe end leaking into another thread's child would keep a cat from seeing end-of-input.
    std::atomic<int> good = 0;
    // Four threads with five rounds each give the 20 good results expected below; a process that
    // fails to start is skipped and so lowers the count.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                auto options = piped_shell("cat");
                options.stdin_mode = Stdio::Pipe;
                auto process = Process::create(options);
                if (!process)
                    continue;
                std::string text = fmt::format("thread {} round {}", t, round);
                // Writes race the child's end by design; what is under test is that they do not break it.
                (void)process->write_stdin(text + "\n");
                process->close_stdin();
                auto line = process->read_line(OutputStream::Stdout, LONG_WAIT);
                auto status = process->wait_for(LONG_WAIT);
                // The order matters: each result is checked before it is dereferenced, and the
                // status must be both present and successful.
                good += line && line->text == text && status && *status && (*status)->success();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), 20);
}

TEST(Process, ReadLineNeedsAQueuedPipe)
{
    // Neither stream can be read by line: standard output has no pipe, and the lines of standard
    // error go to the callback. The answer must be InvalidInput rather than the Timeout that a
    // wait of 0 ms could suggest.
    auto options = ProcessOptions::shell("true");
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Pipe;
    options.on_stderr_line = [](OutputLine) {};
    auto process = QLM_MUST(Process::create(options));
    for (auto stream : {OutputStream::Stdout, OutputStream::Stderr}) {
        auto line = process.read_line(stream, 0ms);
        ASSERT_FALSE(line);
        EXPECT_TRUE(line.error().is(ErrorKind::InvalidInput));
    }
    EXPECT_TRUE(process.wait().value().success());
}

TEST(Process, RunCapturesBytesAsWritten)
{
    // Unlike the line functions, run keeps the carriage return and the invalid byte. An exit code
    // other than 0 is part of the result and not an error.
    auto output = run_ok(ProcessOptions::shell("printf 'a\\r\\nb\\377'; printf 'oops' >&2; exit 7"));
    EXPECT_EQ(output.stdout_bytes, "a\r\nb\xFF");
    EXPECT_EQ(output.stderr_bytes, "oops");
    EXPECT_EQ(output.status, ExitStatus {.code = 7});
    EXPECT_FALSE(output.stdout_truncated);

    auto options = ProcessOptions::shell("printf 0123456789abcdef; printf short >&2");
    // The limit counts for each output separately: 16 bytes are cut to 10 while the 5 on the other
    // output stay whole, although together 15 are kept. Going over the limit does not make the run
    // fail.
    auto limited = Process::run(options, {.time_limit = LONG_WAIT, .max_output_bytes = 10});
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->stdout_bytes, "0123456789");
    EXPECT_TRUE(limited->stdout_truncated);
    EXPECT_EQ(limited->stderr_bytes, "short");
    EXPECT_FALSE(limited->stderr_truncated);
}

TEST(Process, RunTimeLimitKillsTheGroup)
{
    TempDir dir;
    auto pid_file = dir.path() / "pid";
    // The pid goes through a file because a run that times out returns an error and no output.
    // "wait" keeps the shell alive past the limit.
    auto options = ProcessOptions::shell("sleep 100 & echo $! > '" + pid_file.string() + "'; wait");
    auto output = Process::run(options, {.time_limit = 300ms});
    ASSERT_FALSE(output);
    EXPECT_TRUE(output.error().is(ErrorKind::Timeout));
    EXPECT_EQ(output.error().full_text(), "'/bin/sh' did not finish within 300 ms");
    int grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(becomes_gone(grandchild));
}

TEST(Process, RunTimeLimitCanLeaveTheProgramRunning)
{
    TempDir dir;
    auto pid_file = dir.path() / "pid";
    // exec lets sleep take over the shell's pid, so the pid written to the file is that of the
    // program still running after the timeout.
    auto options = ProcessOptions::shell("echo $$ > '" + pid_file.string() + "'; exec sleep 100");
    auto output = Process::run(options, {.time_limit = 1s, .after_timeout = AfterTimeout::LeaveRunning});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().full_text(), "'/bin/sh' did not finish within 1 s");
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    // The value stays 0 if the file could not be read, and kill with pid 0 would signal the test
    // program's own process group.
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(is_gone(pid));
    ::kill(pid, SIGKILL);
    // Reaped in the background once it ends, so no zombie stays behind.
    auto deadline = std::chrono::steady_clock::now() + LONG_WAIT;
    // A process that has ended keeps its entry in /proc until it is reaped, so the entry going
    // away shows more than that the program stopped.
    while (std::filesystem::exists("/proc/" + std::to_string(pid))
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(Process, RunCanAnswerOnceTheProgramEndedThoughAChildHoldsItsOutputs)
{
    TempDir dir;
    auto pid_file = dir.path() / "pid";
    // The background sleep inherits both outputs and holds them open for 100 seconds, so waiting
    // for the end of output would run into the time limit of 60 seconds.
    auto options = ProcessOptions::shell(
        "sleep 100 & echo $! > '" + pid_file.string() + "'; echo done; echo oops >&2; exit 2");
    // Once the shell has exited, the outputs get 100 ms more and the run then succeeds with what
    // has arrived by that time.
    auto output = Process::run(options, {.time_limit = 60s, .output_after_exit = 100ms});
    ASSERT_TRUE(output) << output.error().full_text();
    EXPECT_EQ(output->status, ExitStatus {.code = 2});
    EXPECT_EQ(output->stdout_bytes, "done\n");
    EXPECT_EQ(output->stderr_bytes, "oops\n");
    int child = 0;
    std::ifstream(pid_file) >> child;
    ASSERT_GT(child, 0);
    EXPECT_FALSE(is_gone(child)) << "the child in the background was stopped";
    ::kill(child, SIGKILL);

    // A child that closes the outputs within the time given has its output in the answer.
    output = Process::run(ProcessOptions::shell("(sleep 0.2; echo late) & echo early"),
        {.time_limit = 60s, .output_after_exit = 60s});
    ASSERT_TRUE(output) << output.error().full_text();
    // "late" is written about 0.2 s after the shell has exited, well inside the 60 seconds allowed
    // for it.
    EXPECT_EQ(output->stdout_bytes, "early\nlate\n");
}

// Feeds the input in pieces that end at the given positions, which must be ascending and within
// the input. For "abcde" and cuts {2, 4} the pieces are "ab", "cd" and "e".
std::vector<OutputLine> split(std::string_view input, std::size_t max, std::vector<std::size_t> const& cuts)
{
    LineSplitter splitter(max);
    std::vector<OutputLine> lines;
    auto emit = [&](OutputLine line) { lines.push_back(std::move(line)); };
    std::size_t at = 0;
    for (auto cut : cuts) {
        splitter.feed(input.substr(at, cut - at), emit);
        at = cut;
    }
    splitter.feed(input.substr(at), emit);
    // finish comes once, after the last piece, and hands out a line that had no newline.
    splitter.finish(emit);
    return lines;
}

TEST(LineSplitter, SplitsLinesTheSameWayHoweverTheInputIsCut)
{
    std::string const euro = "\xE2\x82\xAC";
    struct Case {
        char const* name;
        std::string input;
        std::size_t max;
        std::vector<OutputLine> expected;
    };
    // The limit counts bytes without the line ending, so "abcd\r\n" fits in 4. A character is not
    // split: "ab" and the three bytes of the euro sign would make 5, so the piece ends after "ab",
    // and the next one holds the euro sign and "c", exactly 4.
    std::vector<Case> const cases = {
        {"plain", "a\nbb\n", 100, {{"a"}, {"bb"}}},
        {"unfinished last line", "a\nb", 100, {{"a"}, {"b"}}},
        {"empty lines", "\n\n", 100, {{""}, {""}}},
        {"crlf", "a\r\nb\r\n", 100, {{"a"}, {"b"}}},
        {"cr kept elsewhere", "a\rb\n\r\r\n", 100, {{"a\rb"}, {"\r"}}},
        {"cr at the end without newline", "a\r", 100, {{"a\r"}}},
        {"exactly the limit", "abcd\nabcd\r\n", 4, {{"abcd"}, {"abcd"}}},
        {"one over", "abcde\n", 4, {{"abcd", true}, {"e"}}},
        {"long", "0123456789\nx", 4, {{"0123", true}, {"4567", true}, {"89"}, {"x"}}},
        {"long unfinished", "012345678", 4, {{"0123", true}, {"4567", true}, {"8"}}},
        {"cut before a character", "ab" + euro + "cd\n", 4, {{"ab", true}, {euro + "c", true}, {"d"}}},
        {"invalid bytes", "\xFF\xC3(\n", 100, {{"\xEF\xBF\xBD\xEF\xBF\xBD("}}},
    };
    // The fixed seed gives the same cuts on every run, so a failure can be repeated.
    std::mt19937 random(20240611);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.input, c.max, {}), c.expected);
        for (int round = 0; round < 200; ++round) {
            std::vector<std::size_t> cuts;
            // Starting at 1 avoids an empty first piece, and counting upwards gives the ascending
            // order that split needs. Any inner position can be cut, even inside a character or
            // between a carriage return and its newline.
            for (std::size_t i = 1; i < c.input.size(); ++i) {
                if (random() % 3 == 0)
                    cuts.push_back(i);
            }
            ASSERT_EQ(split(c.input, c.max, cuts), c.expected);
        }
    }
}

TEST(LineSplitter, ReplacesEachInvalidSequence)
{
    std::string const bad = "\xEF\xBF\xBD";
    struct Case {
        char const* name;
        std::string input;
        std::string expected;
    };
    // A sequence that begins correctly but breaks off counts as one error, so E2 82 gives one
    // replacement. E0 cannot be followed by 80, so in E0 80 AF the first byte fails alone and the
    // two others are stray, which gives three. The NUL case passes its length because a plain
    // literal would end at the NUL.
    Case const cases[] = {
        {"ascii", "plain", "plain"},
        {"valid", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"stray continuation", "a\x80z", "a" + bad + "z"},
        {"overlong", "\xC0\xAF", bad + bad},
        {"overlong three bytes", "\xE0\x80\xAF", bad + bad + bad},
        {"surrogate", "\xED\xA0\x80", bad + bad + bad},
        {"past U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
        {"truncated at the end", "x\xE2\x82", "x" + bad},
        {"truncated before ascii",
            "\xE2\x82"
            "A",
            bad + "A"},
        {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::to_valid_utf8(c.input), c.expected);
    }
}

} // namespace
} // namespace qlm
