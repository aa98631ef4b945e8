#include "core/tools/tools.hpp"

#include "core/attachments/attachments.hpp"
#include "core/fs/fs.hpp"

#include <algorithm>

namespace qlm::tools {

Result<chat::ContentPart> picture_part(ToolContext const& context, agents::AgentEntry const& agent,
    std::string_view session_id, std::filesystem::path const& picture)
{
    std::vector<std::filesystem::path> places;
    if (context.builtin) {
        places = builtins::agent_folders(context.builtin->roots, agent.spec);
        if (auto files = attachments::files_dir(context.builtin->account_dir, session_id))
            places.push_back(*files);
    }
    bool inside = std::ranges::any_of(places, [&](auto const& place) {
        return fs::is_within(place, picture) && fs::is_within(place, picture.parent_path());
    });
    if (!inside)
        return failf(ErrorKind::Permission, "{} is outside the shared folders and this chat's files",
            picture.string());
    return attachments::image_part_from_file(picture);
}

} // namespace qlm::tools
