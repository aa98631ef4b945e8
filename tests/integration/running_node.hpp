#pragma once

// A real `quillmere --headless` on a data folder of its own, for as long as the object lives.

#include "core/http/http_client.hpp"
#include "core/process/process.hpp"

#include "tests/support/scratch.hpp"
#include "tests/support/wait_until.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qlm::test_support {

inline std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// config.toml of a new guest folder with the server section the test wants; no section at all
// when `port` is none.
inline void write_guest_config(std::filesystem::path const& root, std::optional<std::uint16_t> port,
    std::string const& bind = "127.0.0.1", bool require_auth = false)
{
    std::string text = "[node]\nid = \"node-test\"\nname = \"Test node\"\n";
    if (port) {
        text += "[server]\nbind = \"" + bind + "\"\nport = " + std::to_string(*port)
            + "\nrequire_auth = " + (require_auth ? "true" : "false") + "\n";
    }
    put(root / "accounts" / "guest" / "config.toml", text);
}

// config.toml of a guest folder as "Desk" (node "node-desk") on an ephemeral port, with this
// account service, and `more` after the account section.
inline void write_desk_config(
    std::filesystem::path const& root, std::string const& service_url, std::string const& more = "")
{
    put(root / "accounts" / "guest" / "config.toml",
        "[node]\nid = \"node-desk\"\nname = \"Desk\"\n\n[server]\nbind = \"127.0.0.1\"\nport = 0\n\n"
        "[account]\nservice_url = \""
            + service_url + "\"\n" + more);
}

class RunningNode {
public:
    // Starts the program on the data root with these variables added; it runs until this object goes.
    explicit RunningNode(std::filesystem::path root, std::map<std::string, std::string> env = {},
        std::string program = QLM_PROGRAM, std::vector<std::string> args = {"--headless"})
        : m_root(std::move(root))
    {
        // A log from an earlier run holds its own listening line.
        m_log_offset = log().size();
        ProcessOptions options;
        options.program = std::move(program);
        options.args = std::move(args);
        options.env = std::move(env);
        options.env["ZK_DATA_DIR"] = m_root.string();
        // The runtime check would ask the real download service; a test that wants it says when.
        options.env.try_emplace("QLM_RUNTIME_CHECK_FIRST_MS", "86400000");
        options.env_remove = {"QLM_LOG", "DISPLAY", "WAYLAND_DISPLAY", "ZK_WEB_DIR"};
        // Without a log file the lines come on standard output.
        options.stdout_mode = Stdio::Pipe;
        options.on_stdout_line = [output = m_output](OutputLine line) {
            std::lock_guard lock(output->mutex);
            output->text += line.text + "\n";
        };
        options.stderr_mode = Stdio::Null;
        auto process = Process::create(std::move(options));
        EXPECT_TRUE(process) << process.error().full_text();
        if (process)
            m_process.emplace(std::move(*process));
    }
    RunningNode(RunningNode const&) = delete;
    RunningNode& operator=(RunningNode const&) = delete;
    ~RunningNode()
    {
        // A destructor has nobody to report to; the node is killed at the end of the time if it has not
        // ended.
        if (m_process) [[maybe_unused]]
            auto ended = m_process->terminate(std::chrono::seconds(5));
    }

    // Waits for the listening line in the log and takes the port from it; false when the program
    // ended or no line came within a minute.
    bool wait_listening()
    {
        static std::regex const line(
            R"(Quillmere node '([^']*)' listening on http://(\S+):(\d+)  \(data: ([^)]*)\))");
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < deadline) {
            std::smatch found;
            auto const whole = log();
            auto const text = whole.substr(std::min(m_log_offset, whole.size()));
            if (std::regex_search(text, found, line)) {
                m_name = found[1];
                m_address = found[2];
                m_port = static_cast<std::uint16_t>(std::stoi(found[3]));
                m_data = found[4];
                return true;
            }
            if (!m_process || m_process->try_wait().value_or(std::nullopt))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The log file, or what came on standard output when there is none.
    std::string log() const
    {
        if (std::filesystem::is_regular_file(m_root / "logs" / "quillmere.log"))
            return read_file(m_root / "logs" / "quillmere.log");
        std::lock_guard lock(m_output->mutex);
        return m_output->text;
    }
    std::uint16_t port() const { return m_port; }
    // The signal to the program itself, as a service manager sends it.
    void signal(int number) const
    {
        if (m_process)
            ::kill(m_process->pid(), number);
    }
    int pid() const { return m_process ? m_process->pid() : -1; }
    // How the program ended; none when it still ran after `limit`.
    std::optional<ExitStatus> wait_exit(std::chrono::milliseconds limit = std::chrono::minutes(1))
    {
        if (!m_process)
            return std::nullopt;
        auto ended = m_process->wait_for(limit);
        return ended ? *ended : std::nullopt;
    }

    std::string const& name() const { return m_name; }
    std::string const& address() const { return m_address; }
    std::string const& data() const { return m_data; }
    std::string url(std::string_view path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

    http::Response request(
        std::string method, std::string_view path, http::Headers headers = {}, std::string body = {}) const
    {
        http::Request request {.method = std::move(method),
            .url = url(path),
            .headers = std::move(headers),
            .body = std::move(body)};
        request.options
            = {.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::seconds(60)};
        auto response = http::send(request);
        EXPECT_TRUE(response) << response.error().full_text();
        return response ? *response : http::Response {};
    }

private:
    struct Output {
        std::mutex mutex;
        std::string text;
    };

    std::filesystem::path m_root;
    std::shared_ptr<Output> m_output = std::make_shared<Output>();
    std::optional<Process> m_process;
    std::size_t m_log_offset = 0;
    std::uint16_t m_port = 0;
    std::string m_name;
    std::string m_address;
    std::string m_data;
};

// The fixture of the tests that start a node: one node of the guest account in a folder of its
// own, on 127.0.0.1 and a free port unless the test's settings say otherwise.
class LocalNodeTest : public ::testing::Test {
protected:
    // config.toml anew: the node and server sections, then `extra`.
    void write_config(std::string const& extra = {}, bool require_auth = false) const
    {
        write_guest_config(root(), 0, "127.0.0.1", require_auth);
        if (!extra.empty())
            put(config_path(), read_file(config_path()) + extra);
    }

    // The program on the data folder as it stands, a running one stopped first, with these
    // variables added; a node that does not listen fails the test (its port is then 0).
    RunningNode& launch(std::map<std::string, std::string> env = {}, std::string program = QLM_PROGRAM)
    {
        m_node.reset();
        m_node.emplace(root(), std::move(env), std::move(program));
        EXPECT_TRUE(m_node->wait_listening()) << m_node->log();
        return *m_node;
    }

    // A fresh config.toml, then the node.
    RunningNode& start(bool require_auth = false)
    {
        write_config({}, require_auth);
        return launch();
    }

    std::filesystem::path root() const { return m_dir.path() / "data"; }
    std::filesystem::path config_path() const { return root() / "accounts" / "guest" / "config.toml"; }

    TempDir m_dir;
    std::optional<RunningNode> m_node;
};

} // namespace qlm::test_support
