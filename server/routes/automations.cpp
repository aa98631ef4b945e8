#include "server/routes/automations.hpp"

#include "core/base/crypto.hpp"
#include "core/config/secrets.hpp"
#include "core/log/log.hpp"
#include "core/threads/spawn.hpp"
#include "core/triggers/triggers.hpp"
#include "core/util/text_pieces.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/query.hpp"
#include "server/routes/config_change.hpp"
#include "server/routes/route_common.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qlm::api {

namespace {

constexpr std::string_view BEARER = "Bearer ";

// A plain token goes into secrets.toml as "hook_{id}_token" and the trigger keeps its reference.
// When secrets.toml cannot be read or written the save fails and nothing is stored.
Result<> keep_token_secret(engine::Engine const& engine, config::TriggerConfig& trigger)
{
    if (!trigger.token || trigger.token->empty() || trigger.token->starts_with(SECRET_REF))
        return {};
    auto const name = fmt::format("hook_{}_token", trigger.id);
    QLM_TRY(config::update_secrets(engine.paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
        secrets.insert_or_assign(name, *trigger.token);
        return {};
    }));
    trigger.token = std::string(SECRET_REF) + name;
    return {};
}

// The token a webhook caller must send: empty when the trigger has none or its secret is missing.
std::string expected_token(engine::Engine const& engine, config::TriggerConfig const& trigger)
{
    if (!trigger.token)
        return {};
    if (!trigger.token->starts_with(SECRET_REF))
        return *trigger.token;
    auto secrets = config::load_secrets(engine.paths.account_dir);
    if (!secrets)
        return {};
    auto const found = secrets->find(trigger.token->substr(SECRET_REF.size()));
    return found == secrets->end() ? std::string() : found->second;
}

// The "Bearer " header when it qualifies (printable, the scheme exactly so), else the query's
// `token`, else nothing.
std::string presented_token(Request const& request)
{
    if (auto const header = request.headers.get("authorization")) {
        bool const printable
            = std::ranges::all_of(*header, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
        if (printable && header->starts_with(BEARER))
            return std::string(header->substr(BEARER.size()));
    }
    auto const query = query_map(request);
    auto const token = query.find("token");
    return token == query.end() ? std::string() : token->second;
}

void fire_in_background(engine::SharedEngine const& engine, config::TriggerConfig trigger,
    triggers::FillIns fill_ins, std::string_view failure_line)
{
    auto spawned = spawn_detached("trigger-fire",
        [engine, trigger = std::move(trigger), fill_ins = std::move(fill_ins),
            line = std::string(failure_line)] {
            if (auto fired = triggers::fire(engine, trigger, fill_ins); !fired)
                log::warn(API_LOG_TARGET, fmt::runtime(line), trigger.id, fired.error().message());
        });
    if (!spawned)
        log::warn(API_LOG_TARGET, fmt::runtime(std::string(failure_line)), trigger.id, spawned.error().message());
}

} // namespace

Response get_triggers(engine::SharedEngine const& engine, Request&)
{
    std::string body = "[";
    {
        auto const config = engine->config.read();
        for (auto const& trigger : config->triggers) {
            if (body.size() > 1)
                body += ',';
            triggers::trigger_config_to_json(body, trigger);
        }
    }
    body += ']';
    return detail::json_text_response(std::move(body));
}

Response post_triggers(engine::SharedEngine const& engine, Request& request)
{
    auto trigger = QLM_API_TRY(json_body<config::TriggerConfig>(request));
    trigger.id = util::slugify(trigger.id);
    if (trigger.id.empty())
        return error_response(400, "trigger id is empty");
    QLM_API_TRY(keep_token_secret(*engine, trigger));
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        triggers::remove_trigger(config.triggers, trigger.id);
        config.triggers.push_back(trigger);
        return {};
    }));
    return json_response(json::Object {{"ok", true}});
}

Response delete_triggers(engine::SharedEngine const& engine, Request& request)
{
    auto const id = id_of(request);
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        triggers::remove_trigger(config.triggers, id);
        return {};
    }));
    return json_response(json::Object {{"ok", true}});
}

Response post_triggers_fire(engine::SharedEngine const& engine, Request& request)
{
    auto const id = id_of(request);
    std::optional<config::TriggerConfig> trigger;
    {
        auto const config = engine->config.read();
        auto const found = std::ranges::find(config->triggers, id, &config::TriggerConfig::id);
        if (found != config->triggers.end())
            trigger = *found;
    }
    if (!trigger)
        return error_response(400, "no such trigger");
    fire_in_background(engine, std::move(*trigger), {}, "manual fire {} failed: {}");
    return json_response(json::Object {{"ok", true}, {"started", true}});
}

Response post_hooks(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(text_body(request));
    auto const id = id_of(request);
    std::optional<config::TriggerConfig> trigger;
    {
        auto const config = engine->config.read();
        auto const found = std::ranges::find_if(config->triggers, [&](config::TriggerConfig const& t) {
            return t.id == id && t.enabled && t.kind == config::TriggerKind::webhook;
        });
        if (found != config->triggers.end())
            trigger = *found;
    }
    if (!trigger)
        return Response::empty(404);
    auto const expected = expected_token(*engine, *trigger);
    // Compared in constant time, so the answer's timing tells nothing of the token.
    if (expected.empty() || !crypto::constant_time_equal(presented_token(request), expected))
        return Response::empty(401);
    fire_in_background(engine, std::move(*trigger), {{"body", std::string(body)}}, "webhook {} failed: {}");
    return json_response(json::Object {{"ok", true}, {"accepted", true}});
}

} // namespace qlm::api
