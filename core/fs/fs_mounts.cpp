/*
 * Reads the mount table of the current process from /proc and picks out the mount points at or
 * below a folder. If the table cannot be opened, the list is empty.
 */
#include "core/fs/fs.hpp"

#include <cctype>
#include <fstream>
#include <sstream>

namespace qlm::fs {

namespace {

// mountinfo writes blanks, tabs, line feeds and backslashes of a path as octal escapes.
std::string unescaped(std::string_view field)
{
    std::string path;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The bound ensures three characters follow the backslash: "\040" is octal 40, value 32, a
        // blank.
        if (field[i] == '\\' && i + 3 < field.size()
            && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
            path += static_cast<char>(std::stoi(std::string(field.substr(i + 1, 3)), nullptr, 8));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

} // namespace

std::vector<Mount> mounts()
{
    std::vector<Mount> found;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point)
            found.push_back({device, unescaped(root), unescaped(point)});
    }
    return found;
}

std::vector<std::filesystem::path> mount_points_within(std::filesystem::path const& folder)
{
    std::error_code code;
    // The base is made canonical, links resolved, so that it compares as text with the mount
    // points.
    auto const base = std::filesystem::canonical(folder, code).native();
    if (code)
        return {};
    std::vector<std::filesystem::path> points;
    for (auto& mount : mounts()) {
        auto const& point = mount.point.native();
        // A plain prefix is not enough: for base /srv/a, /srv/ab must fail and /srv/a/b pass. The
        // index is valid because an unequal point with this prefix is longer.
        bool const inside = point == base
            || (point.starts_with(base) && (base.ends_with('/') || point[base.size()] == '/'));
        if (inside)
            points.push_back(std::move(mount.point));
    }
    return points;
}

} // namespace qlm::fs
