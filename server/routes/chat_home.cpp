#include "server/routes/chat_home.hpp"

#include "core/account/account.hpp"
#include "core/agents/agents.hpp"
#include "core/json/json.hpp"
#include "core/live/live.hpp"
#include "core/models/account_link.hpp"
#include "core/threads/spawn.hpp"
#include "server/api/answer.hpp"
#include "server/http/relay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace qlm::api {

namespace {

constexpr char UNKNOWN_COMPUTER[] = "your computer";

// One listing of this computer's models; callers wait for it with their own limit, and it runs on
// after they stopped waiting so that a slow provider does not hold up the request.
struct Listing {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::vector<std::string> keys;
};

// The newest listing of the Engine last asked about, and the listing under way.
struct ListingCache {
    std::mutex mutex;
    std::weak_ptr<engine::Engine> engine;
    std::chrono::steady_clock::time_point listed_at {};
    std::optional<std::vector<std::string>> keys;
    // The providers the keys were listed from; a reload replaces them.
    std::weak_ptr<providers::ProviderRegistry const> registry;
    std::shared_ptr<Listing> running;
};

ListingCache& listing_cache()
{
    static ListingCache cache;
    return cache;
}

void run_listing(engine::SharedEngine const& engine, std::shared_ptr<Listing> const& listing)
{
    std::weak_ptr<providers::ProviderRegistry const> const registry = engine::registry(*engine);
    std::vector<std::string> keys;
    for (auto const& entry : engine::list_models(*engine))
        keys.push_back(entry.key);
    // Kept before the waiters hear of it, so that whoever asks next finds it.
    {
        auto& cache = listing_cache();
        std::lock_guard lock(cache.mutex);
        if (cache.running == listing)
            cache.running.reset();
        if (cache.engine.lock() == engine) {
            cache.keys = keys;
            cache.listed_at = std::chrono::steady_clock::now();
            cache.registry = registry;
        }
    }
    {
        std::lock_guard lock(listing->mutex);
        listing->keys = std::move(keys);
        listing->done = true;
    }
    listing->done_changed.notify_all();
}

std::string home_away_text(std::string_view name, bool local_only)
{
    if (local_only) {
        return fmt::format(
            "{0} is off or out of reach. This agent uses only local models, so nothing is sent "
            "anywhere else; it answers when {0} is back.",
            name);
    }
    return fmt::format("{0} is off or out of reach. You can read this chat; it answers when {0} is back, or "
                       "pick a model on this device for it.",
        name);
}

bool ends_with(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The chat's origin when it is another computer.
std::optional<std::string> other_origin(
    engine::Engine const& engine, std::string_view chat_id, std::string_view own_id)
{
    auto origin = store::session_origin(engine.store, chat_id);
    if (!origin || !*origin || (*origin)->empty() || **origin == own_id)
        return std::nullopt;
    return **origin;
}

} // namespace

AccountNodes signed_out_nodes()
{
    return AccountNodes {
        .online = [](std::string_view) { return false; },
        .name = [](std::string_view) { return std::string(UNKNOWN_COMPUTER); },
        .call = [](std::string_view, std::string_view, std::string_view, qlm::http::Headers, std::string,
                    std::optional<std::chrono::milliseconds>) -> Result<NodeAnswer> {
            return fail("not reached: Sign in first.");
        },
        .fetch_nodes = []() -> Result<json::Value> { return fail("Sign in first."); },
        .models_of_all_nodes = [] { return std::vector<json::Value> {}; },
    };
}

AccountNodes account_nodes(engine::Engine const& engine)
{
    // The routes hold the Engine for as long as they use what is made here.
    auto const* held = &engine;
    auto link = std::make_shared<models::AccountLink>(models::account_link(engine));
    return AccountNodes {
        .online = [held](std::string_view node_id) { return account::node_online(*held, node_id); },
        .name = [held](std::string_view node_id) { return account::node_name(*held, node_id); },
        .call = [held](std::string_view node_id, std::string_view method, std::string_view path,
                    qlm::http::Headers headers, std::string body,
                    std::optional<std::chrono::milliseconds> limit) -> Result<NodeAnswer> {
            account::HeaderPairs pairs;
            for (auto const& header : headers)
                pairs.emplace_back(header.name, header.value);
            auto reply = limit ? account::call_node_with_timeout(
                             *limit, *held, node_id, method, path, pairs, std::move(body))
                               : account::call_node(*held, node_id, method, path, pairs, std::move(body));
            if (!reply)
                return fail(reply.error());
            NodeAnswer answer {.status = reply->status, .headers = {}, .body = {}};
            for (auto& [name, value] : reply->headers)
                answer.headers.add(std::move(name), std::move(value));
            answer.body = [next = std::move(reply->next)](std::stop_token const&) { return next(); };
            return answer;
        },
        .fetch_nodes = [link] { return link->fetch_nodes(); },
        .models_of_all_nodes =
            [link, held] {
                return models::models_of_all_nodes(
                    models::process_node_models(), link->computers,
                    [held] { return engine::list_models(*held); }, live::bump_changes);
            },
    };
}

std::string own_node_id(engine::Engine const& engine)
{
    return engine.config.read()->node.id;
}

std::string own_node_name(engine::Engine const& engine)
{
    return engine.config.read()->node.name;
}

std::optional<std::string> chat_home(engine::Engine const& engine, std::string_view chat_id)
{
    auto value = store::kv_get(engine.store, std::string(CHAT_HOME_PREFIX) + std::string(chat_id));
    if (!value || !*value || (*value)->empty())
        return std::nullopt;
    return **value;
}

std::optional<std::vector<std::string>> own_model_keys(
    engine::SharedEngine const& engine, std::chrono::milliseconds max_age)
{
    auto& cache = listing_cache();
    std::shared_ptr<Listing> listing;
    bool start = false;
    {
        std::lock_guard lock(cache.mutex);
        if (cache.engine.lock() != engine) {
            cache.engine = engine;
            cache.keys.reset();
            cache.running.reset();
        }
        if (cache.keys && max_age.count() > 0 && std::chrono::steady_clock::now() - cache.listed_at < max_age)
            return cache.keys;
        if (!cache.running) {
            cache.running = std::make_shared<Listing>();
            start = true;
        }
        listing = cache.running;
    }
    if (start) {
        auto spawned = spawn_detached("model-listing", [engine, listing] { run_listing(engine, listing); });
        if (!spawned)
            run_listing(engine, listing);
    }
    std::unique_lock lock(listing->mutex);
    if (!listing->done_changed.wait_for(lock, OWN_MODELS_LIMIT, [&] { return listing->done; }))
        return std::nullopt;
    return listing->keys;
}

std::optional<std::vector<std::string>> last_model_keys(engine::SharedEngine const& engine)
{
    auto& cache = listing_cache();
    auto const current = engine::registry(*engine);
    std::lock_guard lock(cache.mutex);
    if (cache.engine.lock() != engine || cache.registry.lock() != current)
        return std::nullopt;
    return cache.keys;
}

std::optional<std::string> chat_route(engine::SharedEngine const& engine, records::StoreSession const& chat,
    AccountNodes const& nodes, std::chrono::milliseconds max_age)
{
    auto const own_id = own_node_id(*engine);
    auto const key = chat.model.provider + "/" + chat.model.model;
    auto const holds
        = [&](std::vector<std::string> const& keys) { return std::ranges::find(keys, key) != keys.end(); };
    // A listing of this Engine that holds the chat's model settles it without asking the providers
    // again; only a model missing from it is worth a fresh listing before the chat goes elsewhere.
    auto keys = last_model_keys(engine);
    if (!keys || !holds(*keys))
        keys = own_model_keys(engine, max_age);
    if (!keys)
        return std::nullopt;
    if (!holds(*keys))
        return chat_model_node(*engine, chat, own_id, true, nodes);
    auto files_on = store::kv_get(engine->store, std::string(FILES_ON_PREFIX) + chat.id);
    if (!files_on || !*files_on || **files_on != "origin")
        return std::nullopt;
    auto origin = other_origin(*engine, chat.id, own_id);
    if (!origin || is_account_phone(nodes, *origin))
        return std::nullopt;
    return origin;
}

std::optional<std::string> chat_model_node(engine::Engine const& engine, records::StoreSession const& chat,
    std::string_view own_id, bool ask_others, AccountNodes const& nodes)
{
    ChatFacts facts {
        .home = chat_home(engine, chat.id),
        .origin_node = {},
        .agent_home = [&](std::string_view agent) { return agent_home(engine, agent); },
    };
    // Only a local chat asks where it was made.
    if (chat.model.provider == "local" && !facts.home) {
        auto origin = store::session_origin(engine.store, chat.id);
        if (origin && *origin)
            facts.origin_node = **origin;
    }
    return chat_model_node(chat, own_id, ask_others, nodes, facts);
}

std::optional<std::string> chat_model_node(records::StoreSession const& chat, std::string_view own_id,
    bool ask_others, AccountNodes const& nodes, ChatFacts const& facts)
{
    if (facts.home && !facts.home->empty()) {
        if (*facts.home == own_id)
            return std::nullopt;
        return facts.home;
    }
    if (chat.model.provider == "local") {
        bool decided = false;
        std::optional<std::string> node;
        if (ask_others) {
            auto const tail = "/local/" + chat.model.model;
            for (auto const& entry : nodes.models_of_all_nodes()) {
                auto const* object = entry.as_object();
                if (!object)
                    continue;
                auto const* key = object->find("key");
                if (!key || !key->is_string() || !ends_with(*key->as_string(), tail))
                    continue;
                if (auto const* found = object->find("node"); found && found->is_string()) {
                    decided = true;
                    if (*found->as_string() != own_id)
                        node = std::string(*found->as_string());
                }
                break;
            }
        }
        if (decided)
            return node;
        if (!facts.origin_node.empty() && facts.origin_node != own_id)
            return facts.origin_node;
    }
    auto home = facts.agent_home(chat.agent);
    if (!home || home->empty() || *home == own_id)
        return std::nullopt;
    return home;
}

std::optional<std::string> agent_home(engine::Engine const& engine, std::string_view agent)
{
    auto entry = agents::load_spec(engine.paths, agent);
    if (!entry)
        return std::nullopt;
    return entry->spec.home;
}

std::optional<std::string> place_chat(engine::SharedEngine const& engine, std::string_view chat_id,
    AccountNodes const& nodes, std::chrono::milliseconds max_age)
{
    std::optional<records::StoreSession> held;
    return place_chat(engine, chat_id, nodes, held, max_age);
}

std::optional<std::string> place_chat(engine::SharedEngine const& engine, std::string_view chat_id,
    AccountNodes const& nodes, std::optional<records::StoreSession>& held, std::chrono::milliseconds max_age)
{
    held.reset();
    auto chat = store::get_session(engine->store, chat_id);
    if (!chat || !*chat)
        return chat_home(*engine, chat_id);
    held = std::move(**chat);
    return chat_route(engine, *held, nodes, max_age);
}

bool is_account_phone(AccountNodes const& nodes, std::string_view node_id)
{
    auto answer = nodes.fetch_nodes();
    if (!answer)
        return false;
    auto const* list = answer->find("nodes");
    if (!list || !list->is_array())
        return false;
    return std::ranges::any_of(list->array(), [&](json::Value const& entry) {
        auto const* id = entry.find("node_id");
        auto const* kind = entry.find("kind");
        return id && id->as_string() == node_id && kind && kind->as_string() == "phone";
    });
}

server::http::Response home_away_response(engine::Engine const& engine, std::string_view home,
    std::string_view agent_slug, AccountNodes const& nodes)
{
    auto const name = nodes.name(home);
    bool local_only = false;
    if (auto agent = agents::load_spec(engine.paths, agent_slug))
        local_only = agent->spec.locality == config::Locality::local;
    auto response = json_response(json::Object {
        {"error", home_away_text(name, local_only)},
        {"away", true},
        {"home", home},
        {"home_name", name},
        {"local_only", local_only},
        {"here_name", own_node_name(engine)},
    });
    response.status = 409;
    return response;
}

Result<std::string> read_answer_body(NodeAnswer& answer)
{
    std::string body;
    if (!answer.body)
        return body;
    std::stop_source never;
    while (true) {
        auto piece = QLM_TRY(answer.body(never.get_token()));
        if (!piece)
            return body;
        body += *piece;
    }
}

Result<json::Value> fetch_home_messages(AccountNodes const& nodes, std::string_view home,
    std::string_view chat_id, std::optional<std::chrono::milliseconds> limit)
{
    auto path = "/api/sessions/" + std::string(chat_id) + "/messages";
    auto answer = QLM_TRY(nodes.call(home, "GET", path, {}, {}, limit));
    if (answer.status >= 400)
        return fail(fmt::format("answered {}", answer.status));
    auto body = QLM_TRY(read_answer_body(answer));
    return json::parse(body);
}

std::optional<server::http::Response> relay_interview(engine::SharedEngine const& engine,
    std::string_view chat_id, std::string_view method, std::optional<json::Value> const& body,
    AccountNodes const& nodes)
{
    std::optional<std::string> home;
    std::string agent;
    auto chat = store::get_session(engine->store, chat_id);
    if (chat && *chat) {
        agent = (*chat)->agent;
        home = chat_route(engine, **chat, nodes);
    } else {
        home = chat_home(*engine, chat_id);
    }
    if (!home)
        return std::nullopt;
    if (!nodes.online(*home))
        return home_away_response(*engine, *home, agent, nodes);
    qlm::http::Headers headers;
    headers.add("content-type", "application/json");
    auto answer = nodes.call(*home, method, "/api/sessions/" + std::string(chat_id) + "/interview",
        std::move(headers), body ? json::to_string(*body) : std::string(), std::nullopt);
    if (!answer)
        return error_response(answer.error());
    return relayed_response(answer->status, answer->headers, std::move(answer->body));
}

} // namespace qlm::api
