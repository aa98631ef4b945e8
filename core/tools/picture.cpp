/*
 * Decides whether a picture may be shown to the model, and turns it into a model part. The path is
 * tested against the agent's folders and this chat's files folder, and the file is opened after
 * that test has passed. Without a built-in context nothing is allowed.
 */
#include "core/tools/tools.hpp"

#include "core/attachments/attachments.hpp"
#include "core/fs/fs.hpp"

#include <algorithm>

namespace qlm::tools {

Result<chat::ContentPart> picture_part(ToolContext const& context, agents::AgentEntry const& agent,
    std::string_view session_id, std::filesystem::path const& picture)
{
    // Both the picture and its parent folder must lie within the place.
    auto inside = [&](std::filesystem::path const& place) {
        return fs::is_within(place, picture) && fs::is_within(place, picture.parent_path());
    };
    bool allowed = false;
    if (context.builtin) {
        // The data root is out of reach through a shared folder; this chat's own files are in it.
        auto const& data_root = context.builtin->data_root;
        allowed = std::ranges::any_of(builtins::agent_folders(context.builtin->roots, agent.spec), inside)
            && (data_root.empty() || !fs::is_within(data_root, picture));
        if (auto files = attachments::files_dir(context.builtin->account_dir, session_id))
            allowed = allowed || inside(*files);
    }
    if (!allowed)
        return failf(ErrorKind::Permission, "{} is outside the shared folders and this chat's files",
            picture.string());
    return attachments::image_part_from_file(picture);
}

} // namespace qlm::tools
