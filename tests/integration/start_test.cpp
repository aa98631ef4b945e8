// Runs the built quillmere --headless against temporary data folders.

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using qlm::test_support::TempDir;

namespace stdfs = std::filesystem;


struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with these variables changed (a missing value unsets one); waits up to a minute.
Run run_quillmere(std::map<std::string, std::optional<std::string>> const& changes)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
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
    std::vector<char*> envp;
    for (auto& text : texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    std::string program = QLM_PROGRAM;
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        char* argv[] = { program.data(), const_cast<char*>("--headless"), nullptr };
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    Run run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    pollfd fds[] = { { out_pipe[0], POLLIN, 0 }, { err_pipe[0], POLLIN, 0 } };
    std::string* sinks[] = { &run.out, &run.err };
    int open_pipes = 2;
    while (open_pipes > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 1000) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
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
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string get(stdfs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::regex starting_line(stdfs::path const& root)
{
    std::string escaped = std::regex_replace(root.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return std::regex(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO quillmere_lib: .*\(data: )" + escaped + R"(\))");
}

TEST(HeadlessStart, LogsTheStartIntoTheDataFolder)
{
    TempDir dir;
    auto root = dir.path() / "data";
    auto run = run_quillmere({ { "ZK_DATA_DIR", root.string() }, { "QLM_LOG", std::nullopt } });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "") << "with a log file nothing goes to standard output";
    EXPECT_EQ(run.err, "");

    auto lines = lines_of(get(root / "logs" / "quillmere.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], starting_line(root))) << lines[0];
    EXPECT_EQ(get(root / "accounts" / "current"), "guest");
    EXPECT_TRUE(stdfs::is_directory(root / "accounts" / "guest" / "agents"));

    // A second start appends; an invalid filter falls back to info.
    auto again = run_quillmere({ { "ZK_DATA_DIR", root.string() }, { "QLM_LOG", "loud" } });
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(lines_of(get(root / "logs" / "quillmere.log")).size(), 2u);

    auto quiet = run_quillmere({ { "ZK_DATA_DIR", root.string() }, { "QLM_LOG", "warn" } });
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(lines_of(get(root / "logs" / "quillmere.log")).size(), 2u) << "info is below warn";
}

TEST(HeadlessStart, WithoutALogFileLinesGoToStandardOutput)
{
    for (bool colour : { false, true }) {
        SCOPED_TRACE(colour ? "coloured" : "NO_COLOR");
        TempDir dir;
        auto root = dir.path() / "data";
        stdfs::create_directories(root);
        std::ofstream(root / "logs") << "a file where the log folder would go";

        auto run = run_quillmere({ { "ZK_DATA_DIR", root.string() }, { "QLM_LOG", std::nullopt },
            { "NO_COLOR", colour ? std::nullopt : std::optional<std::string>("1") } });
        EXPECT_EQ(run.status, 0) << run.err;
        auto lines = lines_of(run.out);
        ASSERT_EQ(lines.size(), 1u) << run.out;
        if (colour) {
            EXPECT_NE(lines[0].find("\x1b["), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(std::regex_match(lines[0], starting_line(root))) << lines[0];
        }
    }
}

TEST(HeadlessStart, UnusableDataFolderFailsWithTheReason)
{
    TempDir dir;
    std::ofstream(dir.path() / "plain") << "not a folder";
    auto root = dir.path() / "plain" / "data";
    auto run = run_quillmere({ { "ZK_DATA_DIR", root.string() } });
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(root.string()), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

} // namespace
