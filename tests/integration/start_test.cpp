// Runs the built quillmere --headless against temporary data folders.

#include "tests/integration/running_node.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Starts the built program as a process of its own on a temporary data folder and judges it from
// outside, by its log, output, exit status, files and entries under /proc. Nodes that stay up are
// held by RunningNode, which stops them at the end of its scope; several tests close that scope
// before they read the files left behind. Starts that should end by themselves go through
// run_quillmere, which collects both output streams and the exit status.
extern char** environ;

namespace start_test {

namespace {

using qlm::test_support::lines_of;
using qlm::test_support::RunningNode;
using qlm::test_support::TempDir;

namespace stdfs = std::filesystem;

struct Run {
    // Stays -1 when the program was ended by a signal, so it cannot be mistaken for a real exit
    // status.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with these variables changed (a missing value unsets one) and these arguments;
// waits up to a minute.
Run run_quillmere(std::map<std::string, std::optional<std::string>> const& changes,
    std::vector<std::string> arguments = {"--headless"})
{
    // Held as a map so that a change replaces the inherited variable instead of adding a second
    // entry of the same name.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        // Split at the first equals sign, as a value may contain more: "A=b=c" gives the name A
        // and the value "b=c".
        auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (auto const& [name, value] : changes) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> texts;
    for (auto const& [name, value] : variables)
        texts.push_back(name + "=" + value);
    // These pointers lead into the strings of `texts`, so that vector has to be complete first;
    // growing it afterwards could move the strings.
    std::vector<char*> envp;
    for (auto& text : texts)
        envp.push_back(text.data());
    // execve finds the end of the list by this null pointer.
    envp.push_back(nullptr);

    // Close-on-exec keeps the pipes' own descriptors out of the program. The copies that dup2
    // makes in the child do not carry the flag, so standard output and error stay open.
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    std::string program = QLM_PROGRAM;
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // By convention the first argument is the program itself; the given ones follow it.
        std::vector<char*> argv {program.data()};
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        // execve returns only when it fails. _exit then ends the child at once, without running
        // the test program's own exit handlers a second time.
        argv.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    // The parent has just closed its write ends. Were they still open, the pipes would never
    // report their end and the loop would run until the deadline.
    Run run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Both pipes are watched together. Reading one to its end first could leave the program
    // blocked on the other once that pipe is full.
    pollfd fds[] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[] = {&run.out, &run.err};
    int open_pipes = 2;
    while (open_pipes > 0 && std::chrono::steady_clock::now() < deadline) {
        // Waits a second at most, so the deadline is looked at even when the program is silent.
        if (::poll(fds, 2, 1000) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as well, because the end of a pipe may be reported without POLLIN;
            // the read below then returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // Anything else is the end of the stream or an error, and both close this pipe.
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, and the check above does too, so a finished
                // pipe is not read again.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    // Here the minute ran out. Killing the child lets the waitpid below return, which also keeps
    // it from staying behind as a zombie.
    if (open_pipes > 0) {
        ADD_FAILURE() << "quillmere did not finish within a minute";
        ::kill(child, SIGKILL);
        for (auto& fd : fds) {
            if (fd.fd >= 0)
                ::close(fd.fd);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit with 1 gives 1; an end by SIGKILL gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Reads until the stream ends and does not ask for a size first, which suits files under /proc. A
// file that cannot be opened gives empty text, just like an empty file.
std::string get(stdfs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Meant for regex_match on a whole line: a colour code or any extra word before or after makes the
// match fail.
std::regex listening_line(stdfs::path const& account_dir)
{
    // Puts a backslash before characters with a meaning in patterns, so that a folder "/tmp/a.b"
    // becomes "/tmp/a\.b" and its dot matches nothing but a dot.
    std::string escaped
        = std::regex_replace(account_dir.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return std::regex(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO zk_server: Quillmere node '[^']*' listening on )"
        R"(http://\S+:\d+  \(data: )"
        + escaped + R"(\))");
}

TEST(HeadlessStart, LogsTheListeningLineIntoTheDataFolder)
{
    TempDir dir;
    auto root = dir.path() / "data";
    qlm::test_support::write_guest_config(root, 0);
    {
        // The inner block stops this node before the second one starts on the same folder; its
        // stop line is then in the log.
        RunningNode node(root);
        ASSERT_TRUE(node.wait_listening()) << node.log();
        EXPECT_EQ(node.name(), "Test node");
        EXPECT_EQ(node.address(), "127.0.0.1");
        EXPECT_EQ(node.data(), (root / "accounts" / "guest").string());
        auto lines = lines_of(node.log());
        // An ordinary start writes this one line and nothing else.
        ASSERT_EQ(lines.size(), 1u) << node.log();
        EXPECT_TRUE(std::regex_match(lines[0], listening_line(root / "accounts" / "guest"))) << lines[0];
        // Compared exactly, so the file holds the name without a line end.
        EXPECT_EQ(get(root / "accounts" / "current"), "guest");
        EXPECT_TRUE(stdfs::is_directory(root / "accounts" / "guest" / "agents"));
        EXPECT_TRUE(stdfs::is_regular_file(root / "accounts" / "guest" / "koltrane.db"));
    }
    // A second start appends (after the first one's stop line); an invalid filter falls back to info.
    RunningNode again(root, {{"QLM_LOG", "loud"}});
    ASSERT_TRUE(again.wait_listening());
    auto const lines = lines_of(again.log());
    // The first start's listening line, its stop line, and the second start's listening line. Had
    // the invalid filter silenced the log, the third would be absent.
    ASSERT_EQ(lines.size(), 3u) << again.log();
    // Only the end is compared, as the line begins with the time.
    EXPECT_TRUE(lines[1].ends_with("INFO quillmere_lib: SIGTERM received; stopping the node")) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], listening_line(root / "accounts" / "guest"))) << lines[2];
}

TEST(HeadlessStart, WithoutALogFileLinesGoToStandardOutput)
{
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "coloured" : "NO_COLOR");
        TempDir dir;
        auto root = dir.path() / "data";
        qlm::test_support::write_guest_config(root, 0);
        // A plain file of that name keeps the log folder from being made, and the node has to
        // start regardless.
        std::ofstream(root / "logs") << "a file where the log folder would go";

        std::map<std::string, std::string> env;
        // Both branches set the variable: an empty NO_COLOR must leave the colours on, just as if
        // it were not set.
        if (!colour)
            env["NO_COLOR"] = "1";
        else
            env["NO_COLOR"] = "";
        RunningNode node(root, env);
        ASSERT_TRUE(node.wait_listening()) << node.log();
        auto lines = lines_of(node.log());
        ASSERT_EQ(lines.size(), 1u) << node.log();
        if (colour) {
            EXPECT_NE(lines[0].find("\x1b["), std::string::npos) << lines[0];
        } else {
            // The pattern has no room for escape codes, so a match also shows that the line is
            // plain.
            EXPECT_TRUE(std::regex_match(lines[0], listening_line(root / "accounts" / "guest"))) << lines[0];
        }
    }
}

// Keeps the nine read, write and execute bits and drops the others, so the result can be compared
// with a plain sum of permissions.
stdfs::perms mode_of(stdfs::path const& path)
{
    return stdfs::status(path).permissions() & stdfs::perms::all;
}

TEST(HeadlessStart, NewDataFolderGetsItsSettingsFiles)
{
    TempDir dir;
    auto root = dir.path() / "data";
    auto guest = root / "accounts" / "guest";
    {
        // A new folder's node takes port 7788 or, when that is taken, a free one: both serve.
        RunningNode node(root, {{"HOSTNAME", "desk-7"}});
        ASSERT_TRUE(node.wait_listening()) << node.log();
        EXPECT_EQ(node.name(), "desk-7");
        // Written once the node answers; the jobs folder is made last.
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Answering requests does not mean the folder is complete, so the test waits for the last
        // piece. After 60 seconds it goes on, and the checks below report what is absent.
        while (!stdfs::is_directory(guest / "training" / "jobs") && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (char const* name : {"qlm-train.py", "qlm-media.py"})
            EXPECT_EQ(get(root / "scripts" / name), get(stdfs::path(QLM_SOURCE_DIR) / "scripts" / name))
                << name;
    }
    auto config = get(guest / "config.toml");
    // In TOML, keys of the top level must come before the first table header, hence the two empty
    // lists above [node].
    EXPECT_TRUE(config.starts_with("runners = []\ntriggers = []\n\n[node]\nid = \"")) << config;
    EXPECT_NE(config.find("name = \"desk-7\"\n"), std::string::npos) << config;
    // The file's text is placed between the quotes as it is, so this also fails if node-id ends in
    // a line break.
    EXPECT_NE(config.find("id = \"" + get(root / "node-id") + "\"\n"), std::string::npos)
        << "the node-id file holds the new folder's id";
    // An absent file would read the same; the check of its permissions below shows that it is
    // there.
    EXPECT_EQ(get(guest / "secrets.toml"), "");
    // Mode 0600: nobody but the owner can read or write the settings and the keys.
    auto owner_only = stdfs::perms::owner_read | stdfs::perms::owner_write;
    EXPECT_EQ(mode_of(guest / "config.toml"), owner_only);
    EXPECT_EQ(mode_of(guest / "secrets.toml"), owner_only);
}

// libcurl (with its TLS, SSH, LDAP and Kerberos libraries), Xlib, libarchive (with libxml2), libzip,
// libcrypto, libssl, GMime (with GLib and GPGME), stb and libwebp are opened by the first request
// out, display connection, archive read or backup, document read, hash, mail server reached over
// TLS, mail message and picture, not by the loader before the node answers.
TEST(HeadlessStart, AnIdleNodeHasNotLoadedTheLibrariesOfItsLaterFeatures)
{
    TempDir dir;
    auto root = dir.path() / "data";
    qlm::test_support::write_guest_config(root, 0);
    // 86,400,000 milliseconds are 24 hours, so what this setting delays does not begin during the
    // test.
    RunningNode node(root, {{"QLM_UI_PACK_FIRST_MS", "86400000"}});
    ASSERT_TRUE(node.wait_listening()) << node.log();
    // The kernel's list of what is mapped into the process at this moment, with the path of each
    // mapped file.
    auto const maps = get("/proc/" + std::to_string(node.pid()) + "/maps");
    // The optimised program has SQLite and the C++ runtime linked in, but every build loads libc.
    ASSERT_NE(maps.find("/libc.so"), std::string::npos) << "the maps of the node itself";
    for (char const* library : {"libcurl.so", "libX11.so", "libXtst.so", "libXext.so", "libgnutls.so",
             "libzip.so", "libarchive.so", "libxml2.so", "libssl.so", "libcrypto.so", "libgmime-3.0.so",
             "libglib-2.0.so", "libgio-2.0.so", "libgpgme.so", "libstb.so", "libwebp.so"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
    // The optimised program carries SQLite, ICU, libsodium, zlib, fmt and the C++ runtime itself,
    // and opens libm at its first mathematical function: each library of its own would cost every
    // start a mapping, its symbol tables and its pages read in. Only the loader and libc are left
    // (a debug build links them all shared).
    std::set<std::string> libraries;
    // A library shows up in several mappings; the set keeps its name once.
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        // Takes the text from the first slash on: "/usr/lib/libc.so.6" gives "libc.so.6" and then
        // "libc". A line without a path, such as the heap's, has no slash; min turns that into the
        // line's length, since substr would throw for a position past the end.
        auto const name = stdfs::path(line.substr(std::min(line.find('/'), line.size()))).filename().string();
        if (auto const so = name.find(".so"); so != std::string::npos)
            libraries.insert(name.substr(0, so));
    }
#ifdef NDEBUG
    // Compares whole sets, so one additional library fails the test just as an absent one does.
    EXPECT_EQ(libraries, (std::set<std::string> {"ld-linux-x86-64", "libc"}));
#else
    // Also shows that the loop above really finds library names in the maps.
    EXPECT_TRUE(libraries.contains("libsqlite3")) << "a debug build links SQLite shared";
#endif
}

// The names of the programs a process has started, from every one of its threads.
std::vector<std::string> children_of(int pid)
{
    std::vector<std::string> names;
    // If the process is already gone, the loop has nothing to go through and the result is empty.
    std::error_code ignored;
    auto const tasks = "/proc/" + std::to_string(pid) + "/task";
    for (auto const& task : stdfs::directory_iterator(tasks, ignored)) {
        // The kernel lists children under the thread that started them, as process numbers parted
        // by blanks; asking the main thread alone could miss some.
        std::istringstream children(get(task.path() / "children"));
        // comm holds the name with a line end, and the kernel cuts names to 15 characters. A child
        // that has ended meanwhile adds an empty name.
        for (std::string child; children >> child;)
            names.push_back(get("/proc/" + child + "/comm"));
    }
    return names;
}

// The window module finds what it calls of the program among the few symbols the program
// exports for it: a start with a display loads it, and its window starts WebKit's page process.
TEST(WindowStart, TheWindowModuleLoadsAgainstTheProgram)
{
    // A virtual display of the test's own, so no screen is needed on the machine that runs it.
    auto display = qlm::test_support::Xvfb::start("1280x800");
    ASSERT_TRUE(display) << display.error().full_text();
    TempDir dir;
    auto root = dir.path() / "data";
    qlm::test_support::write_guest_config(root, 0);
    RunningNode node(
        root, {{"DISPLAY", display->display()}, {"QLM_UI_PACK_FIRST_MS", "86400000"}}, QLM_PROGRAM, {});
    ASSERT_TRUE(node.wait_listening()) << node.log();
    // Compares the beginning only, because the kernel shortens long process names:
    // "WebKitWebProcess" has 16 characters and loses its last one.
    auto const page_process = [&] {
        auto const names = children_of(node.pid());
        return std::any_of(
            names.begin(), names.end(), [](auto const& name) { return name.starts_with("WebKit"); });
    };
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A mention of the window module in the log ends the wait early, so a failed load is reported
    // at once and not after a minute.
    while (!page_process() && node.log().find("window module") == std::string::npos
        && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(page_process()) << node.log();
    EXPECT_EQ(node.log().find("cannot load the window module"), std::string::npos) << node.log();
}

TEST(HeadlessStart, SingleAccountLayoutMovesBeforeItsSettingsLoad)
{
    TempDir dir;
    auto root = dir.path() / "data";
    stdfs::create_directories(root);
    // The older layout has its settings directly in the data folder. The account's name contains a
    // slash, which cannot be part of a folder name.
    std::ofstream(root / "config.toml")
        << "[node]\nid = \"old-node\"\nname = \"Old\"\n[account]\naccount_id = \"acc/7\"\n"
        << "[server]\nbind = \"127.0.0.1\"\nport = 0\n";
    std::ofstream(root / "secrets.toml") << "anthropic_api_key = \"k\"\n";
    {
        RunningNode node(root);
        ASSERT_TRUE(node.wait_listening()) << node.log();
        // "acc/7" becomes the folder "acc7", already in use by this very start.
        EXPECT_EQ(node.data(), (root / "accounts" / "acc7").string());
    }
    EXPECT_EQ(get(root / "accounts" / "current"), "acc7");
    auto config = get(root / "accounts" / "acc7" / "config.toml");
    // The contents move over unchanged: the account keeps its slash in the settings, though the
    // folder lost it.
    EXPECT_NE(config.find("id = \"old-node\"\n"), std::string::npos) << config;
    EXPECT_NE(config.find("account_id = \"acc/7\"\n"), std::string::npos) << config;
    EXPECT_EQ(get(root / "accounts" / "acc7" / "secrets.toml"), "anthropic_api_key = \"k\"\n");
    // The existing id is taken over from the settings; a new one would make this a different node.
    EXPECT_EQ(get(root / "node-id"), "old-node");
    // The file was moved, not copied.
    EXPECT_FALSE(stdfs::exists(root / "config.toml"));
}

TEST(HeadlessStart, SettingsThatDoNotLoadStopTheStartAndStayAsTheyAre)
{
    // Deep enough to run any reader's stack out.
    std::string deep_key = "a";
    // Adds 59,999 parts to the first, so the key has 60,000 parts in 119,999 characters.
    for (int part = 1; part < 60'000; ++part)
        deep_key += ".a";
    struct Case {
        char const* name;
        char const* file;
        std::string text;
        // A part of the expected message, looked for in the error output and again in the log
        // file.
        char const* reason;
    };
    // The columns can be worked out. Part n of the deep key stands at column 2n - 1. In
    // secrets.toml the first part beyond 128 levels is part 129, at column 257. Below [node] a
    // level is already used, so part 128 is too deep, at column 255. In 'key = "k' the text takes
    // eight columns, and the line end that breaks it is the ninth.
    Case const cases[] = {
        {"config.toml without a node", "config.toml", "[server]\nport = 1\n", "missing field `node`"},
        {"config.toml with a port in quotes", "config.toml",
            "[node]\nid = \"n\"\nname = \"m\"\n[server]\nport = \"7788\"\n",
            "TOML parse error at line 5, column 8\n  |\n5 | port = \"7788\"\n  |        ^^^^^^\n"
            "invalid type: string \"7788\", expected u16"},
        {"secrets.toml with a number", "secrets.toml", "key = 5\n",
            "TOML parse error at line 1, column 7: every secret must be a string in `key`"},
        // Below [node], the key's first part is the second level.
        {"config.toml with a key nested too deep", "config.toml",
            "[node]\nid = \"n\"\nname = \"m\"\n" + deep_key + " = 1\n",
            "TOML parse error at line 4, column 255\n"},
        {"config.toml with a header nested too deep", "config.toml",
            "[node]\nid = \"n\"\nname = \"m\"\n[[" + deep_key + "]]\n",
            "keys, tables and arrays nest more than 128 levels deep"},
        {"secrets.toml with a key nested too deep", "secrets.toml", deep_key + " = \"k\"\n",
            "TOML parse error at line 1, column 257: keys, tables and arrays nest more than 128 levels deep"},
        {"secrets.toml with a text that does not end", "secrets.toml", "key = \"k\n",
            "TOML parse error at line 1, column 9: Error while parsing string: unescaped control characters "
            "other than TAB (U+0009) are explicitly prohibited"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto root = dir.path() / "data";
        auto guest = root / "accounts" / "guest";
        // The file under test is the only one in the folder, so the secrets.toml cases run without
        // a config.toml and must fail because of the secrets.
        stdfs::create_directories(guest);
        std::ofstream(guest / c.file) << c.text;

        auto run = run_quillmere({{"ZK_DATA_DIR", root.string()}});
        EXPECT_EQ(run.status, 1);
        // The person mends the file by hand, so the start names it.
        EXPECT_TRUE(run.err.starts_with("quillmere: " + (guest / c.file).string() + ": ")) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        // A failed start must not rewrite or replace the file, or the person's settings would be
        // lost.
        EXPECT_EQ(get(guest / c.file), c.text);
        // The log is already working when the settings are read, so the reason can be found there
        // later too.
        EXPECT_NE(get(root / "logs" / "quillmere.log").find(c.reason), std::string::npos);
    }
}

TEST(HeadlessStart, TheHelpAndAnUnknownOptionStartNoNode)
{
    struct Case {
        char const* name;
        std::vector<std::string> arguments;
        // 0 when help was asked for, 2 when the arguments were not understood; a start that fails
        // for other reasons gives 1 in the tests around this one.
        int status;
        bool usage_on_error;
    };
    // Help wins over --headless when both are given. An option with a value and a bare word are
    // refused alike.
    Case const cases[] = {
        {"--help", {"--help"}, 0, false},
        {"-h beside --headless", {"--headless", "-h"}, 0, false},
        {"an unknown option", {"--port=9000"}, 2, true},
        {"a word", {"help"}, 2, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto root = dir.path() / "data";
        auto run = run_quillmere({{"ZK_DATA_DIR", root.string()}}, c.arguments);
        EXPECT_EQ(run.status, c.status) << run.err;
        // Help that was asked for goes to standard output; after a mistake the same text goes to
        // the error output.
        auto const& usage = c.usage_on_error ? run.err : run.out;
        EXPECT_NE(usage.find("Usage: quillmere [--headless]"), std::string::npos) << usage;
        // The folder this start would have used, and the variables that move it.
        EXPECT_NE(usage.find("(here: " + root.string() + ")"), std::string::npos) << usage;
        for (char const* variable : {"ZK_DATA_DIR", "QLM_LOG", "QLM_MDNS", "QLM_RUNTIME_CHECK_FIRST_MS"})
            EXPECT_NE(usage.find(variable), std::string::npos) << variable;
        // The first account keeps the guest folder, and its settings cannot do without [node].
        EXPECT_NE(usage.find("kept by\n                the first account that signs in"), std::string::npos)
            << usage;
        EXPECT_NE(usage.find("[node]"), std::string::npos) << usage;
        if (c.usage_on_error)
            EXPECT_TRUE(run.err.starts_with("quillmere: unknown option '" + c.arguments[0] + "'")) << run.err;
        else
            EXPECT_EQ(run.err, "");
        // Even the data folder must not have been created.
        EXPECT_FALSE(stdfs::exists(root)) << "a node started";
    }
}

TEST(HeadlessStart, UnusableDataFolderFailsWithTheReason)
{
    TempDir dir;
    // A folder cannot be made beneath a plain file, whatever rights the user running the test has;
    // taking away permissions would not stop root.
    std::ofstream(dir.path() / "plain") << "not a folder";
    auto root = dir.path() / "plain" / "data";
    auto run = run_quillmere({{"ZK_DATA_DIR", root.string()}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(root.string()), std::string::npos) << run.err;
    // The reason belongs on the error output, and nothing may appear on the other stream.
    EXPECT_EQ(run.out, "");
}

} // namespace

} // namespace start_test
