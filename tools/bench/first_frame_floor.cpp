// The floor of chat-first-frame-0ms: the least a node must do from a person's send to the reply's
// first frame while it keeps the person's message on disk before that frame. On a kept connection
// it reads the send (head and body); then, at once, one thread commits a small message in SQLite
// (WAL mode with the node's pragmas, over a log sized beforehand as the node sizes its own) while
// the connection's thread sends the model request over a kept loopback connection to the model
// service and reads the reply's first piece; once both are done it writes the first frame, then
// passes on the rest of the reply. "PUT /next" with a model request, whole and byte for byte as
// the node sent it, sets the request that the next send makes. Prints "listening {port}".
//
// usage: first_frame_floor DATABASE MODEL_PORT

#include "tools/bench/loopback.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace qlm::bench::loopback;

// The node's log: sized to the checkpoint mark and 64 pages past it, so that a commit's sync
// overwrites blocks the file has.
constexpr long LOG_PAGES = 1000 + 64;
constexpr long LOG_BYTES = 32 + LOG_PAGES * (24 + 4096);

[[noreturn]] void die(char const* what, char const* detail = "")
{
    std::fprintf(stderr, "first_frame_floor: %s %s\n", what, detail);
    std::exit(1);
}

void execute(sqlite3* db, char const* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        die(sql, sqlite3_errmsg(db));
}

// The person's messages, committed one at a time on a thread of its own.
class Commits {
public:
    explicit Commits(char const* path)
    {
        if (sqlite3_open_v2(
                path, &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr)
            != SQLITE_OK)
            die("opening", path);
        execute(m_db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
        execute(m_db,
            "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL);"
            "CREATE TABLE held_messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES "
            "sessions(id) ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, model TEXT, kind "
            "TEXT NOT NULL, data TEXT, created_at TEXT NOT NULL, origin_node TEXT NOT NULL);"
            "INSERT INTO sessions VALUES ('chat', 'Bench');");
        size_log(path);
        if (sqlite3_prepare_v2(m_db,
                "INSERT INTO held_messages (id, session_id, role, content, model, kind, data, created_at, "
                "origin_node) VALUES (?1, 'chat', 'user', 'Hi', NULL, 'text', NULL, ?2, 'bench')",
                -1, &m_insert, nullptr)
            != SQLITE_OK)
            die("preparing", sqlite3_errmsg(m_db));
        std::thread([this] { run(); }).detach();
    }

    void begin()
    {
        std::lock_guard lock(m_mutex);
        m_due = true;
        m_done = false;
        m_wake.notify_all();
    }

    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_done; });
    }

private:
    void size_log(char const* path)
    {
        std::string const log = std::string(path) + "-wal";
        int const fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
        struct stat status { };
        if (fd < 0 || ::fstat(fd, &status) != 0)
            die("opening", log.c_str());
        std::string const zeros(static_cast<std::size_t>(LOG_BYTES - status.st_size), '\0');
        if (::pwrite(fd, zeros.data(), zeros.size(), status.st_size) != static_cast<ssize_t>(zeros.size())
            || ::fdatasync(fd) != 0)
            die("sizing", log.c_str());
        ::close(fd);
    }

    void commit()
    {
        char id[40];
        std::snprintf(id, sizeof id, "0193f6a0-0000-7000-8000-%012llu", ++m_count);
        char created[40];
        std::snprintf(created, sizeof created, "2026-01-01T00:00:00.%06lluZ", m_count % 1000000);
        sqlite3_bind_text(m_insert, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(m_insert, 2, created, -1, SQLITE_TRANSIENT);
        if (sqlite3_step(m_insert) != SQLITE_DONE)
            die("committing", sqlite3_errmsg(m_db));
        sqlite3_reset(m_insert);
    }

    void run()
    {
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_due; });
                m_due = false;
            }
            commit();
            std::lock_guard lock(m_mutex);
            m_done = true;
            m_wake.notify_all();
        }
    }

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    unsigned long long m_count = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_due = false;
    bool m_done = false;
};

// Reads from a socket into a buffer that the caller takes from.
class Reader {
public:
    explicit Reader(int fd)
        : m_fd(fd)
    {
    }

    // The bytes up to and with `end`; none once the peer has closed.
    std::optional<std::string> until(std::string_view end)
    {
        for (;;) {
            if (auto at = m_buffer.find(end); at != std::string::npos) {
                auto taken = m_buffer.substr(0, at + end.size());
                m_buffer.erase(0, at + end.size());
                return taken;
            }
            if (!fill())
                return std::nullopt;
        }
    }

