/*
 * Builds Error values and turns them into text. Both operating-system constructors share one table
 * from codes to kinds, and the chain that context extends is what full_text joins, also for the
 * message must_failed prints before it aborts.
 */
#include "core/base/result.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qlm {

Error::Error(std::string message, ErrorKind kind)
    : m_kind(kind)
{
    m_chain.push_back(std::move(message));
}

static ErrorKind kind_of_errno(int code)
{
    switch (code) {
    case ENOENT:
    case ENOTDIR: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::Permission;
    case EEXIST:
    case ENOTEMPTY: return ErrorKind::Exists;
    case ETIMEDOUT: return ErrorKind::Timeout;
    case EINVAL: return ErrorKind::InvalidInput;
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH: return ErrorKind::Network;
    default: return ErrorKind::Io;
    }
}

Error Error::from_errno(int code, std::string_view what)
{
    return Error(fmt::format("{}: {}", what, std::strerror(code)), kind_of_errno(code));
}

Error Error::from_error_code(std::error_code const& code, std::string_view what)
{
    // Only codes of these two categories are read as errno values; in another category the same
    // number can mean something else, so the kind falls back to Io.
    auto kind = code.category() == std::generic_category() || code.category() == std::system_category()
        ? kind_of_errno(code.value())
        : ErrorKind::Io;
    return Error(fmt::format("{}: {}", what, code.message()), kind);
}

std::string Error::full_text() const
{
    std::string text;
    for (auto const& part : m_chain) {
        if (!text.empty())
            text += ": ";
        text += part;
    }
    return text;
}

Error Error::context(std::string outer) &&
{
    // The newest message goes to the front, where message() reads it: "reading" wrapped in
    // "loading" gives "loading: reading".
    m_chain.insert(m_chain.begin(), std::move(outer));
    return std::move(*this);
}

Error Error::context(std::string outer) const&
{
    // The rvalue overload changes its own object, so it runs on a copy.
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

namespace detail {

void must_failed(char const* expression, Error const& error, char const* file, int line)
{
    std::fprintf(stderr, "%s:%d: MUST(%s) failed: %s\n", file, line, expression, error.full_text().c_str());
    std::abort();
}

} // namespace detail

} // namespace qlm
