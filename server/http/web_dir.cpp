#include "server/http/web_dir.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qlm::api {

namespace {

// Every name is joined to a folder through the containment check, which also refuses links that
// lead out of it.
std::optional<std::string> read_inside(std::filesystem::path const& folder, std::string_view name)
{
    // Mostly there is no such folder: one look at it spares the check's walk along the whole path
    // on every request for a page.
    std::error_code missing;
    if (!std::filesystem::is_directory(folder, missing))
        return std::nullopt;
    auto path = fs::contained_path(folder, name);
    if (!path)
        return std::nullopt;
    auto bytes = fs::read_file(*path);
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

} // namespace

bool is_plain_web_name(std::string_view name)
{
    std::size_t start = 0;
    for (;;) {
        auto const slash = name.find('/', start);
        auto const part
            = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == ".." || part.find_first_of("\\:") != std::string_view::npos)
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

std::optional<std::string> web_dir(std::filesystem::path const& data_root, std::string_view name)
{
    if (!is_plain_web_name(name))
        return std::nullopt;
    if (char const* chosen = std::getenv("ZK_WEB_DIR"); chosen && *chosen && text::is_valid_utf8(chosen)) {
        if (auto bytes = read_inside(chosen, name))
            return bytes;
    }
    return read_inside(data_root / "web-live", name);
}

std::optional<std::filesystem::path> find_my_avatar(std::filesystem::path const& account_dir)
{
    for (auto const* extension : {"png", "jpg", "jpeg", "webp", "svg"}) {
        auto path = account_dir / "me" / (std::string("avatar.") + extension);
        std::error_code ignored;
        if (std::filesystem::is_regular_file(path, ignored))
            return path;
    }
    return std::nullopt;
}

} // namespace qlm::api
