#include "core/store/sqlite.hpp"

#include "core/base/text.hpp"
#include "core/log/log.hpp"

#include <sqlite3.h>

#include <cstring>
#include <utility>

namespace qlm::store::sqlite {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

ErrorKind kind_of(int code)
{
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorKind::Timeout;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG: return ErrorKind::InvalidInput;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL: return ErrorKind::Io;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH: return ErrorKind::Permission;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return ErrorKind::Parse;
    default: return ErrorKind::Other;
    }
}

std::string_view type_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
    }
}

// Most stored text is ASCII: it is passed over eight bytes at a time, and only what follows the
// first other byte gets the full check.
bool is_valid_utf8(std::string_view text)
{
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
    std::size_t at = 0;
    for (std::uint64_t word = 0; at + sizeof word <= text.size(); at += sizeof word) {
        std::memcpy(&word, text.data() + at, sizeof word);
        if (word & HIGH_BITS)
            break;
    }
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80)
        ++at;
    return at == text.size() || text::is_valid_utf8(text.substr(at));
}

// SQLite takes a null pointer for NULL, so an empty text needs a pointer of its own.
char const* text_pointer(std::string_view text)
{
    return text.data() ? text.data() : "";
}

int count_work(unsigned what, void* context, void* statement, void*)
{
    auto& work = *static_cast<Work*>(context);
    if (what == SQLITE_TRACE_STMT)
        ++work.statements;
    else if (what == SQLITE_TRACE_ROW)
        ++work.rows;
    else if (what == SQLITE_TRACE_PROFILE)
        // Read and cleared at each run's end, so that a kept statement counts each run once.
        work.steps += static_cast<std::uint64_t>(
            sqlite3_stmt_status(static_cast<sqlite3_stmt*>(statement), SQLITE_STMTSTATUS_VM_STEP, 1));
    return 0;
}

// Debian's SQLite is built without its small-allocation pool, so every statement mallocs many
// times, and by default each of those takes a process-wide lock to keep a count of SQLite's memory
// that nothing here reads. By default each connection also takes room for 20 cache pages at its
// first read and writes into every one of them (about 87 KiB resident) though a small store reads
// a few; without it each page is taken as it is first read, up to the same cache size. Set once
// before SQLite starts; later neither can be changed, and then both stay as they were.
void configure_memory()
{
    static bool const once = [] {
        if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK)
            log::debug("zk_core::store", "SQLite was started before its memory count could be turned off");
        if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) != SQLITE_OK)
            log::debug("zk_core::store", "SQLite was started before its page cache could be set");
        return true;
    }();
    // The lambda runs once for its effect; the value itself is not needed.
    (void)once;
}

} // namespace

Error error_of(sqlite3* db, int code)
{
    char const* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error(message ? message : sqlite3_errstr(code), kind_of(code));
}

// Connection

Result<Connection> Connection::open_with(std::string const& file_name, int flags)
{
    configure_memory();
    sqlite3* db = nullptr;
    int code = sqlite3_open_v2(
        file_name.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, log_writes_vfs());
    Connection connection(db); // closes the handle on every path, a failed open's included
    if (code != SQLITE_OK)
        return fail(error_of(db, code));
    code = sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    if (code != SQLITE_OK)
        return fail(error_of(db, code));
    sqlite3_extended_result_codes(db, 1);
    code = sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT | SQLITE_TRACE_ROW | SQLITE_TRACE_PROFILE, count_work, connection.m_work.get());
    if (code != SQLITE_OK)
        return fail(error_of(db, code));
    return connection;
}

