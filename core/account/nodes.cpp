#include "core/account/account.hpp"

#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/config/app_config.hpp"
#include "core/engine/engine.hpp"
#include "core/sync/sync.hpp"
#include "core/util/json_pieces.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace qlm::account {

namespace {

// Counts this computer's renames: a list of the computers asked for before one must not put the
// old name back.
std::atomic<std::uint64_t> own_renames {0};

using Clock = std::chrono::steady_clock;

struct NodeList {
    std::mutex mutex;
    std::optional<std::pair<Clock::time_point, std::vector<NodeEntry>>> list;
};

struct NodeKinds {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> kinds;
};

struct NodeMap {
    std::mutex mutex;
    std::optional<Clock::time_point> attempted;
    std::map<std::string, NodeFlags, std::less<>> flags;
};

NodeList& node_list_cache()
{
    static auto& cache = *new NodeList;
    return cache;
}

NodeKinds& node_kinds()
{
    static auto& kinds = *new NodeKinds;
    return kinds;
}

NodeMap& node_map()
{
    static auto& map = *new NodeMap;
    return map;
}

// Fresh while younger than `limit`, or stamped ahead of the clock.
bool fresh(Clock::time_point stamp, std::chrono::seconds limit)
{
    auto const now = monotonic_now();
    return now < stamp || now - stamp < limit;
}

std::optional<std::string_view> text_at(json::Value const& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto const* value = object.find(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->string();
}

json::Array nodes_of(json::Value const& answer)
{
    auto const* nodes = answer.is_object() ? answer.find("nodes") : nullptr;
    return nodes && nodes->is_array() ? nodes->array() : json::Array {};
}

std::vector<std::string> addresses_of(json::Value const& entry)
{
    auto const* addresses = entry.is_object() ? entry.find("addresses") : nullptr;
    if (!addresses || !addresses->is_array())
        return {};
    return util::json_string_list(std::span(addresses->array().begin(), addresses->array().end()));
}

std::string provider_label(std::string_view name)
{
    auto const trimmed = text::trim(name);
    return fmt::format("On {}", trimmed.empty() ? std::string_view(UNKNOWN_COMPUTER) : trimmed);
}

// The account follows the service's names in the settings of whichever Engine asked; the settings
// lock guards them for every holder of the Engine.
auto settings_write(engine::Engine const& engine)
{
    return const_cast<engine::Engine&>(engine).config.write();
}

} // namespace

std::string node_provider_id(std::string_view node_id)
{
    return engine::node_provider_id(node_id);
}

Result<json::Value> fetch_nodes(engine::Engine const& engine)
{
    auto const renames_before = own_renames.load();
    auto answer = QLM_TRY(call(engine, "nodes", json::Object {}, true));
    auto const nodes = nodes_of(answer);
    auto settings = settings_write(engine);
    bool const renamed_meanwhile = own_renames.load() != renames_before;
    bool changed = false;
    for (auto const& entry : nodes) {
        auto const id = text_at(entry, "node_id");
        auto const raw_name = text_at(entry, "name");
        if (!id || !raw_name)
            continue;
        auto const name = text::trim(*raw_name);
        if (name.empty())
            continue;
        if (*id == settings->node.id && name != settings->node.name && !renamed_meanwhile) {
            settings->node.name = std::string(name);
            changed = true;
        }
        if (auto provider = settings->providers.find(node_provider_id(*id));
            provider != settings->providers.end()) {
            auto label = fmt::format("On {}", name);
            if (provider->second.label != label) {
                provider->second.label = std::move(label);
                changed = true;
            }
        }
    }
    if (changed)
        QLM_TRY(config::save_app_config(*settings, engine.paths));
    return answer;
}

std::optional<std::vector<NodeEntry>> list_nodes(engine::Engine const& engine)
{
    if (!account_token(engine) || !wrap_key(engine))
        return std::nullopt;
    std::string own_id;
    {
        auto const settings = engine.config.read();
        if (settings->account.pending)
            return std::nullopt;
        own_id = settings->node.id;
    }
    {
        auto& cache = node_list_cache();
        std::lock_guard lock(cache.mutex);
        if (cache.list && fresh(cache.list->first, NODE_LIST_FRESH_FOR))
            return cache.list->second;
    }
    auto answer = fetch_nodes(engine);
    if (!answer)
        return std::nullopt;
    auto const nodes = nodes_of(*answer);
    {
        auto& kinds = node_kinds();
        std::lock_guard lock(kinds.mutex);
        kinds.kinds.clear();
        for (auto const& entry : nodes) {
            auto const id = text_at(entry, "node_id");
            auto const kind = text_at(entry, "kind");
            if (id && kind)
                kinds.kinds.insert_or_assign(std::string(*id), std::string(*kind));
        }
    }
    std::vector<NodeEntry> list;
    for (auto const& entry : nodes) {
        if (!entry.is_object() || text_at(entry, "node_id") == std::string_view(own_id))
            continue;
        auto const key = text_at(entry, "wrapped_key");
        if (!key || key->empty())
            continue;
        list.push_back(NodeEntry {std::string(text_at(entry, "node_id").value_or("")),
            std::string(text_at(entry, "name").value_or("")), addresses_of(entry)});
    }
    auto& cache = node_list_cache();
    std::lock_guard lock(cache.mutex);
    cache.list.emplace(monotonic_now(), list);
    return list;
}

std::map<std::string, NodeFlags, std::less<>> cached_node_map(engine::Engine const& engine)
{
    auto& map = node_map();
    {
        std::lock_guard lock(map.mutex);
        if (map.attempted && fresh(*map.attempted, NODE_LIST_FRESH_FOR))
            return map.flags;
    }
    auto answer = fetch_nodes(engine);
    std::lock_guard lock(map.mutex);
    map.attempted = monotonic_now();
    if (!answer)
        return map.flags;
    std::map<std::string, NodeFlags, std::less<>> flags;
    for (auto const& entry : nodes_of(*answer)) {
        auto const* online = entry.is_object() ? entry.find("online") : nullptr;
        flags.insert_or_assign(std::string(text_at(entry, "node_id").value_or("")),
            NodeFlags {
                std::string(text_at(entry, "name").value_or("")), online && online->as_bool() == true});
    }
    map.flags = std::move(flags);
    return map.flags;
}

std::string node_name(engine::Engine const& engine, std::string_view node_id)
{
    auto const map = cached_node_map(engine);
    auto const found = map.find(node_id);
    return found == map.end() || found->second.name.empty() ? std::string(UNKNOWN_COMPUTER)
                                                            : found->second.name;
}

bool node_online(engine::Engine const& engine, std::string_view node_id)
{
    auto const map = cached_node_map(engine);
    auto const found = map.find(node_id);
    return found != map.end() && found->second.online;
}

bool is_phone_node(std::string_view node_id)
{
    auto& kinds = node_kinds();
    std::lock_guard lock(kinds.mutex);
    auto const found = kinds.kinds.find(node_id);
    return found != kinds.kinds.end() && found->second == "phone";
}

void clear_nodes_cache()
{
    {
        auto& cache = node_list_cache();
        std::lock_guard lock(cache.mutex);
        cache.list.reset();
    }
    clear_node_lookups();
}

Result<> register_node(engine::Engine const& engine)
{
    if (!account_token(engine))
        return {};
    std::string id;
    std::string name;
    std::string wrapped;
    {
        auto const settings = engine.config.read();
        id = settings->node.id;
        name = settings->node.name;
        wrapped = settings->account.wrapped_key.value_or("");
    }
    auto const port = sync::listen_port(engine);
    json::Array addresses;
    for (auto& address : sync::local_addresses(port))
        addresses.push_back(std::move(address));
    // This build runs on Linux; the service shows the platform beside the computer.
    json::Object body {{"addresses", std::move(addresses)}, {"name", name}, {"node_id", id},
        {"platform", "linux"}, {"port", port}, {"version", PROGRAM_VERSION}, {"wrapped_key", wrapped}};
    auto answer = call(engine, "node_register", body, true);
    if (!answer) {
        set_link_error(answer.error().message());
        return {};
    }
    set_link_error(std::nullopt);
    auto const display = text_at(*answer, "display_name");
    if (!display || text::trim(*display).empty() || *display == name)
        return {};
    auto settings = settings_write(engine);
    settings->node.name = std::string(text::trim(*display));
    return config::save_app_config(*settings, engine.paths);
}

Result<json::Value> rename_device(
    engine::Engine const& engine, std::string_view node_id, std::string_view name)
{
    auto answer
        = QLM_TRY(call(engine, "device_rename", json::Object {{"name", name}, {"node_id", node_id}}, true));
    auto const trimmed = text::trim(name);
    auto settings = settings_write(engine);
    if (node_id == settings->node.id && !trimmed.empty()) {
        ++own_renames;
        settings->node.name = std::string(trimmed);
        QLM_TRY(config::save_app_config(*settings, engine.paths));
    }
    return answer;
}

Result<json::Value> use_node_models(
    engine::Engine& engine, std::string_view node_id, std::string_view name, bool on)
{
    bool const valid = !node_id.empty() && std::ranges::all_of(node_id, [](char c) {
        return c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (!valid)
        return fail("unknown computer", ErrorKind::InvalidInput);
    auto const provider_id = node_provider_id(node_id);
    QLM_TRY(account_api_key(engine));
    auto const port = sync::listen_port(engine);
    {
        auto settings = engine.config.write();
        if (on) {
            settings->providers.insert_or_assign(provider_id,
                config::ProviderConfig {
                    .kind = config::ProviderKind::openai_compat,
                    .base_url = fmt::format("http://127.0.0.1:{}/api/via/{}/api/serve/v1", port, node_id),
                    .locality = config::Locality::local,
                    .secret = std::string(ACCOUNT_KEY_SECRET),
                    .models = {},
                    .label = provider_label(name),
                    .service = std::nullopt,
                    .workspace_id = std::nullopt,
                    .enabled = true,
                });
        } else {
            settings->providers.erase(provider_id);
        }
        QLM_TRY(config::save_app_config(*settings, engine.paths));
    }
    QLM_TRY(engine::reload_config(engine));
    return json::Value(json::Object {{"ok", true}, {"provider", provider_id}});
}

} // namespace qlm::account