    std::optional<std::string> exactly(std::size_t size)
    {
        while (m_buffer.size() < size)
            if (!fill())
                return std::nullopt;
        auto taken = m_buffer.substr(0, size);
        m_buffer.erase(0, size);
        return taken;
    }

private:
    bool fill()
    {
        char piece[16 * 1024];
        auto const got = ::recv(m_fd, piece, sizeof piece, 0);
        if (got <= 0)
            return false;
        m_buffer.append(piece, static_cast<std::size_t>(got));
        return true;
    }

    int m_fd;
    std::string m_buffer;
};

// The model service's answer: its head, then the text of each piece of its chunked event stream.
class ModelReply {
public:
    explicit ModelReply(Reader& reader)
        : m_reader(reader)
    {
    }

    bool head() { return m_reader.until("\r\n\r\n").has_value(); }

    // The next piece's text; none at the end of the stream.
    std::optional<std::string> next_text()
    {
        for (;;) {
            if (auto end = m_events.find("\n\n"); end != std::string::npos) {
                auto const event = m_events.substr(0, end);
                m_events.erase(0, end + 2);
                auto const key = event.find("\"content\":\"");
                if (key == std::string::npos)
                    continue;
                auto const from = key + 11;
                return event.substr(from, event.find('"', from) - from);
            }
            auto size_line = m_reader.until("\r\n");
            if (!size_line)
                return std::nullopt;
            auto const size = std::strtoul(size_line->c_str(), nullptr, 16);
            auto chunk = m_reader.exactly(size + 2);
            if (!chunk || size == 0)
                return std::nullopt;
            m_events.append(*chunk, 0, size);
        }
    }

private:
    Reader& m_reader;
    std::string m_events;
};

std::string frame(std::string_view text)
{
    std::string const event = "data: {\"type\":\"text\",\"text\":\"" + std::string(text) + "\"}\n\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    return size + event + "\r\n";
}

int connect_to_model(std::uint16_t port)
{
    int const fd = connect_to(port);
    if (fd < 0)
        die("connecting to the model service");
    return fd;
}

struct Shared {
    Commits commits;
    std::uint16_t model_port;
    std::mutex mutex;
    std::string next_request;
};

void serve(int fd, Shared& shared)
{
    Reader client(fd);
    int model = -1;
    std::optional<Reader> from_model;
    static char const SSE_HEAD[] = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                   "cache-control: no-cache\r\ntransfer-encoding: chunked\r\n\r\n";
    for (;;) {
        auto head = client.until("\r\n\r\n");
        if (!head)
            break;
        auto body = client.exactly(content_length(*head));
        if (!body)
            break;
        if (head->starts_with("PUT")) {
            {
                std::lock_guard lock(shared.mutex);
                shared.next_request = std::move(*body);
            }
            if (!send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n"))
                break;
            continue;
        }
        shared.commits.begin();
        std::string request;
        {
            std::lock_guard lock(shared.mutex);
            request = shared.next_request;
        }
        if (model < 0) {
            model = connect_to_model(shared.model_port);
            from_model.emplace(model);
        }
        ModelReply reply(*from_model);
        if (!send_all(model, request) || !reply.head())
            die("asking the model service");
        auto first = reply.next_text();
        shared.commits.wait();
        if (!first || !send_all(fd, SSE_HEAD + frame(*first)))
            break;
        while (auto text = reply.next_text())
            // A reader that went away ends the stream at the next frame.
            (void)send_all(fd, frame(*text));
        std::string const done = "data: {\"type\":\"done\"}\n\n";
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", done.size());
        if (!send_all(fd, size + done + "\r\n0\r\n\r\n"))
            break;
    }
    if (model >= 0)
        ::close(model);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DATABASE MODEL_PORT\n", argv[0]);
        return 2;
    }
    auto* shared = new Shared {.commits = Commits(argv[1]),
        .model_port = static_cast<std::uint16_t>(std::atoi(argv[2])),
        .mutex = {},
        .next_request = {}};
    int const listener = listen_on();
    if (listener < 0)
        return 1;
    // A thread per keep-alive connection, served to its end.
    serve_each(listener, [shared](int fd) {
        no_delay(fd);
        serve(fd, *shared);
    });
}
