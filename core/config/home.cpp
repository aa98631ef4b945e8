/*
 * Puts $HOME in place of a leading "~": with HOME "/home/a", "~/x" gives "/home/a/x". "~bob/x"
 * stays as written, as does any text when HOME is unset or empty.
 */
#include "core/config/data_dir.hpp"

#include <cstdlib>

namespace qlm::config {

std::filesystem::path expand_home(std::string_view text)
{
    bool alone = text == "~";
    bool with_rest = text.starts_with("~/");
    if (!alone && !with_rest)
        return std::filesystem::path(text);
    char const* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return std::filesystem::path(text);
    if (alone)
        return std::filesystem::path(home);
    return std::filesystem::path(home) / text.substr(2);
}

} // namespace qlm::config
