#include "server/routes/automations.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/config/secrets.hpp"
#include "core/log/log.hpp"
#include "core/threads/spawn.hpp"
#include "core/triggers/triggers.hpp"
#include "core/util/text_pieces.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/query.hpp"
#include "server/routes/config_change.hpp"
#include "server/routes/guess_limit.hpp"
#include "server/routes/route_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <expected>

namespace qlm::api {

namespace {

constexpr std::string_view BEARER = "Bearer ";
// A token typed by hand must be at least this long to stand up to guessing; the node makes its own
// from 32 random bytes.
constexpr std::size_t SHORTEST_TOKEN = 24;
constexpr std::size_t MADE_TOKEN_BYTES = 32;
constexpr char TOKEN_TOO_SHORT[]
    = "The access token is too short. Use at least 24 characters, or leave it empty to have one made.";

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

// The hook's trigger once its caller is let in, else the answer: the address that guessed too
// often waits (429), no enabled webhook of that id (404), no token or the wrong one (401). All of
// it is in the request's head, so it is decided before the body is read.
std::expected<config::TriggerConfig, Response> accepted_hook(
    engine::Engine const& engine, Request const& request)
{
    auto& guesses = webhook_guess_limit();
    auto const now = GuessLimit::Clock::now();
    if (auto const wait = guesses.wait(request.peer.address, now);
        wait > GuessLimit::Clock::duration::zero()) {
        auto answer = Response::empty(429);
        auto const seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
        answer.headers.add("retry-after", std::to_string(seconds));
        return std::unexpected(std::move(answer));
    }
    auto const id = id_of(request);
    std::optional<config::TriggerConfig> trigger;
    {
        auto const config = engine.config.read();
        auto const found = std::ranges::find_if(config->triggers, [&](config::TriggerConfig const& t) {
            return t.id == id && t.enabled && t.kind == config::TriggerKind::webhook;
        });
        if (found != config->triggers.end())
            trigger = *found;
    }
    if (!trigger)
        return std::unexpected(Response::empty(404));
    auto const expected = expected_token(engine, *trigger);
    auto const presented = presented_token(request);
    // Compared in constant time, so the answer's timing tells nothing of the token.
    if (expected.empty() || !crypto::constant_time_equal(presented, expected)) {
        // No token at all is no guess.
        if (!presented.empty())
            guesses.wrong(request.peer.address, now);
        return std::unexpected(Response::empty(401));
    }
    guesses.right(request.peer.address);
    return std::move(*trigger);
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
    bool const has_token = trigger.token && !trigger.token->empty();
    if (has_token && !trigger.token->starts_with(SECRET_REF)
        && text::char_count(*trigger.token) < SHORTEST_TOKEN)
        return error_response(400, TOKEN_TOO_SHORT);
    // A web call without a token could never be answered; it gets one, shown in the answer once.
    std::optional<std::string> made;
    if (trigger.kind == config::TriggerKind::webhook && !has_token) {
        made = encoding::hex_encode(crypto::random_bytes(MADE_TOKEN_BYTES));
        trigger.token = made;
    }
    QLM_API_TRY(keep_token_secret(*engine, trigger));
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        triggers::remove_trigger(config.triggers, trigger.id);
        config.triggers.push_back(trigger);
        return {};
    }));
    if (made)
        return json_response(json::Object {{"ok", true}, {"token", *made}});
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

std::optional<Response> admit_hooks(engine::SharedEngine const& engine, Request const& head)
{
    auto trigger = accepted_hook(*engine, head);
    if (!trigger)
        return std::move(trigger).error();
    return std::nullopt;
}

Response post_hooks(engine::SharedEngine const& engine, Request& request)
{
    auto trigger = accepted_hook(*engine, request);
    if (!trigger)
        return std::move(trigger).error();
    auto const body = QLM_API_TRY(text_body(request));
    fire_in_background(engine, std::move(*trigger), {{"body", std::string(body)}}, "webhook {} failed: {}");
    return json_response(json::Object {{"ok", true}, {"accepted", true}});
}

} // namespace qlm::api
