/*
 * Reads and saves the settings of the phone line, hands out the addresses on which its events
 * arrive, starts calls and texts, and takes in the events. Saving the settings also makes the
 * webhook key. The token that phone::webhook_token gives goes into the direct event addresses as
 * "key", and refused_event compares the same token with the one an event brings. A step that fails
 * inside QLM_API_TRY ends its handler there, so the order of the steps decides what is already
 * stored by then.
 */
#include "server/routes/phone.hpp"

#include "core/account/account.hpp"
#include "core/agents/agents.hpp"
#include "core/base/crypto.hpp"
#include "core/base/text.hpp"
#include "core/config/phone_settings.hpp"
#include "core/config/secrets.hpp"
#include "core/phone/phone.hpp"
#include "core/sync/sync.hpp"
#include "core/util/lists.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/query.hpp"
#include "server/bodies/connections.hpp"
#include "server/routes/list_entries.hpp"
#include "server/routes/route_common.hpp"

#include <fmt/format.h>

namespace qlm::api {

namespace {

constexpr char CARRIER_KEY_SECRET[] = "telnyx_api_key";

std::string carrier_key_ref()
{
    return fmt::format("{}{}", config::SECRET_REF_PREFIX, CARRIER_KEY_SECRET);
}

// The key to move into secrets.toml: the typed one, else a key written into `api_secret` itself.
std::optional<std::string> carrier_key_to_move(bodies::PhoneBody const& body)
{
    // A typed key wins even when `api_secret` holds one too; the caller then overwrites that field
    // with the reference, so the literal does not reach config.toml.
    if (auto typed = bodies::key_to_store(body.api_key))
        return typed;
    auto const& literal = body.config.api_secret;
    // A reference is already the stored form; moving it would store the reference text as if it
    // were the key.
    if (!literal || literal->starts_with(config::SECRET_REF_PREFIX))
        return std::nullopt;
    // " abc " is moved as "abc"; a field of spaces alone counts as no key.
    auto trimmed = std::string(text::trim(*literal));
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

std::vector<std::string> direct_event_urls(
    engine::Engine const& engine, std::optional<std::string> const& token)
{
    std::vector<std::string> urls;
    // An address without the token would be useless, since refused_event answers 401 to its
    // events.
    if (!token)
        return urls;
    std::lock_guard lock(engine.sync_state->own_addresses_mutex);
    // Only entries that begin with "[", the form of an IPv6 address in a URL, are used; a plain
    // IPv4 entry or host name is passed over. The lock stays held because the loop reads the
    // entries by reference.
    for (auto const& address : engine.sync_state->own_addresses)
        if (address.starts_with('['))
            urls.push_back(fmt::format("http://{}/api/phone/events?key={}", address, *token));
    return urls;
}

Error phone_failure(std::string text)
{
    return Error(std::move(text), ErrorKind::InvalidInput);
}

// The check value the carrier was given, in the query: all the head needs, so an event without it
// is refused before its body is read.
std::optional<Response> refused_event(engine::Engine const& engine, Request const& request)
{
    auto const query = query_map(request);
    auto const node_id = engine.config.read()->node.id;
    auto const token = phone::webhook_token(engine.paths.account_dir, node_id);
    auto const key = query.find("key");
    // No token, no "key" in the query and a wrong key all end in the same 401. The order matters:
    // the comparison dereferences both the token and the found entry.
    if (!token || key == query.end() || !crypto::constant_time_equal(key->second, *token))
        return Response::empty(401);
    return std::nullopt;
}

} // namespace

Response get_phone_config(engine::SharedEngine const& engine, Request&)
{
    std::optional<std::string> token;
    std::optional<std::string> relay_url;
    std::optional<std::string> relay_secret;
    std::string node_id;
    {
        // The values are copied out so that this read guard ends with the block, before
        // account::hook_url is given the engine.
        auto const config = engine->config.read();
        node_id = config->node.id;
        token = phone::webhook_token(engine->paths.account_dir, node_id);
        if (auto const& url = config->sync.relay_url; url && !text::trim(*url).empty())
            relay_url = *url;
        // Secrets that cannot be read, or that hold no team key, leave `relay_secret` empty
        // instead of failing the request.
        if (auto secrets = config::load_secrets(engine->paths.account_dir))
            if (auto key = sync::team_key(*secrets))
                relay_secret = sync::team_id_hex(*key);
    }
    // The account's own address comes first. The relay is the fallback and needs both its address
    // and the team id; without either source "rendezvous" is null.
    auto rendezvous = account::hook_url(*engine);
    if (!rendezvous && relay_url && relay_secret)
        rendezvous = phone::relay_hook_url(*relay_url, *relay_secret, phone::relay_box_name(node_id));

    auto const config = engine->config.read();
    json::Array direct;
    for (auto& url : direct_event_urls(*engine, token))
        direct.push_back(std::move(url));
    json::Array agents;
    if (auto listed = agents::list_agents(engine->paths))
        for (auto const& agent : *listed)
            agents.push_back(agent_name_slug_entry(agent.slug, agent.spec));
    return json_response(
        json::Object {{"agents", std::move(agents)}, {"config", config::phone_config_to_value(config->phone)},
            {"event_urls",
                json::Object {{"direct", std::move(direct)}, {"rendezvous", optional_text(rendezvous)}}},
            {"ready", phone::line_ready(config->phone)}});
}

Response post_phone_config(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::PhoneBody>(request));
    // The key is stored before the reference to it is set: if secrets.toml cannot be written, the
    // handler ends here and config.toml keeps its old settings.
    if (auto const key = carrier_key_to_move(body)) {
        QLM_API_TRY(
            config::update_secrets(engine->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
                secrets.insert_or_assign(CARRIER_KEY_SECRET, *key);
                return {};
            }));
        body.config.api_secret = carrier_key_ref();
    }
    body.config.numbers = util::trimmed_non_empty(std::move(body.config.numbers));
    {
        // The write guard covers both the change and the save. `body.config` is moved from here,
        // so nothing below may read it.
        auto config = engine->config.write();
        config->phone = std::move(body.config);
        QLM_API_TRY(config::save_app_config(*config, engine->paths));
    }
    // The line is set up here, so its event addresses can be handed out from now on.
    QLM_API_TRY(phone::make_webhook_key(engine->paths.account_dir));
    return ok_response();
}

