/*
 * Reads agent folders and their files: a folder becomes a sorted list of paths or an Io error, a
 * file becomes valid UTF-8 text or nothing.
 */
#include "core/agents/agents.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"

#include <algorithm>
#include <system_error>

namespace qlm::agents {

Result<std::vector<std::filesystem::path>> sorted_entries(std::filesystem::path const& folder)
{
    std::error_code code;
    std::vector<std::filesystem::path> entries;
    for (auto it = std::filesystem::directory_iterator(folder, code);
         !code && it != std::filesystem::directory_iterator(); it.increment(code))
        entries.push_back(it->path());
    // A failed open and a failed step both end the loop with `code` set, so a half-read folder is
    // an error, not a short list.
    if (code)
        return failf(ErrorKind::Io, "reading {}: {}", folder.string(), code.message());
    std::ranges::sort(entries, {}, [](std::filesystem::path const& p) { return p.filename().native(); });
    return entries;
}

std::optional<std::string> read_text(std::filesystem::path const& path)
{
    auto text = fs::read_file(path);
    if (!text || !text::is_valid_utf8(*text))
        return std::nullopt;
    return std::move(*text);
}

} // namespace qlm::agents
