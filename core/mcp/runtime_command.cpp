/*
 * Points the commands uv, uvx, node, npm and npx at copies below the data directory, and names the
 * runtime part that is needed when neither that copy nor PATH provides the command. Both decisions
 * go by the command's stem and only look at the file system.
 */
#include "core/mcp/detail.hpp"

#include <unistd.h>

namespace qlm::mcp::detail {

namespace {

std::string command_stem(std::string_view command)
{
    // Drops the folder and the last extension, so "/usr/bin/npx" and "npx.cmd" both count as
    // "npx".
    return std::filesystem::path(command).stem().string();
}

bool path_exists(std::filesystem::path const& path)
{
    std::error_code code;
    // With the error code passed in, a failed lookup does not throw and counts as absent.
    return std::filesystem::exists(path, code);
}

bool on_path(std::string_view name, std::string_view path_env)
{
    while (!path_env.empty()) {
        // "/a::/b" tries /a, skips the empty entry, then tries /b; without a further colon the
        // rest becomes empty and the loop ends.
        auto colon = path_env.find(':');
        auto folder = path_env.substr(0, colon);
        path_env = colon == std::string_view::npos ? std::string_view() : path_env.substr(colon + 1);
        if (folder.empty())
            continue;
        auto candidate = std::filesystem::path(folder) / std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

} // namespace

std::filesystem::path node_dir(std::filesystem::path const& data_dir)
{
    return data_dir / "runtime" / "node";
}

std::filesystem::path uv_dir(std::filesystem::path const& data_dir)
{
    return data_dir / "runtime" / "uv";
}

std::optional<std::string> part_needed_for_command(
    std::filesystem::path const& data_dir, std::string_view command, std::string_view path_env)
{
    auto stem = command_stem(command);
    if (stem == "uv" || stem == "uvx") {
        // The runtime part is judged by its uv file even for uvx, but PATH is searched for the
        // command itself.
        if (!path_exists(uv_dir(data_dir) / "uv") && !on_path(stem, path_env))
            return "uv";
    } else if (stem == "node" || stem == "npm" || stem == "npx") {
        if (!path_exists(node_dir(data_dir) / "bin" / "node") && !on_path(stem, path_env))
            return "node";
    }
    return std::nullopt;
}

std::string resolve_command(std::filesystem::path const& data_dir, std::string_view command)
{
    auto stem = command_stem(command);
    std::filesystem::path mapped;
    if (stem == "uv" || stem == "uvx")
        mapped = uv_dir(data_dir) / stem;
    else if (stem == "node" || stem == "npm" || stem == "npx")
        mapped = node_dir(data_dir) / "bin" / stem;
    // An existing runtime copy wins over PATH; otherwise the command is returned exactly as given,
    // folder and extension included.
    if (!mapped.empty() && path_exists(mapped))
        return mapped.string();
    return std::string(command);
}

} // namespace qlm::mcp::detail
