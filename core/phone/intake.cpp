#include "core/phone/phone.hpp"

#include "core/account/account.hpp"
#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/sync/sync.hpp"
#include "core/threads/spawn.hpp"
#include "core/triggers/triggers.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

namespace qlm::phone {

namespace {

constexpr char WEBHOOK_LABEL[] = "qlm-phone-hook-1";
static_assert(sizeof WEBHOOK_LABEL - 1 == 16);

// The drain's copy of the settings, taken under the read lock and used after it is let go.
struct DrainSettings {
    std::optional<std::string> relay_url;
    std::string node_id;
    bool ready = false;
    std::vector<config::TriggerConfig> triggers;
};

// What the webhook token is made from: the team key, else the webhook key; none while neither is
// there.
std::optional<std::string> webhook_secret(config::Secrets const& secrets)
{
    if (auto const team = secrets.find(sync::TEAM_KEY_SECRET); team != secrets.end())
        return team->second;
    if (auto const key = secrets.find(PHONE_WEBHOOK_KEY_SECRET); key != secrets.end() && !key->second.empty())
        return key->second;
    return std::nullopt;
}

DrainSettings drain_settings(engine::Engine const& engine)
{
    auto config = engine.config.read();
    DrainSettings settings {config->sync.relay_url, config->node.id, line_ready(config->phone), {}};
    for (auto const& trigger : config->triggers)
        if (trigger.enabled && trigger.via_rendezvous && trigger.kind == config::TriggerKind::webhook)
            settings.triggers.push_back(trigger);
    return settings;
}

std::optional<json::Value> body_document(json::Value const& item)
{
    auto const* body = item.find("body");
    if (body == nullptr || !body->is_string())
        return std::nullopt;
    auto parsed = json::parse(body->string());
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

// True when the account service has a hook address, so that the phone box of the relay is left.
bool drain_account(engine::SharedEngine const& engine)
{
    if (!account::hook_url(*engine))
        return false;
    if (!account::account_token(*engine))
        return true;
    json::Object body;
    body.insert_or_assign("node_id", engine->config.read()->node.id);
    auto answer = account::call(*engine, "hook_drain", json::Value(std::move(body)));
    if (!answer) {
        log::debug(LOG_TARGET, "phone events from the account's web host: {}", answer.error().full_text());
        return true;
    }
    auto const* events = answer->find("events");
    if (events == nullptr || !events->is_array())
        return true;
    for (auto const& item : events->array())
        if (auto document = body_document(item))
            dispatch_event(engine, *document);
    return true;
}

void drain_relay(engine::SharedEngine const& engine, DrainSettings const& settings, bool phone_box)
{
    auto secrets = config::load_secrets(engine->paths.account_dir);
    if (!secrets)
        return;
    auto key = sync::team_key(*secrets);
    if (!key)
        return;
    auto const team = sync::team_id_hex(*key);
    auto const base = util::trim_trailing_slashes(*settings.relay_url);
    struct Box {
        std::string name;
        config::TriggerConfig const* trigger;
    };
    std::vector<Box> boxes;
    if (phone_box)
        boxes.push_back({relay_box_name(settings.node_id), nullptr});
    for (auto const& trigger : settings.triggers)
        boxes.push_back({trigger.id, &trigger});
    for (auto const& box : boxes) {
        http::Request request;
        request.url = fmt::format("{}/hook.php?op=drain&box={}", base, box.name);
        request.headers.add("x-qlm-team", team);
        request.options = http_client();
        auto answer = http::send(request);
        if (!answer) {
            log::debug(LOG_TARGET, "hook box {}: {}", box.name, answer.error().full_text());
            continue;
        }
        if (answer->status < 200 || answer->status > 299) {
            log::debug(LOG_TARGET, "hook box {}: {}", box.name, http::status_line(answer->status));
            continue;
        }
        auto items = json::parse(answer->body);
        if (!items || !items->is_array())
            continue;
        for (auto const& item : items->array()) {
            if (box.trigger != nullptr) {
                std::string body;
                if (auto const* text = item.find("body"); text != nullptr && text->is_string())
                    body = std::string(text->string());
                auto started = spawn_detached("phone-trigger",
                    [engine, trigger = *box.trigger, body = std::move(body)] {
                        rendezvous_trigger_task(engine, trigger, body);
                    });
                if (!started)
                    log::warn(LOG_TARGET, "webhook {} (via rendezvous) failed: {}", box.trigger->id,
                        started.error().full_text());
            } else if (auto document = body_document(item)) {
                dispatch_event(engine, *document);
            }
        }
    }
}

} // namespace

bool line_ready(config::PhoneConfig const& phone)
{
    return phone.enabled && phone.api_secret && !phone.numbers.empty() && phone.agent;
}

EventParts event_parts(json::Value const& document)
{
    json::Value const* data = document.find("data");
    if (data == nullptr)
        data = &document;
    EventParts parts;
    if (auto const* type = data->find("event_type"); type != nullptr && type->is_string())
        parts.event_type = std::string(type->string());
    if (auto const* payload = data->find("payload"))
        parts.payload = *payload;
    if (auto const* id = parts.payload.find("call_control_id"); id != nullptr && id->is_string())
        parts.call_id = std::string(id->string());
    return parts;
}

void dispatch_event(engine::SharedEngine const& engine, json::Value const& document)
{
    auto parts = event_parts(document);
    auto started = spawn_detached("phone-event", [engine, parts = std::move(parts)] {
        event_task(engine, parts.event_type, parts.call_id, parts.payload);
    });
    if (!started)
        log::debug(LOG_TARGET, "phone event not started: {}", started.error().full_text());
}

void event_task(engine::SharedEngine const& engine, std::string const& event_type, std::string const& call_id,
    json::Value const& payload)
{
    if (auto handled = handle_event(engine, event_type, call_id, payload); !handled)
        log(*engine->phone_state, fmt::format("{}: {}", event_type, handled.error().full_text()));
}

void rendezvous_trigger_task(
    engine::SharedEngine const& engine, config::TriggerConfig const& trigger, std::string const& body)
{
    if (auto fired = triggers::fire(engine, trigger, {{"body", body}}); !fired)
        log::warn(LOG_TARGET, "webhook {} (via rendezvous) failed: {}", trigger.id, fired.error().full_text());
}

std::optional<std::string> webhook_token(std::filesystem::path const& account_dir, std::string_view text)
{
    auto const secrets = config::load_secrets(account_dir);
    if (!secrets)
        return std::nullopt;
    auto const key = webhook_secret(*secrets);
    if (!key)
        return std::nullopt;
    auto const digest = crypto::sha256(fmt::format("{}|{}|{}", WEBHOOK_LABEL, *key, text));
    return encoding::hex_encode(digest).substr(0, 40);
}

Result<> make_webhook_key(std::filesystem::path const& account_dir)
{
    // Read first: a key already there leaves the file untouched.
    if (webhook_secret(QLM_TRY(config::load_secrets(account_dir))))
        return {};
    QLM_TRY(config::update_secrets(account_dir, [](config::Secrets& stored) -> Result<> {
        if (!webhook_secret(stored))
            stored.insert_or_assign(PHONE_WEBHOOK_KEY_SECRET, encoding::hex_encode(crypto::random_bytes(32)));
        return {};
    }));
    return {};
}

std::string relay_hook_url(std::string_view service, std::string_view key, std::string_view box)
{
    auto const mac = encoding::hex_encode(crypto::hmac_sha256(key, box));
    return fmt::format("{}/hook.php?box={}&key={}", util::trim_trailing_slashes(service), box, mac);
}

std::string relay_box_name(std::string_view node_id)
{
    return fmt::format("phone-{}", node_id.substr(0, 8));
}

void drain_once(engine::SharedEngine const& engine)
{
    auto const settings = drain_settings(*engine);
    bool account_hook = false;
    if (settings.ready)
        account_hook = drain_account(engine);
    if (settings.relay_url && !text::trim(*settings.relay_url).empty())
        drain_relay(engine, settings, settings.ready && !account_hook);
}

void event_drain_loop(engine::SharedEngine const& engine)
{
    auto const clocks = timing();
    for (;;) {
        clocks.sleep(DRAIN_EVERY);
        if (engine::is_retired(*engine))
            return;
        drain_once(engine);
    }
}

void start_event_drain(engine::SharedEngine const& engine)
{
    if (auto started = spawn_detached("phone-drain", [engine] { event_drain_loop(engine); }); !started)
        log::error(LOG_TARGET, "the phone event drain did not start: {}", started.error().full_text());
}

} // namespace qlm::phone