Response get_phone_status(engine::SharedEngine const& engine, Request&)
{
    json::Array lines;
    for (auto& line : phone::log_lines(*engine->phone_state))
        lines.push_back(std::move(line));
    return json_response(json::Object {{"log", std::move(lines)}});
}

Response post_phone_call(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::CallBody>(request));
    auto agent = body.agent;
    if (!agent)
        agent = engine->config.read()->phone.agent;
    if (!agent)
        return error_response(phone_failure("no agent"));
    // This is a view into `body`, which has to stay alive until place_call returns.
    std::optional<std::string_view> from;
    if (body.from)
        from = *body.from;
    auto const call_id = QLM_API_TRY(phone::place_call(*engine, *agent, body.to, body.purpose, from));
    return json_response(json::Object {{"call_id", call_id}, {"ok", true}});
}

Response post_phone_sms(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SmsBody>(request));
    std::optional<std::string_view> from;
    if (body.from)
        from = *body.from;
    auto const id = QLM_API_TRY(phone::send_text(*engine, body.to, body.text, from));
    return json_response(json::Object {{"id", id}, {"ok", true}});
}

std::optional<Response> admit_phone_events(engine::SharedEngine const& engine, Request const& head)
{
    return refused_event(*engine, head);
}

Response post_phone_events(engine::SharedEngine const& engine, Request& request)
{
    // Checked here too, because this handler cannot tell whether admit_phone_events was asked
    // before. It has to come ahead of json_body, which reads the body.
    if (auto refusal = refused_event(*engine, request))
        return std::move(*refusal);
    auto const event = QLM_API_TRY(json_body<json::Value>(request));
    // The answer does not tell what became of the event: once the body parses as JSON, the carrier
    // gets {"ok": true}.
    phone::dispatch_event(engine, event);
    return ok_response();
}

} // namespace qlm::api