Result<Connection> Connection::open(std::string const& file_name)
{
    return open_with(file_name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<Connection> Connection::open_read_only(std::string const& file_name)
{
    auto connection = QLM_TRY(open_with(file_name, SQLITE_OPEN_READONLY));
    int code = sqlite3_wal_autocheckpoint(connection.m_db, 0);
    if (code == SQLITE_OK)
        code = sqlite3_db_config(connection.m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (code != SQLITE_OK)
        return fail(error_of(connection.m_db, code));
    return connection;
}

Connection::Connection(Connection&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
    , m_work(std::move(other.m_work))
    , m_cached(std::move(other.m_cached))
{
    other.m_work = std::make_unique<Work>();
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        close();
        m_db = std::exchange(other.m_db, nullptr);
        m_work = std::exchange(other.m_work, std::make_unique<Work>());
        m_cached = std::move(other.m_cached);
    }
    return *this;
}

Connection::~Connection()
{
    close();
}

void Connection::close()
{
    // The kept statements go first: a handle with statements left open is closed only later.
    m_cached.clear();
    if (m_db)
        sqlite3_close_v2(std::exchange(m_db, nullptr));
}

Result<> Connection::execute(char const* sql)
{
    int code = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        return fail(error_of(m_db, code));
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql)
{
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (code != SQLITE_OK)
        return fail(error_of(m_db, code));
    return Statement(m_db, statement);
}

Result<CachedStatement> Connection::cached(std::string_view sql)
{
    auto found = m_cached.find(sql);
    if (found == m_cached.end()) {
        sqlite3_stmt* statement = nullptr;
        int code = sqlite3_prepare_v3(
            m_db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (code != SQLITE_OK)
            return fail(error_of(m_db, code));
        found = m_cached.emplace(std::string(sql), Statement(m_db, statement)).first;
    }
    if (found->second.m_leased)
        return failf(ErrorKind::Other, "the kept statement is already in use: {}", sql);
    return CachedStatement(found->second);
}

std::int64_t Connection::changes() const
{
    return sqlite3_changes64(m_db);
}

std::int64_t Connection::last_insert_rowid() const
{
    return sqlite3_last_insert_rowid(m_db);
}

namespace {

// The text of a function's argument; none for NULL.
std::optional<std::string_view> text_argument(sqlite3_value* argument)
{
    auto const* bytes = reinterpret_cast<char const*>(sqlite3_value_text(argument));
    if (!bytes)
        return std::nullopt;
    return std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(argument)));
}

} // namespace

Result<> Connection::define_function(char const* name, TextFunction of)
{
    auto call = [](sqlite3_context* context, int, sqlite3_value** arguments) {
        auto const text = text_argument(arguments[0]);
        if (!text) {
            sqlite3_result_null(context);
            return;
        }
        auto const function = *static_cast<TextFunction*>(sqlite3_user_data(context));
        if (auto value = function(*text))
            sqlite3_result_int64(context, *value);
        else
            sqlite3_result_null(context);
    };
    auto forget = [](void* kept) { delete static_cast<TextFunction*>(kept); };
    // SQLite calls `forget` itself when the definition fails.
    int code
        = sqlite3_create_function_v2(m_db, name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
            new TextFunction(of), call, nullptr, nullptr, forget);
    if (code != SQLITE_OK)
        return fail(error_of(m_db, code));
    return {};
}

Result<> Connection::define_test(char const* name, std::function<bool(std::string_view text)> test)
{
    using Test = std::function<bool(std::string_view)>;
    auto call = [](sqlite3_context* context, int, sqlite3_value** arguments) {
        auto const text = text_argument(arguments[0]);
        if (!text) {
            sqlite3_result_null(context);
            return;
        }
        auto const& kept = *static_cast<Test*>(sqlite3_user_data(context));
        sqlite3_result_int(context, kept(*text) ? 1 : 0);
    };
    auto forget = [](void* kept) { delete static_cast<Test*>(kept); };
    int code = sqlite3_create_function_v2(m_db, name, 1, SQLITE_UTF8 | SQLITE_INNOCUOUS,
        new Test(std::move(test)), call, nullptr, nullptr, forget);
    if (code != SQLITE_OK)
        return fail(error_of(m_db, code));
    return {};
}

// Statement

Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db)
    , m_statement(std::exchange(other.m_statement, nullptr))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        if (m_statement)
            sqlite3_finalize(m_statement);
        m_db = other.m_db;
        m_statement = std::exchange(other.m_statement, nullptr);
    }
    return *this;
}

Statement::~Statement()
{
    if (m_statement)
        sqlite3_finalize(m_statement);
}

Result<> Statement::check_bind(int code) const
{
    if (code != SQLITE_OK)
        return fail(error_of(m_db, code));
    return {};
}

