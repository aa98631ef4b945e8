/*
 * Refuses control characters and invisible formatting characters in names about to be created, and
 * moves or copies entries under that rule. check_new_name judges a single name on its own, while
 * check_new_path also looks at the disk and lets existing components keep such characters. The
 * move and copy functions check only the destination, before they touch anything, so an entry with
 * a refused name can still be moved to an acceptable one.
 */
#include "core/fs/fs.hpp"

#include "core/base/text.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qlm::fs {

namespace {

bool hides_the_name(char32_t c)
{
    // Direction marks, embeddings, overrides and isolates can make a name display in another order
    // than it is stored.
    return c == U'\u061c' || c == U'\u200e' || c == U'\u200f' || c == U'\u2028' || c == U'\u2029'
        || (c >= U'\u202a' && c <= U'\u202e') || (c >= U'\u2066' && c <= U'\u2069') || c == U'\ufeff';
}

Error refused()
{
    return Error(FORBIDDEN_CHARACTER_IN_NAME, ErrorKind::InvalidInput);
}

} // namespace

bool has_forbidden_name_character(std::string_view name)
{
    for (char32_t c : text::scalars(name))
        if (text::is_control(c) || hides_the_name(c))
            return true;
    return false;
}

Result<> check_new_name(std::string_view name)
{
    if (has_forbidden_name_character(name))
        return fail(refused());
    return {};
}

Result<> check_new_path(std::filesystem::path const& path)
{
    std::string_view const whole = path.native();
    // The common case: nothing to look at on disk.
    if (!has_forbidden_name_character(whole))
        return {};
    std::size_t start = 0;
    while (start < whole.size()) {
        auto const slash = whole.find('/', start);
        auto const end = slash == std::string_view::npos ? whole.size() : slash;
        auto const name = whole.substr(start, end - start);
        if (has_forbidden_name_character(name)) {
            // lstat would stop at the NUL and test a shorter path, so such a name is refused
            // without asking the disk.
            if (name.find('\0') != std::string_view::npos)
                return fail(refused());
            struct stat facts { };
            // The path up to this component is tested with lstat, so a link counts as existing
            // even if its target is gone.
            if (::lstat(std::string(whole.substr(0, end)).c_str(), &facts) != 0)
                return fail(refused());
        }
        start = end + 1;
    }
    return {};
}

Result<> move_entry(std::filesystem::path const& from, std::filesystem::path const& to)
{
    QLM_TRY(check_new_path(to));
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(Error::from_errno(errno, fmt::format("moving {} to {}", from.string(), to.string())));
    return {};
}

Result<> move_entry_new(std::filesystem::path const& from, std::filesystem::path const& to)
{
    QLM_TRY(check_new_path(to));
    // RENAME_NOREPLACE makes the kernel fail with EEXIST if the destination exists, whereas
    // move_entry replaces an existing file.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return fail(Error::from_errno(errno, fmt::format("moving {} to {}", from.string(), to.string())));
    return {};
}

Result<> copy_regular_file(std::filesystem::path const& from, std::filesystem::path const& to)
{
    QLM_TRY(check_new_path(to));
    std::error_code code;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, code);
    if (code)
        return fail(
            Error::from_error_code(code, fmt::format("copying {} to {}", from.string(), to.string())));
    return {};
}

} // namespace qlm::fs
