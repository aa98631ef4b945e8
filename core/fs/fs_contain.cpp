#include "core/fs/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <vector>

namespace qlm::fs {

namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int MAX_LINK_HOPS = 40;

using Parts = std::vector<std::string>;

void split_into(std::string_view text, std::deque<std::string>& out, bool at_front)
{
    Parts parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string_view::npos)
            slash = text.size();
        if (slash > start)
            parts.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    out.insert(at_front ? out.begin() : out.end(), parts.begin(), parts.end());
}

std::string join(Parts const& parts)
{
    if (parts.empty())
        return "/";
    std::string text;
    for (auto const& part : parts) {
        text += '/';
        text += part;
    }
    return text;
}

Result<std::string> read_link(std::string const& path)
{
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
            return fail(Error::from_errno(errno, fmt::format("reading link {}", path)));
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Resolves an absolute path the way the kernel would open it: every existing link is followed,
// through chains and relative targets. Where a component does not exist, it and whatever follows
// are taken as written (a ".." there steps back lexically), since nothing below a missing folder
// can be a link yet.
Result<Parts> resolve(std::filesystem::path const& absolute)
{
    std::deque<std::string> todo;
    split_into(absolute.native(), todo, false);
    Parts done;
    size_t missing_from = SIZE_MAX;
    int hops = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part == ".")
            continue;
        if (part == "..") {
            if (!done.empty())
                done.pop_back();
            if (done.size() <= missing_from)
                missing_from = SIZE_MAX;
            continue;
        }
        done.push_back(std::move(part));
        if (missing_from != SIZE_MAX)
            continue;

        std::string current = join(done);
        struct stat info { };
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                missing_from = done.size() - 1;
                continue;
            }
            return fail(Error::from_errno(errno, fmt::format("checking {}", current)));
        }
        if (!S_ISLNK(info.st_mode))
            continue;
        if (++hops > MAX_LINK_HOPS)
            return fail(Error::from_errno(ELOOP, fmt::format("resolving {}", absolute.string())));
        std::string target = QLM_TRY(read_link(current));
        done.pop_back();
        if (target.starts_with('/'))
            done.clear();
        split_into(target, todo, true);
    }
    return done;
}

Result<Parts> resolve_any(std::filesystem::path const& path)
{
    std::error_code code;
    // An empty path is the working directory, as it is for every call that opens a relative path.
    auto absolute
        = path.empty() ? std::filesystem::current_path(code) : std::filesystem::absolute(path, code);
    if (code)
        return fail(Error::from_error_code(code, fmt::format("resolving {}", path.string())));
    return resolve(absolute);
}

bool starts_with_parts(Parts const& whole, Parts const& prefix)
{
    return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

} // namespace

Result<std::filesystem::path> contained_path(
    std::filesystem::path const& root, std::string_view relative_text)
{
    if (relative_text.empty())
        return fail("empty path", ErrorKind::InvalidInput);
    if (relative_text.find('\0') != std::string_view::npos)
        return fail("path contains a NUL byte", ErrorKind::InvalidInput);
    if (relative_text.starts_with('/'))
        return failf(ErrorKind::InvalidInput, "absolute path not allowed: {}", relative_text);

    std::deque<std::string> parts;
    split_into(relative_text, parts, false);
    std::filesystem::path joined = root;
    bool names_something = false;
    for (auto const& part : parts) {
        if (part == "..")
            return failf(ErrorKind::InvalidInput, "'..' not allowed in a path: {}", relative_text);
        if (part == ".")
            continue;
        joined /= part;
        names_something = true;
    }
    if (!names_something)
        return failf(ErrorKind::InvalidInput, "path names the folder itself: {}", relative_text);

    auto root_parts = QLM_TRY(resolve_any(root));
    auto joined_parts = QLM_TRY(resolve_any(joined));
    if (!starts_with_parts(joined_parts, root_parts))
        return failf(ErrorKind::InvalidInput, "path leads outside its folder: {}", relative_text);
    // Reached through a link back to the root itself.
    if (joined_parts.size() == root_parts.size())
        return failf(ErrorKind::InvalidInput, "path names the folder itself: {}", relative_text);
    return joined;
}

bool is_within(std::filesystem::path const& root, std::filesystem::path const& path)
{
    // The kernel ends a path at a NUL byte, so the part after one would be checked but not used.
    if (root.native().find('\0') != std::string::npos || path.native().find('\0') != std::string::npos)
        return false;
    auto root_parts = resolve_any(root);
    auto path_parts = resolve_any(path);
    return root_parts && path_parts && starts_with_parts(*path_parts, *root_parts);
}

} // namespace qlm::fs
