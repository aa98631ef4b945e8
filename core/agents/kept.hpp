#pragma once

#include "core/base/result.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

// What the listing, loading and saving of agents share.
namespace qlm::agents::detail {

// The names an avatar may have, in the order readers try them.
inline constexpr char const* AVATAR_NAMES[]
    = {"avatar.png", "avatar.jpg", "avatar.jpeg", "avatar.webp", "avatar.svg"};

// "no such agent: {slug}", of kind NotFound.
Error no_such_agent(std::string_view slug);

// Drops what is kept of the agent of a folder that is gone.
void forget_agent(std::filesystem::path const& folder);

// Whether anything stands at the path (links followed); one that cannot be looked at is none.
inline bool exists_entry(std::filesystem::path const& path)
{
    std::error_code code;
    return std::filesystem::status(path, code).type() != std::filesystem::file_type::not_found && !code;
}

} // namespace qlm::agents::detail
