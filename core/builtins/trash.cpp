#include "core/builtins/builtins.hpp"

#include "core/fs/fs.hpp"

namespace qlm::builtins {

Result<std::string> trash_task(std::filesystem::path const& path)
{
    auto moved = fs::move_to_trash(path);
    if (!moved)
        return fail(move_to_trash_error(path.string(), moved.error().full_text()));
    return moved_to_trash_text(path.string());
}

} // namespace qlm::builtins
