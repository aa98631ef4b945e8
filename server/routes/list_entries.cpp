#include "server/routes/list_entries.hpp"

#include "core/codec/record_table.hpp"
#include "core/records/listings.hpp"

#include <iterator>

namespace qlm::api {

namespace {

json::Value optional_text(std::optional<std::string> const& text)
{
    return text ? json::Value(*text) : json::Value(nullptr);
}

} // namespace

json::Value provider_entry(std::string_view id, config::ProviderConfig const& provider)
{
    json::Array models;
    for (auto const& model : provider.models)
        models.push_back(model);
    return json::Object {
        {"base_url", provider.base_url},
        {"enabled", provider.enabled},
        {"id", std::string(id)},
        {"kind", config::provider_kind_name(provider.kind)},
        {"label", optional_text(provider.label)},
        {"locality", provider.locality == config::Locality::cloud ? "cloud" : "local"},
        {"models", std::move(models)},
        {"needs_secret", optional_text(provider.secret)},
        {"service", optional_text(provider.service)},
        {"workspace_id", optional_text(provider.workspace_id)},
    };
}

json::Value mcp_server_entry(std::string_view id, config::McpServerConfig const& server)
{
    return json::Object {{"config", config::mcp_server_config_to_value(server)}, {"id", std::string(id)}};
}

json::Value node_mcp_server_entry(std::string_view id, config::McpServerConfig const& server)
{
    return json::Object {
        {"description", server.description},
        {"enabled", server.enabled},
        {"id", std::string(id)},
        {"kind", server.kind == config::McpKind::http ? "http" : "stdio"},
    };
}

json::Value runner_entry(config::RunnerConfig const& runner, runners::RunnerTable& table)
{
    auto status = runners::status(table, runner.id);
    if (status.log.size() > RUNNER_ENTRY_LOG_LINES)
        status.log.erase(status.log.begin(), std::prev(status.log.end(), RUNNER_ENTRY_LOG_LINES));
    return json::Object {
        {"config", config::runner_config_to_value(runner)},
        {"status", records::runner_status_to_value(status)},
    };
}

json::Value served_model_entry(chat::ModelEntry const& model)
{
    return json::Object {{"id", model.model}, {"object", "model"}, {"owned_by", "this computer"}};
}

std::vector<json::Value> local_backup_files_step(std::filesystem::path const& folder,
    std::function<std::optional<json::Value>(std::filesystem::directory_entry const&)> const& read_entry)
{
    std::vector<json::Value> entries;
    std::error_code code;
    std::filesystem::directory_iterator listing(folder, code);
    // An entry that cannot be read ends the listing: the iterator cannot go past it.
    for (; !code && listing != std::filesystem::directory_iterator(); listing.increment(code)) {
        if (auto entry = read_entry(*listing))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

} // namespace qlm::api
