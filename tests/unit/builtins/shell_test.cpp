#include "core/builtins/builtins.hpp"

#include "core/json/json.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace qlm::builtins {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;

std::string xs(std::size_t count)
{
    return std::string(count, 'x');
}

// The shell tool over one shared folder, as an agent that may use all of it.
class ShellTool : public testing::Test {
protected:
    void SetUp() override
    {
        shared = m_root.path() / "shared";
        stdfs::create_directories(shared / "sub");
        context.roots = {shared};
        context.data_root = m_root.path() / "data";
    }

    Result<Output> shell(std::string command, std::string cwd = {}, config::AgentSpec spec = {})
    {
        agents::AgentEntry agent;
        agent.spec = std::move(spec);
        json::Object input {{"command", std::move(command)}};
        if (!cwd.empty())
            input.insert_or_assign("cwd", std::move(cwd));
        return run_builtin(&context, agent, "shell", "run", json::Value(std::move(input)));
    }
    std::string answer(std::string command, std::string cwd = {}, config::AgentSpec spec = {})
    {
        auto result = shell(std::move(command), std::move(cwd), std::move(spec));
        return result ? result->text : "error: " + result.error().message();
    }

    TempDir m_root;
    stdfs::path shared;
    BuiltinContext context;
};

TEST_F(ShellTool, AnswersOutputErrorOutputAndExitAsOneText)
{
    struct Case {
        char const* name;
        std::string command;
        std::string expected;
    };
    std::string const marker = "\n\u2026[truncated]";
    Case const cases[] = {
        {"no output", "true", "[exit 0]"},
        {"standard error only", "echo oops >&2", "[stderr]\noops\n\n[exit 0]"},
        {"error after output, never mixed", "echo err >&2; echo out", "out\n\n[stderr]\nerr\n\n[exit 0]"},
        {"invalid UTF-8", "printf 'a\\377b\\300'", "a\uFFFDb\uFFFD\n[exit 0]"},
        {"200,000 bytes", "head -c 200000 /dev/zero | tr '\\0' x", xs(102'400) + marker},
        {"a character across the cut", "head -c 102399 /dev/zero | tr '\\0' x; printf '\\303\\251 and more'",
            xs(102'399) + marker},
        {"exactly 102,400 bytes with the exit line", "head -c 102391 /dev/zero | tr '\\0' x",
            xs(102'391) + "\n[exit 0]"},
        {"102,400 bytes of output lose the exit line", "head -c 102400 /dev/zero | tr '\\0' x",
            xs(102'400) + marker},
        {"waiting for input reads its end", "read line; echo \"got [$line] $?\"", "got [] 1\n\n[exit 0]"},
        {"a non-zero exit", "echo out; exit 3", "out\n\n[exit 3]"},
        {"ended by a signal", "echo before; kill -KILL $$", "before\n\n[exit 137]"},
        {"blanks around are trimmed", "printf '\\n\\n  text  '", "text  \n[exit 0]"},
        {"the command text goes to sh untouched", "printf '%s|' \"a b\" 'c'", "a b|c|\n[exit 0]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const got = answer(c.command);
        EXPECT_EQ(got.size(), c.expected.size());
        EXPECT_TRUE(got == c.expected) << got.substr(0, 300);
    }
}

TEST_F(ShellTool, RunCommandStartsProgramsWithTheirArgumentsAsGiven)
{
    ProcessOptions options;
    options.program = "printf";
    options.args = {"[%s]", "one two", "--", "-x"};
    auto ran = run_command(&context, options);
    ASSERT_TRUE(ran) << ran.error().full_text();
    EXPECT_EQ(*ran, "[one two][--][-x]\n[exit 0]");

    options.program = "no-such-program-here";
    ran = run_command(&context, options);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "failed to start 'no-such-program-here': No such file or directory");

    // Without a context the node's own limit applies.
    EXPECT_EQ(run_command(nullptr, ProcessOptions::shell("exit 4")).value_or(""), "[exit 4]");
}

TEST_F(ShellTool, RunsInTheFolderItIsGivenOrTheAgentsFirstFolder)
{
    auto const sub = (shared / "sub").string();
    EXPECT_EQ(answer("pwd"), shared.string() + "\n\n[exit 0]");
    EXPECT_EQ(answer("pwd", "sub"), sub + "\n\n[exit 0]");
    EXPECT_EQ(answer("pwd", sub), sub + "\n\n[exit 0]");

    config::AgentSpec narrow;
    narrow.folders = std::vector<std::string> {sub};
    EXPECT_EQ(answer("pwd", "", narrow), sub + "\n\n[exit 0]");

    // Outside: refused, and nothing runs.
    auto const marker = m_root.path() / "ran";
    auto refused = shell("touch " + marker.string(), m_root.path().string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
        m_root.path().string() + " is outside the folders this agent may use: " + shared.string());
    refused = shell("touch " + marker.string(), "../..");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(stdfs::exists(marker));

    // Nothing shared: an empty cwd leaves the node's own folder, any other is refused.
    context.roots.clear();
    EXPECT_EQ(answer("pwd"), stdfs::current_path().string() + "\n\n[exit 0]");
    EXPECT_TRUE(answer("pwd", "sub").starts_with("error: No folders are shared with Quillmere yet."));
}

TEST_F(ShellTool, AChildPastTheTimeLimitRunsOnAndIsReapedWhenItEnds)
{
    context.process_timeout = std::chrono::seconds(1);
    auto const fifo = m_root.path() / "hold";
    auto const pid_file = m_root.path() / "pid";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The shell becomes cat, which waits for the test to open the pipe. Run as the tool runs it,
    // outside the sandbox, whose process numbers are not the machine's.
    auto result = run_command(
        &context, ProcessOptions::shell("echo $$ > " + pid_file.string() + "; exec cat " + fifo.string()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "command timed out after 1 s");

    std::string pid;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid.empty() || pid.back() != '\n') {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never wrote its pid";
        std::ifstream in(pid_file);
        pid.assign(std::istreambuf_iterator<char>(in), {});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid.pop_back();
    auto const proc = stdfs::path("/proc") / pid;
    ASSERT_TRUE(stdfs::exists(proc)) << "the child was stopped";
    {
        std::ifstream stat(proc / "stat");
        std::string line;
        std::getline(stat, line);
        EXPECT_EQ(line.find(") Z "), std::string::npos) << line;
    }

    int const writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ::close(writer);
    while (stdfs::exists(proc)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the ended child was not reaped";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

long peak_kib()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(ShellTool, SlowAChildThatPrintsAGibibyteCostsNoMoreThanItsAnswer)
{
    // The peak resident memory starts again from what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    auto const before = peak_kib();
    ASSERT_GT(before, 0);
    auto const got = answer("head -c 1073741824 /dev/zero | tr '\\0' y; echo end >&2");
    EXPECT_EQ(got, std::string(102'400, 'y') + "\n\u2026[truncated]");
    // Holding the output would take a gibibyte; what is kept takes a few hundred KiB.
    EXPECT_LT(peak_kib() - before, 64 * 1024);
}

} // namespace
} // namespace qlm::builtins
