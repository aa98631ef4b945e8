/*
 * Builds a chat's folder path, joining the id only after its characters have been checked.
 */
#include "core/engine/ids.hpp"

#include "core/engine/engine.hpp"

#include <algorithm>

namespace qlm::engine {

bool is_safe_id(std::string_view id)
{
    // Dots and slashes fail the test, so neither ".." nor "a/b" can become part of a path.
    return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
    });
}

Result<std::filesystem::path> chat_folder(Engine const& engine, std::string_view chat_id)
{
    if (!is_safe_id(chat_id))
        return fail("bad chat id", ErrorKind::InvalidInput);
    return engine.paths.account_dir / "sessions" / std::string(chat_id);
}

} // namespace qlm::engine
