#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qlm {

// What kind of failure an error is. Callers branch on the kind, never on the text.
enum class ErrorKind {
    Other,
    NotFound,
    InvalidInput,
    Io,
    Timeout,
    Cancelled,
    Closed,
    Network,
    Http,
    Parse,
    Permission,
    Exists,
    Unsupported,
    // The account's keys are not on this computer: the person has to type their password once.
    Locked,
};

// A failure as a value: a kind, the outermost message and the chain of causes beneath it.
class [[nodiscard]] Error {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

    template <typename... Args>
    static Error format(ErrorKind kind, fmt::format_string<Args...> text, Args&&... args)
    {
        return Error(fmt::format(text, std::forward<Args>(args)...), kind);
    }

    // An error from an operating-system error code: "what: reason".
    static Error from_errno(int code, std::string_view what);
    static Error from_error_code(std::error_code const& code, std::string_view what);

    ErrorKind kind() const { return m_kind; }
    bool is(ErrorKind kind) const { return m_kind == kind; }

    // The outermost message only: what the HTTP API answers.
    std::string const& message() const { return m_chain.front(); }

    // Every message, outermost first.
    std::vector<std::string> const& chain() const { return m_chain; }

    // "outer: cause: cause".
    std::string full_text() const;

    // Wraps this error in an outer message; the kind is kept.
    Error context(std::string outer) &&;
    Error context(std::string outer) const&;

private:
    ErrorKind m_kind;
    std::vector<std::string> m_chain;
};

// `std::expected<T, Error>` that may not be dropped unread: ignoring a failure is a compiler
// warning, and a deliberate drop says why beside a `(void)`.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(std::expected<T, Error> other)
        : std::expected<T, Error>(std::move(other))
    {
    }
};

// Shorthand for the failing branch: `return fail("no such session");`
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other)
{
    return std::unexpected(Error(std::move(message), kind));
}

inline std::unexpected<Error> fail(Error error)
{
    return std::unexpected(std::move(error));
}

template <typename... Args>
std::unexpected<Error> failf(ErrorKind kind, fmt::format_string<Args...> text, Args&&... args)
{
    return std::unexpected(Error(fmt::format(text, std::forward<Args>(args)...), kind));
}

// Adds context to the error of a result, leaving a value untouched.
template <typename T>
Result<T> with_context(Result<T>&& result, std::string outer)
{
    if (result)
        return std::move(result);
    return std::unexpected(std::move(result).error().context(std::move(outer)));
}

// A result that carries another, as a thread or a channel hands one over: the outer error, else
// the inner result.
template <typename T>
Result<T> flatten(Result<Result<T>>&& outcome)
{
    if (!outcome)
        return std::unexpected(std::move(outcome).error());
    return std::move(*outcome);
}

namespace detail {
[[noreturn]] void must_failed(char const* expression, Error const& error, char const* file, int line);
}

} // namespace qlm

template <>
struct fmt::formatter<qlm::Error> : fmt::formatter<std::string_view> {
    auto format(qlm::Error const& error, format_context& ctx) const
    {
        return fmt::formatter<std::string_view>::format(error.full_text(), ctx);
    }
};

// Passes the error of a Result up to the caller, else yields its value (unchecked: it was just
// checked, and value() would bring its throwing path into every caller).
#define QLM_TRY(expression)                                                                                  \
    ({                                                                                                       \
        auto&& qlm_try_result_ = (expression);                                                               \
        if (!qlm_try_result_) [[unlikely]]                                                                   \
            return ::std::unexpected(::std::move(qlm_try_result_).error());                                  \
        *::std::move(qlm_try_result_);                                                                       \
    })

// Like QLM_TRY, wrapping the error in an outer message first.
#define QLM_TRY_CONTEXT(expression, outer)                                                                   \
    ({                                                                                                       \
        auto&& qlm_try_result_ = (expression);                                                               \
        if (!qlm_try_result_) [[unlikely]]                                                                   \
            return ::std::unexpected(::std::move(qlm_try_result_).error().context(outer));                   \
        *::std::move(qlm_try_result_);                                                                       \
    })

// Marks a place where failure would be a bug: aborts with the error's text.
#define QLM_MUST(expression)                                                                                 \
    ({                                                                                                       \
        auto&& qlm_must_result_ = (expression);                                                              \
        if (!qlm_must_result_) [[unlikely]]                                                                  \
            ::qlm::detail::must_failed(#expression, qlm_must_result_.error(), __FILE__, __LINE__);           \
        ::std::move(qlm_must_result_).value();                                                               \
    })
