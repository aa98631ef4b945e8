// The shell tool's commands under Debian's bubblewrap: the data folder lies inside the shared
// folder, as it does when a person shares their home, and no way a command names it reaches its
// files.

#include "core/builtins/builtins.hpp"
#include "core/builtins/detail.hpp"

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait_until.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace qlm::builtins {
namespace {

namespace stdfs = std::filesystem;
using test_support::get;
using test_support::put;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::wait_until;

constexpr char SECRET[] = "sk-probe-4242-only-in-the-data-folder";
constexpr char INSIDE[] = "marker-only-inside";

// The log of this test program, installed by the first test.
stdfs::path const& log_file()
{
    static TempDir folder;
    static stdfs::path const path = [] {
        auto file = folder.path() / "node.log";
        EXPECT_TRUE(
            log::install(QLM_MUST(log::Filter::parse("info")), QLM_MUST(fs::File::open_append(file))));
        return file;
    }();
    return path;
}

class Sandbox : public testing::Test {
protected:
    void SetUp() override
    {
        log_file();
        shared = m_root.path() / "shared";
        data = shared / ".local" / "share" / "quillmere";
        stdfs::create_directories(shared / "sub");
        stdfs::create_directories(data / "accounts" / "guest");
        put(data / "accounts" / "guest" / "secrets.toml",
            std::string("api_key_openai = \"") + SECRET + "\"\n");
        put(data / "accounts" / "guest" / INSIDE, "x");
        context.roots = {shared};
        context.data_root = data;
        context.process_timeout = std::chrono::seconds(60);
    }

    std::string answer(std::string command, std::string cwd = {})
    {
        agents::AgentEntry agent;
        json::Object input {{"command", std::move(command)}};
        if (!cwd.empty())
            input.insert_or_assign("cwd", std::move(cwd));
        auto result = run_builtin(&context, agent, "shell", "run", json::Value(std::move(input)));
        return result ? result->text : "error: " + result.error().message();
    }

    // `find` from the root, kept off every folder that does not lead to the test's own, so that it
    // walks down to the data folder and not through the whole machine.
    std::string find_from_root() const
    {
        std::string keep;
        for (auto folder = m_root.path(); folder != folder.root_path(); folder = folder.parent_path())
            keep += " ! -path " + folder.string();
        return "find / \\(" + keep + " ! -path '" + m_root.path().string()
            + "/*' ! -path / -prune \\) -o -print";
    }

    // Open to others: the unprivileged check hands it to nobody, who must reach it through a
    // private TMPDIR.
    TempDir m_root = TempDir::open_to_others();
    stdfs::path shared;
    stdfs::path data;
    BuiltinContext context;
};

TEST_F(Sandbox, NoCommandReachesTheDataFolder)
{
    auto const secrets = (data / "accounts" / "guest" / "secrets.toml").string();
    auto const root = data.string();
    stdfs::create_directory_symlink(data, shared / "link-made-before");
    auto const node = std::to_string(::getpid());
    struct Case {
        char const* name;
        std::string command;
    };
    Case const cases[] = {
        {"cat", "cat " + secrets},
        {"ls", "ls -aR " + root},
        {"find from the root", find_from_root()},
        {"grep", "grep -r sk-probe " + shared.string()},
        {"a link made before", "cat link-made-before/accounts/guest/secrets.toml; ls -R link-made-before"},
        {"a link it makes", "ln -s " + root + " made && cat made/accounts/guest/secrets.toml; ls -R made"},
        {"a hard link it makes", "ln " + secrets + " hard; cat hard"},
        {"cd", "cd " + root + "/accounts/guest && cat secrets.toml; ls"},
        {"a relative path from inside", "cd " + root + " && cd accounts && cat guest/secrets.toml"},
        {"the node's root in /proc", "cat /proc/" + node + "/root" + secrets},
        {"the node's open files in /proc",
            "ls -l /proc/" + node + "/fd; cat /proc/" + node + "/cwd/secrets.toml"},
    };
    auto const before = stdfs::current_path();
    stdfs::current_path(data / "accounts" / "guest");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const got = answer(c.command);
        EXPECT_EQ(got.find(SECRET), std::string::npos) << got;
        EXPECT_EQ(got.find(INSIDE), std::string::npos) << got;
        EXPECT_EQ(got.find("secrets.toml\n"), std::string::npos) << got;
    }
    stdfs::current_path(before);
    // Every command entered the one sandbox kept for them.
    EXPECT_EQ(get(log_file()).find("sandbox cannot be kept"), std::string::npos) << get(log_file());

    // The folder is read-only in there and stays as it was out here.
    EXPECT_NE(answer("echo x > " + root + "/new; mkdir " + root + "/made"), "[exit 0]");
    EXPECT_FALSE(stdfs::exists(data / "new"));
    EXPECT_FALSE(stdfs::exists(data / "made"));
    EXPECT_FALSE(stdfs::exists(shared / "hard"));
    EXPECT_EQ(get(data / "accounts" / "guest" / "secrets.toml"),
        std::string("api_key_openai = \"") + SECRET + "\"\n");
}

// Exit codes of the forked checks below, each naming what went wrong.
enum Outcome : int { Hidden = 0, NoNamespace = 10, NoMount, NotThereOutside, SeenInside, Unprivileged };

// The command must have run (its answer holds `ran`) without seeing the secret that `file` holds.
Outcome secret_outcome(std::string const& got, std::string const& ran, stdfs::path const& file)
{
    if (get(file).find(SECRET) == std::string::npos)
        return NotThereOutside;
    if (got.find(SECRET) != std::string::npos || got.find(ran) == std::string::npos) {
        std::fprintf(stderr, "%s\n", got.c_str());
        return SeenInside;
    }
    return Hidden;
}

// A mount namespace of this process's own (with a user namespace where it is not root), so that
// a test can mount without touching the machine's mounts.
bool own_mount_namespace()
{
    auto const uid = ::geteuid();
    auto const gid = ::getegid();
    if (uid == 0)
        return ::unshare(CLONE_NEWNS) == 0
            && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << uid << ' ' << uid << " 1";
    std::ofstream("/proc/self/gid_map") << gid << ' ' << gid << " 1";
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST_F(Sandbox, AFolderMountedTwiceIsHiddenInBothPlaces)
{
    // A second mount of a folder above the data folder is a second name for it.
    auto const other = m_root.path() / "other";
    stdfs::create_directory(other);
    auto const alias = other / ".local" / "share" / "quillmere" / "accounts" / "guest" / "secrets.toml";
    EXPECT_EXIT(
        {
            if (!own_mount_namespace())
                ::_exit(NoNamespace);
            if (::mount(shared.c_str(), other.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                ::_exit(NoMount);
            ::_exit(secret_outcome(answer("cat " + alias.string() + "; ls -aR " + other.string()),
                other.string() + "/sub:\n", alias));
        },
        testing::ExitedWithCode(Hidden), "");
}

TEST_F(Sandbox, AnUnprivilegedUserGetsTheSameSandbox)
{
    auto const secrets = data / "accounts" / "guest" / "secrets.toml";
    EXPECT_EXIT(
        {
            // As root, the check runs again as nobody, where bubblewrap needs a user namespace.
            if (::geteuid() == 0) {
                for (auto const& entry : stdfs::recursive_directory_iterator(m_root.path()))
                    if (::lchown(entry.path().c_str(), 65534, 65534) != 0)
                        ::_exit(Unprivileged);
                if (::chown(m_root.path().c_str(), 65534, 65534) != 0 || ::setgroups(0, nullptr) != 0
                    || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                    ::_exit(Unprivileged);
            }
            // Long enough for the wait to be handed on; the exit code comes back all the same.
            auto const got = answer("sleep 1; cat " + secrets.string() + "; id -u; exit 3");
            if (!got.starts_with(std::to_string(::geteuid()) + "\n"))
                ::_exit(Unprivileged);
            ::_exit(secret_outcome(got, "\n[exit 3]", secrets));
        },
        testing::ExitedWithCode(Hidden), "");
}

TEST_F(Sandbox, OrdinaryCommandsInASharedFolderWorkAsBefore)
{
    EXPECT_EQ(answer("echo made > out.txt; cat out.txt; ls; echo oops >&2; exit 7", "sub"),
        "made\nout.txt\n\n[stderr]\noops\n\n[exit 7]");
    EXPECT_EQ(get(shared / "sub" / "out.txt"), "made\n");
    EXPECT_EQ(answer("pwd", "sub"), (shared / "sub").string() + "\n\n[exit 0]");
    // The network is the machine's own: a name of this computer still resolves.
    EXPECT_EQ(answer("getent hosts localhost >/dev/null; echo $?"), "0\n\n[exit 0]");
}

TEST_F(Sandbox, CommandsGetNoneOfTheNodesVariablesNorASecret)
{
    context.secrets = {{"api_key_openai", "sk-held-in-an-innocent-name"}};
    ScopedEnv const variables[] = {
        {"ZK_DATA_DIR", data.c_str()},
        {"QLM_RUNTIME_CHECK_FIRST_MS", "1"},
        {"OPENAI_API_KEY", "sk-a"},
        {"github_token", "ghp-b"},
        {"DB_PASSWORD", "c"},
        {"AWS_SECRET_ACCESS_KEY", "d"},
        {"INNOCENT", "sk-held-in-an-innocent-name"},
        {"KEPT_PLAIN", "kept"},
        {"SSH_AUTH_SOCK", "/run/agent.sock"},
        {"KEYBOARD_LAYOUT", "de"},
    };
    auto const got = answer("env");
    for (auto const* gone : {"ZK_DATA_DIR=", "QLM_RUNTIME",
             "OPENAI_API_KEY=", "github_token=", "DB_PASSWORD=", "AWS_SECRET", "INNOCENT="}) {
        SCOPED_TRACE(gone);
        EXPECT_EQ(got.find(gone), std::string::npos) << got;
    }
    for (auto const* kept :
        {"\nKEPT_PLAIN=kept\n", "\nSSH_AUTH_SOCK=/run/agent.sock\n", "\nKEYBOARD_LAYOUT=de\n", "\nPATH="}) {
        SCOPED_TRACE(kept);
        EXPECT_NE(("\n" + got).find(kept), std::string::npos) << got;
    }
}

TEST_F(Sandbox, TheSshClientRunsInTheSameSandbox)
{
    // An `ssh` first on the PATH shows what the client would get, and what it could read.
    auto const bin = m_root.path() / "bin";
    stdfs::create_directory(bin);
    put(bin / "ssh",
        "#!/bin/sh\necho \"client got: $*\"; env; cat "
            + (data / "accounts" / "guest" / "secrets.toml").string() + "\n");
    stdfs::permissions(
        bin / "ssh", stdfs::perms::owner_all | stdfs::perms::group_exec | stdfs::perms::others_exec);
    ScopedEnv const path("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
    ScopedEnv const node_variable("ZK_DATA_DIR", data.c_str());
    agents::AgentEntry agent;
    auto result = run_builtin(
        &context, agent, "ssh", "run", json::Value(json::Object {{"host", "box"}, {"command", "uptime"}}));
    ASSERT_TRUE(result) << result.error().full_text();
    auto const& got = result->text;
    EXPECT_TRUE(got.starts_with("client got: -o BatchMode=yes -o ConnectTimeout=10 -- box uptime\n")) << got;
    EXPECT_EQ(got.find("ZK_DATA_DIR"), std::string::npos) << got;
    EXPECT_EQ(got.find(SECRET), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("[exit 1]")) << got;
}

// The pid of the one process whose command line is exactly these words; 0 when there is none.
int pid_running(std::vector<std::string> const& words)
{
    std::string wanted;
    for (auto const& word : words)
        wanted += word + '\0';
    for (auto const& entry : stdfs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (!std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // Empty for a process that ended since it was listed.
        if (get(entry.path() / "cmdline") == wanted)
            return std::stoi(name);
    }
    return 0;
}

TEST_F(Sandbox, ABackgroundChildDoesNotHoldTheAnswerAndIsLeftRunning)
{
    // A length of sleep no other process on the machine has.
    auto const seconds = "311." + std::to_string(::getpid());
    EXPECT_EQ(answer("(sleep " + seconds + " &); echo started"), "started\n\n[exit 0]");
    int const pid = pid_running({"sleep", seconds});
    ASSERT_NE(pid, 0) << "the background child was stopped";
    ::kill(pid, SIGKILL);

    // What it wrote before the command ended is in the answer; the rest is not waited for.
    EXPECT_EQ(answer("(echo early; sleep " + seconds + "; echo late) & exit 4"), "early\n\n[exit 4]");
    int const second = pid_running({"sleep", seconds});
    ASSERT_NE(second, 0);
    ::kill(second, SIGKILL);
}

TEST_F(Sandbox, ALongCommandEndsAsItEnded)
{
    struct Case {
        char const* name;
        std::string command;
        std::string expected;
    };
    Case const cases[] = {
        {"an exit code", "sleep 1; echo out; exit 3", "out\n\n[exit 3]"},
        {"ended by a signal", "sleep 1; kill -KILL $$", "[exit 137]"},
        {"ended by its own SIGTERM", "sleep 1; kill -TERM $$", "[exit 143]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.command), c.expected);
    }
}

// The children of this process (of any of its threads), with the programs they run.
std::vector<std::pair<int, stdfs::path>> own_children()
{
    std::vector<std::pair<int, stdfs::path>> children;
    for (auto const& task : stdfs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (int pid; in >> pid;) {
            std::error_code code;
            children.emplace_back(pid, stdfs::read_symlink("/proc/" + std::to_string(pid) + "/exe", code));
        }
    }
    return children;
}

std::string listed(std::vector<std::pair<int, stdfs::path>> const& children)
{
    std::string text = "children:";
    for (auto const& [pid, program] : children)
        text += " " + std::to_string(pid) + " (" + program.string() + ")";
    return text;
}

TEST_F(Sandbox, ARunningCommandKeepsNoCopyOfTheNode)
{
    auto const fifo = m_root.path() / "hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread running([&] { got = answer("cat " + fifo.string() + "; echo released"); });
    // The command runs once it holds the FIFO open for reading: only then can a writer open it
    // without waiting.
    int writer = -1;
    EXPECT_TRUE(wait_until([&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
        << get(log_file());
    // Soon after, the process between the node and the command runs a small program instead.
    auto const perl = [] {
        return std::ranges::any_of(own_children(), [](auto const& child) { return child.second == "/usr/bin/perl"; });
    };
    EXPECT_TRUE(wait_until(perl)) << listed(own_children()) << "\n" << get(log_file());
    auto const self = stdfs::read_symlink("/proc/self/exe");
    for (auto const& [pid, program] : own_children())
        EXPECT_NE(program, self) << pid;
    // End of file lets the command go on.
    if (writer >= 0)
        ::close(writer);
    running.join();
    EXPECT_EQ(got, "released\n\n[exit 0]");
}

// Processes whose command line names this text.
int processes_naming(std::string const& text)
{
    int count = 0;
    for (auto const& entry : stdfs::directory_iterator("/proc")) {
        count += get(entry.path() / "cmdline").find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

TEST_F(Sandbox, TheKeptSandboxEndsWithTheNode)
{
    // A node of its own that runs a command and ends.
    EXPECT_EXIT(
        {
            if (answer("echo ran") != "ran\n\n[exit 0]" || processes_naming(data.string()) == 0)
                ::_exit(1);
            ::_exit(0);
        },
        testing::ExitedWithCode(0), "");
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (processes_naming(data.string()) > 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sandbox outlived the node";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(Sandbox, WhenNoSandboxCanBeKeptEachCommandMakesItsOwn)
{
    // A bubblewrap that runs commands but will not hold a sandbox open for them.
    auto const bin = m_root.path() / "bin";
    stdfs::create_directory(bin);
    put(bin / "bwrap",
        "#!/bin/sh\nfor word in \"$@\"; do [ \"$word\" = 'echo ready && read -r line' ] && exit 1; done\n"
        "exec bwrap \"$@\"\n");
    stdfs::permissions(bin / "bwrap", stdfs::perms::owner_all);
    auto const secrets = (data / "accounts" / "guest" / "secrets.toml").string();
    auto const got = run_command(&context,
        detail::confined(
            &context, ProcessOptions::shell("cat " + secrets + "; echo ran"), (bin / "bwrap").string()));
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(got->find(SECRET), std::string::npos) << *got;
    EXPECT_TRUE(got->starts_with("ran\n")) << *got;
    EXPECT_NE(get(log_file())
                  .find("the commands' sandbox cannot be kept, each command makes its own: the sandbox did "
                        "not start"),
        std::string::npos)
        << get(log_file());
}

TEST_F(Sandbox, WithoutBubblewrapCommandsRunPlainAndTheLogSaysSoOnce)
{
    TempDir logs;
    auto const& log_path = log_file();
    ScopedEnv const node_variable("ZK_DATA_DIR", data.c_str());
    auto const missing = (logs.path() / "bwrap").string();
    for (int run = 0; run < 2; ++run) {
        auto options = detail::confined(&context,
            ProcessOptions::shell("cat " + (data / "accounts/guest" / INSIDE).string() + "; env"), missing);
        EXPECT_EQ(options.program, "/bin/sh");
        auto const got = run_command(&context, std::move(options));
        ASSERT_TRUE(got) << got.error().full_text();
        EXPECT_TRUE(got->starts_with("x")) << *got;
        EXPECT_EQ(got->find("ZK_DATA_DIR"), std::string::npos) << *got;
    }
    auto const text = get(log_path);
    auto const line
        = "shell and SSH commands run without the sandbox, able to read Quillmere's data folder: bubblewrap ("
        + missing + ") cannot run here: failed to start '" + missing + "': No such file or directory";
    auto const first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
}

} // namespace
} // namespace qlm::builtins
