#include "server/routes/models.hpp"

#include "core/live/live.hpp"
#include "core/log/log.hpp"
#include "core/models/gguf_files.hpp"
#include "core/models/models.hpp"
#include "core/threads/blocking.hpp"
#include "core/threads/oneshot.hpp"
#include "core/threads/spawn.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/query.hpp"
#include "server/bodies/models.hpp"
#include "server/routes/list_entries.hpp"
#include "server/routes/route_common.hpp"

namespace qlm::api {

namespace {

constexpr std::size_t FOUND_FILES_LIMIT = 200;

// This computer's models within the listing's limit; past it, none.
std::vector<chat::ModelEntry> own_models_within(engine::SharedEngine const& engine)
{
    auto [sender, receiver] = make_oneshot<std::vector<chat::ModelEntry>>();
    auto registry = engine::registry(*engine);
    // The handle is not kept: the answer comes through the oneshot.
    (void)spawn_blocking([registry, sender = std::move(sender)]() mutable {
        // The route may have stopped waiting at its limit; then the list is dropped.
        (void)sender.send(providers::list_all_models(*registry, models::OWN_LIST_LIMIT));
    });
    auto listed = receiver.wait_for(models::OWN_LIST_LIMIT);
    if (!listed)
        return {};
    return std::move(*listed);
}

std::function<std::vector<chat::ModelEntry>()> own_lister(engine::SharedEngine const& engine)
{
    return [engine] { return own_models_within(engine); };
}

// At most one at a time: the flag is set by the caller that starts it.
void start_refresh(engine::SharedEngine const& engine)
{
    auto& records = models::process_node_models();
    if (!records.begin_refresh())
        return;
    auto started = spawn_detached("model-refresh", [engine] {
        auto& shared = models::process_node_models();
        // What matters is what it leaves in the shared records; the next GET reads them.
        (void)models::list_node_models(
            shared, models::account_link(*engine).computers, own_lister(engine), live::bump_changes);
        shared.end_refresh();
    });
    if (!started) {
        log::warn(API_LOG_TARGET, "refreshing the models of the other computers: {}", started.error().message());
        records.end_refresh();
    }
}

json::Value own_entry(chat::ModelEntry const& entry, providers::ProviderRegistry const& registry)
{
    auto value = models::model_entry_to_value(entry);
    if (auto provider = providers::find(registry, entry.provider)) {
        value.object().insert_or_assign("tools", provider->supports_tools(entry.model));
        // Only what is known: a model whose sight no one knows is not said to see pictures.
        value.object().insert_or_assign("vision", provider->vision(entry.model).value_or(false));
    }
    return value;
}

} // namespace

Response get_models(engine::SharedEngine const& engine, Request& request)
{
    auto const entries = engine::list_models(*engine);
    std::vector<json::Value> list;
    list.reserve(entries.size());
    {
        auto const registry = engine::registry(*engine);
        for (auto const& entry : entries)
            list.push_back(own_entry(entry, *registry));
    }
    if (query_map(request).contains("own"))
        return json_list_response(list);

    auto& records = models::process_node_models();
    auto remote = records.fresh_list();
    if (!remote) {
        start_refresh(engine);
        remote = records.stored_list();
    }
    if (remote) {
        for (auto& entry : *remote)
            list.push_back(std::move(entry));
    }
    return json_list_response(list);
}

Response get_models_elsewhere(engine::SharedEngine const& engine, Request& request)
{
    auto& records = models::process_node_models();
    auto const link = models::account_link(*engine);
    if (query_map(request).contains("fresh")) {
        records.clear_list();
        link.clear_nodes_cache();
    }
    auto const me = engine->config.read()->node.id;
    return json_response(
        models::elsewhere_entries(records, link, me, own_lister(engine), live::bump_changes));
}

Response post_models_find_gguf(engine::SharedEngine const&, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::FindBody>(request));
    std::vector<FoundFile> files;
    for (auto& found : models::find_gguf_files(body.dir, FOUND_FILES_LIMIT))
        files.push_back(FoundFile {.path = std::move(found.path), .size = found.size});
    return json_response(gguf_file_entries(files));
}

} // namespace qlm::api
