/*
 * Gathers the settings, paths and default model of this node into one JSON object. The default
 * model comes from the account's stored defaults, narrowed to this device and checked against the
 * provider registry. The configured default stands in when that yields no model, and the checked
 * choices are also reported as notes. Values that can be absent, such as the avatar time, become
 * null, so a missing file does not fail the answer.
 */
#include "server/routes/node.hpp"

#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/builtins/builtins.hpp"
#include "core/engine/turn/model_choice.hpp"
#include "server/api/answer.hpp"
#include "server/http/web_dir.hpp"
#include "server/routes/list_entries.hpp"
#include "server/routes/route_common.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>

namespace qlm::api {

namespace {

// Reported when the settings hold no compact_at; a stored value, even 0, takes precedence.
constexpr std::uint8_t DEFAULT_COMPACT_AT = 80;

// Modification time of the account's picture in whole seconds since 1970. It is null when there is
// no picture, when stat fails, or when the time lies before 1970.
json::Value avatar_time(std::filesystem::path const& account_dir)
{
    auto path = api::find_my_avatar(account_dir);
    if (!path)
        return nullptr;
    struct stat status { };
    if (::stat(path->c_str(), &status) != 0 || status.st_mtime < 0)
        return nullptr;
    auto const seconds = static_cast<std::int64_t>(status.st_mtime);
    return seconds;
}

// Where removable drives appear for this user.
std::string media_dir()
{
    // The name ends up in a JSON string, so one that is not valid UTF-8 is passed over. With
    // USER=ana the result is /media/ana if that folder exists, otherwise /media. The error_code
    // overload keeps a failing lookup from throwing.
    if (auto const* user = std::getenv("USER"); user && text::is_valid_utf8(user)) {
        auto path = fmt::format("/media/{}", user);
        std::error_code code;
        if (std::filesystem::is_directory(path, code))
            return path;
    }
    return "/media";
}

} // namespace

json::Value provider_list(std::map<std::string, config::ProviderConfig> const& providers)
{
    json::Array list;
    for (auto const& [id, provider] : providers)
        list.push_back(provider_entry(id, provider));
    return list;
}

json::Value node_mcp_server_list(std::map<std::string, config::McpServerConfig> const& servers)
{
    json::Array list;
    for (auto const& [id, server] : servers)
        list.push_back(node_mcp_server_entry(id, server));
    return list;
}

namespace {

json::Value skipped_choices(std::vector<engine::CheckedChoice> const& checked)
{
    json::Array list;
    for (auto& note : choice_note_list(checked))
        list.push_back(std::move(note));
    return list;
}

} // namespace

Response get_node(engine::SharedEngine const& engine, Request&)
{
    // The id is copied out, so the checks below do not run while the settings are being held for
    // reading.
    auto const me = engine->config.read()->node.id;
    // Stays empty when the defaults cannot be loaded; the configured default_model is then what
    // gets reported.
    std::vector<engine::CheckedChoice> checked;
    if (auto defaults = engine::load_defaults(engine->paths.account_dir))
        checked = engine::check_model_choices(
            engine::defaults_for_device(*defaults, me), me, *engine::registry(*engine));
    // The first choice that has a model wins. If the first has none and the second has provider
    // "ollama" and model "m1", the result is "ollama/m1".
    std::optional<std::string> effective;
    for (auto const& choice : checked) {
        if (choice.model) {
            effective = fmt::format("{}/{}", choice.model->provider, choice.model->model);
            break;
        }
    }

    // Held until the answer is built, so the members taken from it all describe the same state of
    // the settings.
    auto const config = engine->config.read();
    json::Array roots;
    for (auto const& root : builtins::expand_folders(config->tools.roots))
        roots.push_back(root.string());
    return json_response(json::Object {
        {"account_folder", config::account_folder_name(engine->paths)},
        {"compact_at", config->compact_at.value_or(DEFAULT_COMPACT_AT)},
        {"data_dir", engine->paths.account_dir.string()},
        {"default_model", optional_text(effective ? effective : config->default_model)},
        {"default_skipped", skipped_choices(checked)},
        {"mcp", node_mcp_server_list(config->mcp)},
        {"me_avatar", avatar_time(engine->paths.account_dir)},
        {"media_dir", media_dir()},
        {"node", config::node_config_to_value(config->node)},
        {"os", "linux"},
        {"port", engine::port(*engine)},
        {"providers", provider_list(config->providers)},
        {"shared_dir", engine->paths.data_root.string()},
        {"store", ""},
        {"tool_roots", std::move(roots)},
        {"version", PROGRAM_VERSION},
    });
}

} // namespace qlm::api
