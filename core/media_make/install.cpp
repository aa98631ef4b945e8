#include "core/media_make/make.hpp"

#include "core/builtins/context.hpp"
#include "core/engine/turn/services.hpp"

namespace qlm::media {

void install_media_tools(engine::TurnServices& services)
{
    services.media_tools = [](config::MediaConfig const& media, tools::ToolContext const& context) {
        if (!context.builtin)
            return std::vector<chat::ToolDef> {};
        return media_tools(media, config::DataPaths {context.builtin->account_dir, context.builtin->data_root});
    };
    services.run_media = [](std::shared_ptr<engine::Engine> const& engine, agents::AgentEntry const&,
                             std::string_view chat_id, std::string_view name, json::Value input) {
        return run_media_tool(*engine, chat_id, name, input);
    };
}

} // namespace qlm::media
