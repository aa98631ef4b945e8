#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

// A thin owner of the SQLite C interface: a connection, prepared statements with numbered
// parameters, statements kept with their connection, and a transaction guard. Failures carry
// SQLite's own text. Nothing here locks: the store's lock serialises every use of a connection and
// its statements.
namespace qlm::store::sqlite {

class Connection;

// The name of the file layer that every connection opens with: the system's own, with the writes of
// each commit to the log sent in one. Null where it could not be set up, which leaves the system's.
char const* log_writes_vfs();

// The work a connection has done since it was opened.
struct Work {
    std::uint64_t statements = 0; // statements run, each counted once per run
    std::uint64_t rows = 0; // rows answered
    // Steps of SQLite's virtual machine: they grow with the rows a statement visits, answered or
    // not, its triggers' and checks' included.
    std::uint64_t steps = 0;
};

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;
    ~Statement();

    // Binds parameter ?index (from 1). Texts are copied; none binds NULL.
    Result<> bind(int index, std::string_view text);
    Result<> bind_optional(int index, std::optional<std::string_view> text);
    // The same without a copy, for a kept statement (Connection::cached) run over many rows: the
    // text must stay where it is until the parameter is bound anew or the lease ends.
    Result<> bind_view(int index, std::string_view text);
    Result<> bind_optional_view(int index, std::optional<std::string_view> text);
    Result<> bind(int index, std::int64_t value);

    // Steps once: true when a row is ready, false when the statement has finished.
    Result<bool> step();
    // Steps until the statement has finished.
    Result<> run();
    // Makes the statement ready to run again. Its parameters keep their values until bound anew.
    void reset();

    // Column readers of the current row. A text column must hold TEXT that is valid UTF-8; an
    // integer column an INTEGER. Anything else fails, naming the column.
    Result<std::string> text(int column) const;
    // The same text without a copy, valid until the next step or reset.
    Result<std::string_view> text_view(int column) const;
    Result<std::optional<std::string>> optional_text(int column) const;
    Result<std::int64_t> integer(int column) const;
    bool is_null(int column) const;

private:
    friend class Connection;
    friend class CachedStatement;
    Statement(sqlite3* db, sqlite3_stmt* statement)
        : m_db(db)
        , m_statement(statement)
    {
    }
    Result<> check_bind(int code) const;
    Result<> bind_text(int index, std::optional<std::string_view> text, bool copy);
    Error column_type_error(int column) const;

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_statement = nullptr;
    bool m_leased = false; // a kept statement in use
};

// The use of one kept statement (Connection::cached) for the length of a scope.
class CachedStatement {
public:
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(CachedStatement const&) = delete;
    CachedStatement& operator=(CachedStatement const&) = delete;
    ~CachedStatement();

    Statement& operator*() const { return *m_statement; }
    Statement* operator->() const { return m_statement; }

private:
    friend class Connection;
    explicit CachedStatement(Statement& statement);

    Statement* m_statement = nullptr;
};

class Connection {
public:
    // Opens read-write, creating the file when missing, URI names allowed, without SQLite's own
    // connection mutex, waiting up to 5,000 ms for a lock another connection holds.
    static Result<Connection> open(std::string const& file_name);
    // Opens a file that must exist, read-only, otherwise as open(). It never checkpoints the
    // write-ahead log, neither automatically nor when it closes: that is the writing connection's
    // work alone.
    static Result<Connection> open_read_only(std::string const& file_name);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    ~Connection();

    // Runs a batch of fixed statements; rows they answer with are dropped.
    Result<> execute(char const* sql);
    Result<Statement> prepare(std::string_view sql);
    // The statement of a fixed text, prepared on its first use and kept for the connection's life.
    // The lease resets it, parameters cleared, when it ends, so that a kept statement never holds
    // a read transaction open between two operations. One user at a time may hold it.
    Result<CachedStatement> cached(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // The rowid of the row the last INSERT added.
    std::int64_t last_insert_rowid() const;
    // Makes `name(x)` callable in this connection's SQL: a deterministic function that gives NULL
    // for a NULL argument and otherwise what `of` gives for the argument's text.
    using TextFunction = std::optional<std::int64_t> (*)(std::string_view text);
    Result<> define_function(char const* name, TextFunction of);
    // Makes `name(x)` callable in this connection's SQL, triggers included, its answer asked anew on
    // every call: 1 when `test` holds for the argument's text, 0 when not, NULL for a NULL argument.
    Result<> define_test(char const* name, std::function<bool(std::string_view text)> test);

    sqlite3* handle() const { return m_db; }
    Work work() const { return *m_work; }

private:
    explicit Connection(sqlite3* db)
        : m_db(db)
    {
    }
    static Result<Connection> open_with(std::string const& file_name, int flags);
    void close();

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view> {}(text); }
    };

    sqlite3* m_db = nullptr;
    // Kept apart so that its place stays when the connection moves: SQLite counts into it.
    std::unique_ptr<Work> m_work = std::make_unique<Work>();
    std::unordered_map<std::string, Statement, TextHash, std::equal_to<>> m_cached;
};

// A transaction, rolled back when it goes without commit(). A write transaction is begun IMMEDIATE
// so that it holds the database's write lock from the start and never fails half-way for a lock; a
// read transaction sees one state of the file however long it runs.
class Transaction {
public:
    static Result<Transaction> begin(Connection& connection);
    static Result<Transaction> begin_read(Connection& connection);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(Transaction const&) = delete;
    Transaction& operator=(Transaction const&) = delete;
    ~Transaction();

    Result<> commit();

private:
    explicit Transaction(Connection& connection)
        : m_connection(&connection)
    {
    }

    Connection* m_connection = nullptr;
};

// The error of a failed call: SQLite's message for the connection, its kind from the result code.
Error error_of(sqlite3* db, int code);

} // namespace qlm::store::sqlite
