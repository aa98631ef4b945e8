/*
 * Registers a turn tool for each media tool line. The offer part decides for a given scope whether
 * the tool is shown and with which definition, and the run part passes the input to
 * run_media_tool. Settings are taken from the scope at each offer, not at registration.
 */
#include "core/media_make/make.hpp"

#include "core/builtins/context.hpp"
#include "core/engine/turn/turn_tool.hpp"

namespace qlm::media {

namespace {

// Some way of making media is set up; which tools that gives, each tool's line decides.
bool media_set(config::MediaConfig const& media)
{
    auto is_set = [](std::optional<std::string> const& text) { return text && !text->empty(); };
    return is_set(media.comfy_url) || is_set(media.images_url) || media.image_model || media.video_model
        || media.music_model || !media.on.empty();
}

} // namespace

void register_tools()
{
    // The lambdas copy what they need out of `line`, since they are called after this loop has
    // ended.
    for (auto const& line : media_tool_lines())
        engine::register_turn_tool({.group = "media", .tool = std::string(line.word)},
            {.offer
                = [define = line.define](engine::OfferScope const& scope) -> std::optional<chat::ToolDef> {
                 auto const& media = scope.config.media;
                 auto const& builtin = scope.context.builtin;
                 // The builtin context must be present, as it supplies the folders for the
                 // workflow list below.
                 if (!media_set(media) || !scope.granted("media") || !builtin)
                     return std::nullopt;
                 return define(
                     media, list_workflows(config::DataPaths {builtin->account_dir, builtin->data_root}));
             },
                .run = engine::chat_tool_run(
                    [tool = line.tool](std::shared_ptr<engine::Engine> const& engine,
                        agents::AgentEntry const&, std::string_view chat_id,
                        json::Value input) { return run_media_tool(*engine, chat_id, tool, input); })});
}

} // namespace qlm::media
