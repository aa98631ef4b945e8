#include "core/agents/agents.hpp"

#include "core/base/fs.hpp"
#include "core/base/text.hpp"

#include <array>
#include <functional>
#include <mutex>

namespace qlm::agents {

namespace {

// Writers of one path share a stripe; unrelated paths rarely do, and a shared stripe only makes
// them take turns.
std::mutex& stripe_for(std::filesystem::path const& path)
{
    static std::array<std::mutex, 64> stripes;
    return stripes[std::hash<std::string> {}(path.lexically_normal().string()) % stripes.size()];
}

} // namespace

std::optional<std::string> read_text(std::filesystem::path const& path)
{
    auto text = fs::read_file(path);
    if (!text || !text::is_valid_utf8(*text))
        return std::nullopt;
    return std::move(*text);
}

Result<> replace_file(std::filesystem::path const& path, std::string_view text)
{
    std::lock_guard lock(stripe_for(path));
    return fs::write_file_atomic(path, text);
}

} // namespace qlm::agents