Result<> Statement::bind_text(int index, std::optional<std::string_view> text, bool copy)
{
    if (!text)
        return check_bind(sqlite3_bind_null(m_statement, index));
    return check_bind(sqlite3_bind_text64(m_statement, index, text_pointer(*text),
        static_cast<sqlite3_uint64>(text->size()), copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8));
}

Result<> Statement::bind(int index, std::string_view text)
{
    return bind_text(index, text, true);
}

Result<> Statement::bind_optional(int index, std::optional<std::string_view> text)
{
    return bind_text(index, text, true);
}

Result<> Statement::bind_view(int index, std::string_view text)
{
    return bind_text(index, text, false);
}

Result<> Statement::bind_optional_view(int index, std::optional<std::string_view> text)
{
    return bind_text(index, text, false);
}

Result<> Statement::bind(int index, std::int64_t value)
{
    return check_bind(sqlite3_bind_int64(m_statement, index, value));
}

Result<bool> Statement::step()
{
    int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    return fail(error_of(m_db, code));
}

Result<> Statement::run()
{
    while (QLM_TRY(step())) { }
    return {};
}

void Statement::reset()
{
    sqlite3_reset(m_statement);
}

Error Statement::column_type_error(int column) const
{
    char const* name = sqlite3_column_name(m_statement, column);
    return Error::format(ErrorKind::Parse, "Invalid column type {} at index: {}, name: {}",
        type_name(sqlite3_column_type(m_statement, column)), column, name ? name : "");
}

Result<std::string_view> Statement::text_view(int column) const
{
    if (sqlite3_column_type(m_statement, column) != SQLITE_TEXT)
        return fail(column_type_error(column));
    auto const* bytes = reinterpret_cast<char const*>(sqlite3_column_text(m_statement, column));
    std::string_view value(
        bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
    if (!is_valid_utf8(value))
        return failf(ErrorKind::Parse, "Invalid UTF-8 text at index: {}, name: {}", column,
            sqlite3_column_name(m_statement, column));
    return value;
}

Result<std::string> Statement::text(int column) const
{
    return std::string(QLM_TRY(text_view(column)));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const
{
    if (is_null(column))
        return std::optional<std::string>();
    return QLM_TRY(text(column));
}

Result<std::int64_t> Statement::integer(int column) const
{
    if (sqlite3_column_type(m_statement, column) != SQLITE_INTEGER)
        return fail(column_type_error(column));
    return sqlite3_column_int64(m_statement, column);
}

bool Statement::is_null(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

// CachedStatement

CachedStatement::CachedStatement(Statement& statement)
    : m_statement(&statement)
{
    m_statement->m_leased = true;
}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr))
{
}

CachedStatement::~CachedStatement()
{
    if (!m_statement)
        return;
    // The copies of the bound texts go too: a kept statement holds no caller's data between uses.
    m_statement->reset();
    sqlite3_clear_bindings(m_statement->m_statement);
    m_statement->m_leased = false;
}

// Transaction

namespace {

// Transaction control runs on every write: its statements are kept rather than parsed each time.
Result<> run_kept(Connection& connection, std::string_view sql)
{
    auto statement = QLM_TRY(connection.cached(sql));
    return statement->run();
}

} // namespace

Result<Transaction> Transaction::begin(Connection& connection)
{
    QLM_TRY(run_kept(connection, "BEGIN IMMEDIATE"));
    return Transaction(connection);
}

Result<Transaction> Transaction::begin_read(Connection& connection)
{
    QLM_TRY(run_kept(connection, "BEGIN"));
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr))
{
}

Transaction::~Transaction()
{
    // SQLite has already rolled back itself after some failures (a full disk, an I/O error).
    if (!m_connection || sqlite3_get_autocommit(m_connection->handle()))
        return;
    if (auto rolled = m_connection->execute("ROLLBACK"); !rolled)
        log::error("zk_core::store", "rolling back a store transaction: {}", rolled.error());
}

Result<> Transaction::commit()
{
    Connection* connection = std::exchange(m_connection, nullptr);
    auto committed = run_kept(*connection, "COMMIT");
    if (!committed)
        m_connection = connection;
    return committed;
}

} // namespace qlm::store::sqlite
