#include "core/mcp/detail.hpp"

#include "core/json/json.hpp"
#include "core/process/process.hpp"
#include "core/threads/oneshot.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace qlm::mcp::detail {

namespace {

// A message line longer than this is dropped: nothing a tool server sends is that big, and
// the reader must not grow without bound.
constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024 * 1024;
constexpr auto READ_POLL = std::chrono::milliseconds(250);

class StdioClient final : public Connection {
public:
    StdioClient(Process process, Limits limits)
        : Connection(limits)
        , m_process(std::move(process))
    {
        m_reader = std::thread([this] { read_loop(); });
    }

    ~StdioClient() override
    {
        m_stop = true;
        // A server ends when its input closes; one that does not is stopped.
        m_process.close_stdin();
        auto ended = m_process.wait_for(std::chrono::milliseconds(500));
        if (!ended || !*ended)
            // Closing down: nothing is left to report a failure to.
            (void)m_process.terminate(std::chrono::seconds(1));
        m_reader.join();
    }

protected:
    Result<json::Value> request(std::string_view method, std::optional<json::Value> params,
        std::chrono::milliseconds timeout) override
    {
        auto [sender, receiver] = make_oneshot<json::Value>();
        std::uint64_t id = 0;
        {
            std::lock_guard lock(m_pending_mutex);
            if (m_closed)
                return fail("the server closed the connection", ErrorKind::Closed);
            id = ++m_next_id;
            m_pending.emplace(id, std::move(sender));
        }
        if (auto sent = write(request_message(id, method, std::move(params))); !sent) {
            forget(id);
            return fail(std::move(sent).error());
        }
        auto answer = receiver.wait_for(timeout);
        if (!answer) {
            forget(id);
            if (answer.error().is(ErrorKind::Timeout))
                return fail(timed_out(method, timeout));
            return fail("the server closed the connection", ErrorKind::Closed);
        }
        return response_result(*answer);
    }

    Result<> notify(std::string_view method) override { return write(notification_message(method)); }

private:
    Result<> write(json::Value const& message)
    {
        std::string line = json::to_string(message);
        line += '\n';
        std::lock_guard lock(m_write_mutex);
        auto written = m_process.write_stdin(line);
        if (!written)
            return fail("the server closed the connection", ErrorKind::Closed);
        return {};
    }

    void forget(std::uint64_t id)
    {
        std::lock_guard lock(m_pending_mutex);
        m_pending.erase(id);
    }

    void read_loop()
    {
        bool skipping = false; // inside a line that grew over the limit
        while (true) {
            auto line = m_process.read_line(OutputStream::Stdout, READ_POLL);
            if (!line) {
                if (line.error().is(ErrorKind::Timeout) && !m_stop)
                    continue;
                break;
            }
            if (line->partial) {
                skipping = true;
                continue;
            }
            if (std::exchange(skipping, false))
                continue;
            handle(line->text);
        }
        std::lock_guard lock(m_pending_mutex);
        m_closed = true;
        // Dropping the senders wakes every waiting request with Closed.
        m_pending.clear();
    }

    void handle(std::string const& line)
    {
        auto message = json::parse(line);
        if (!message)
            return; // servers may log to stdout by mistake; such lines are not protocol
        switch (message_kind(*message)) {
        case MessageKind::Response: {
            auto id = (*message)["id"].as_u64();
            if (!id)
                return;
            std::optional<OneshotSender<json::Value>> sender;
            {
                std::lock_guard lock(m_pending_mutex);
                auto it = m_pending.find(*id);
                if (it == m_pending.end())
                    return;
                sender.emplace(std::move(it->second));
                m_pending.erase(it);
            }
            // The caller may have stopped waiting; then the answer is dropped.
            (void)sender->send(std::move(*message));
            return;
        }
        // A write that fails shows on the next exchange as a closed connection.
        case MessageKind::Request: (void)write(answer_server_request(*message)); return;
        case MessageKind::Notification:
        case MessageKind::Invalid: return;
        }
    }

    Process m_process;
    std::thread m_reader;
    std::atomic<bool> m_stop {false};
    std::mutex m_write_mutex;
    std::mutex m_pending_mutex;
    std::map<std::uint64_t, OneshotSender<json::Value>> m_pending;
    std::uint64_t m_next_id = 0;
    bool m_closed = false;
};

} // namespace

Result<Process> spawn_stdio(StdioStart start)
{
    ProcessOptions options;
    options.program = std::move(start.program);
    options.args = std::move(start.args);
    options.env = std::move(start.env);
    options.stdin_mode = Stdio::Pipe;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Inherit;
    options.max_line_bytes = MAX_MESSAGE_BYTES;
    return Process::create(std::move(options));
}

Result<std::shared_ptr<Connection>> stdio_client(Process process, Limits limits)
{
    auto client = std::make_shared<StdioClient>(std::move(process), limits);
    QLM_TRY(client->handshake());
    return client;
}

} // namespace qlm::mcp::detail
