#include "core/loadfile/loadfile.hpp"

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
        stdfs::directory_entry const entry = *level.entries;
        WalkEntry met {entry.path(), level.relative / entry.path().filename(), stdfs::file_type::none};
        level.entries.increment(code);
        if (code)
            // The rest of this folder cannot be read; what was listed of it stands.
            level.entries = stdfs::directory_iterator();
        auto status = entry.symlink_status(code);
        if (code)
            continue;
        met.type = status.type();
        visit(met);
        if (met.type != stdfs::file_type::directory || stack.size() >= setup.max_depth)
            continue;
        stdfs::directory_iterator inner(met.path, code);
        if (!code)
            stack.push_back({std::move(inner), std::move(met.relative)});
    }
}

} // namespace qlm::loadfile
