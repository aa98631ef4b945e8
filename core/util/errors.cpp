/*
 * Formats errors, and one success text, for several subsystems; the functions are independent and
 * keep no state. Those given an Error as cause take over its kind and write its full text into the
 * message, while the others set a kind of their own.
 */
#include "core/util/errors.hpp"

namespace qlm::mcp {

// The causes keep their kind so callers can still tell a time-out from a refusal.
Error start_failed_error(std::string_view server, Error cause)
{
    // For server "files" and a cause reading "timed out" the text is "MCP 'files' start failed:
    // timed out".
    return Error::format(cause.kind(), "MCP '{}' start failed: {}", server, cause.full_text());
}

Error connect_failed_error(std::string_view server, Error cause)
{
    return Error::format(cause.kind(), "MCP '{}' connect failed: {}", server, cause.full_text());
}

Error list_tools_error(std::string_view server, Error cause)
{
    return Error::format(cause.kind(), "MCP '{}' list tools: {}", server, cause.full_text());
}

} // namespace qlm::mcp

namespace qlm::providers {

Error not_enabled_error(std::string_view provider_id)
{
    return Error::format(ErrorKind::InvalidInput, "provider '{}' is not enabled", provider_id);
}

} // namespace qlm::providers

namespace qlm::local {

Error hub_unreachable_error(Error http_error)
{
    // The kind comes from the HTTP error, so a caller can still branch on it after the text has
    // been reworded.
    return Error::format(
        http_error.kind(), "the model library could not be reached ({})", http_error.full_text());
}

} // namespace qlm::local

namespace qlm::builtins {

Error computer_control_unavailable()
{
    return Error(
        "Computer control is not available on this system yet. It works on Linux desktops (X11, such "
        "as Linux Mint's default session).",
        ErrorKind::Unsupported);
}

std::string moved_to_trash_text(std::string_view path)
{
    return fmt::format("moved {} to the Trash", path);
}

Error move_to_trash_error(std::string_view path, std::string_view reason)
{
    // The reason is plain text and brings no kind along, so Io is set here.
    return Error::format(ErrorKind::Io, "{} could not be moved to the Trash ({})", path, reason);
}

} // namespace qlm::builtins
