/*
 * Lists a folder tree depth first with one loop over a stack of open folders, and picks out the
 * files a filter accepts. The loop asks its visitor after each entry whether to go on; walk hands
 * it a visitor that always says yes. Folders that do not open and entries whose type cannot be
 * read are passed over, so a caller sees fewer entries, not an error.
 */
#include "core/loadfile/loadfile.hpp"

#include "core/base/text.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace qlm::loadfile {

namespace {

namespace stdfs = std::filesystem;

// One folder being listed: its iterator and its path below the root.
struct Level {
    stdfs::directory_iterator entries;
    stdfs::path relative;
};

} // namespace

void walk(Walk const& setup, std::function<void(WalkEntry const&)> const& visit)
{
    walk_while(setup, [&](WalkEntry const& entry) {
        visit(entry);
        return true;
    });
}

void walk_while(Walk const& setup, std::function<bool(WalkEntry const&)> const& visit)
{
    if (setup.max_depth == 0)
        return;
    std::vector<Level> stack;
    std::error_code code;
    stdfs::directory_iterator top(setup.root, code);
    if (code)
        return;
    stack.push_back({std::move(top), {}});
    while (!stack.empty()) {
        auto& level = stack.back();
        if (level.entries == stdfs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        // This is a copy because the increment below replaces the entry that the iterator refers
        // to.
        stdfs::directory_entry const entry = *level.entries;
        WalkEntry met {entry.path(), level.relative / entry.path().filename(), stdfs::file_type::none};
        level.entries.increment(code);
        if (code)
            // The rest of this folder cannot be read; what was listed of it stands.
            level.entries = stdfs::directory_iterator();
        // The link itself is asked, not its target, so a link to a folder is not entered and
        // cannot lead the walk in circles.
        auto status = entry.symlink_status(code);
        if (code)
            continue;
        met.type = status.type();
        if (!visit(met))
            return;
        // The stack size is the depth of the folder being listed: with max_depth 1 the root's
        // entries are visited and no folder below is opened.
        if (met.type != stdfs::file_type::directory || stack.size() >= setup.max_depth)
            continue;
        // From here on `level` must not be used, since push_back can move the stack's elements.
        stdfs::directory_iterator inner(met.path, code);
        if (!code)
            stack.push_back({std::move(inner), std::move(met.relative)});
    }
}

std::function<std::optional<MatchingFile>(WalkEntry const&)> matching_file_entry(NameFilter const& filter)
{
    // The filter is held by reference, so it must outlive the returned function.
    return [&filter](WalkEntry const& entry) -> std::optional<MatchingFile> {
        // Only the parts below the root count: "a/.git/x" is dropped, but a root that itself lies
        // in a dot folder is still listed.
        bool const hidden = std::ranges::any_of(
            entry.relative, [](stdfs::path const& part) { return part.native().starts_with('.'); });
        if (hidden)
            return std::nullopt;
        auto relative = text::to_valid_utf8(entry.relative.generic_string());
        if (!filter(relative))
            return std::nullopt;
        return MatchingFile {entry.path, std::move(relative)};
    };
}

std::vector<MatchingFile> walk_matching_files(stdfs::path const& root, NameFilter const& filter)
{
    return walk_matching_files_step<MatchingFile>(Walk {root}, matching_file_entry(filter));
}

} // namespace qlm::loadfile
