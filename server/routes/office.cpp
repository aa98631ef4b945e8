/*
 * Reads and writes the office address, switch and line key, and reports who may open the office.
 * The address and switch live in the app config and the key among the secrets, so saving touches
 * two stores, the secrets first. The state of the lines is shared with other code and is read
 * under its mutex. The access and notify routes ask the account service, and a failed access
 * question counts as no, not as an error.
 */
#include "server/routes/office.hpp"

#include "core/account/account.hpp"
#include "core/account/client.hpp"
#include "core/agents/agents.hpp"
#include "core/base/text.hpp"
#include "core/config/office_settings.hpp"
#include "core/config/secrets.hpp"
#include "core/office/office.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/connections.hpp"
#include "server/routes/list_entries.hpp"
#include "server/routes/route_common.hpp"

namespace qlm::api {

namespace {

// Applies to each question on its own. The access route asks up to two in a row, so it can take
// about 16 seconds to answer.
constexpr std::chrono::seconds ACCOUNT_LIMIT {8};
constexpr char OFFICE_FEATURE[] = "vr_office";
constexpr char BAD_ADDRESS[]
    = "the office address starts with http:// or https://, for example http://localhost:8080";

std::optional<std::string> cleaned_address(std::string_view typed)
{
    auto address = std::string(text::trim(typed));
    while (address.ends_with('/'))
        address.pop_back();
    if (address.empty() || !(address.starts_with("http://") || address.starts_with("https://")))
        return std::nullopt;
    return address;
}

// True only for a real JSON true at value[object][key]. A missing member, a non-object on the way,
// or a string such as "true" gives false.
bool member_is_true(json::Value const& value, std::string_view object, std::string_view key)
{
    auto const* outer = value.is_object() ? value.find(object) : nullptr;
    auto const* inner = outer && outer->is_object() ? outer->find(key) : nullptr;
    return inner && inner->is_bool() && inner->bool_value();
}

// Looks for the office feature among the strings of the "features" array. Entries of other types
// are passed over, and a missing or non-array member means no.
bool lists_feature(json::Value const& value)
{
    auto const* features = value.is_object() ? value.find("features") : nullptr;
    if (!features || !features->is_array())
        return false;
    for (auto const& feature : features->array()) {
        if (feature.is_string() && feature.string() == OFFICE_FEATURE)
            return true;
    }
    return false;
}

} // namespace

Response get_office(engine::SharedEngine const& engine, Request&)
{
    auto const config = engine->config.read();
    auto& office = *engine->office_state;
    std::map<std::string, office::OfficeLineStatus, std::less<>> lines;
    {
        // Copied under the lock, so listing the agents and building their entries does not hold up
        // whoever updates the lines.
        std::lock_guard lock(office.lines_mutex);
        lines.insert(office.lines.begin(), office.lines.end());
    }
    json::Array agents;
    // A failed listing leaves the array empty; the settings are still answered.
    if (auto listed = agents::list_agents(engine->paths)) {
        for (auto const& agent : *listed)
            agents.push_back(office_agent_entry(agent.slug, agent.spec, config->node.id, lines));
    }
    return json_response(json::Object {{"agents", std::move(agents)},
        {"config", config::office_config_to_value(config->office)},
        {"files_root", optional_text(office::files_root(office))},
        {"key_set", office::line_key(*engine).has_value()},
        {"local", office::address_is_local(config->office.address)}});
}

Response post_office(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::OfficeBody>(request));
    auto const address = cleaned_address(body.config.address);
    if (!address)
        return error_response(Error(BAD_ADDRESS, ErrorKind::InvalidInput));
    // Without clear_key and without a key to store, the secrets are not touched and the stored key
    // stays. When both are given, clearing wins, and *key is read only in the branch where a key
    // is present.
    auto const key = bodies::key_to_store(body.key);
    if (body.clear_key || key) {
        QLM_API_TRY(
            config::update_secrets(engine->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
                if (body.clear_key)
                    secrets.erase(office::LINE_KEY_SECRET);
                else
                    secrets.insert_or_assign(office::LINE_KEY_SECRET, *key);
                return {};
            }));
    }
    {
        // Reached only after the secrets were saved, since a failure there has already returned.
        // The block gives up write access before the answer is made.
        auto config = engine->config.write();
        config->office.address = *address;
        config->office.enabled = body.config.enabled;
        QLM_API_TRY(config::save_app_config(*config, engine->paths));
    }
    return ok_response();
}

Response get_office_access(engine::SharedEngine const& engine, Request&)
{
    bool const enabled = engine->config.read()->office.enabled;
    // No answer for any reason, a timeout included, counts as not signed in, and owner is then
    // false as well.
    auto const me = account::fetch_me(*engine, ACCOUNT_LIMIT);
    bool const signed_in = me.has_value();
    bool const owner = signed_in && member_is_true(*me, "account", "owner");
    bool notified = false;
    // An owner is never asked about, so "notified" stays false for them. "open" does not depend on
    // signing in: with the switch on it is true for everyone.
    if (signed_in && !owner) {
        auto const status = account::fetch_notify_status(*engine, ACCOUNT_LIMIT);
        notified = status && lists_feature(*status);
    }
    return json_response(json::Object {
        {"notified", notified}, {"open", owner || enabled}, {"owner", owner}, {"signed_in", signed_in}});
}

// Adds or withdraws the account's wish to be told about this feature, as "leave" says. The
// service's JSON answer is passed on unchanged.
Response post_office_notify(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::NotifyBody>(request));
    auto const answer = account::call(
        *engine, "notify_join", json::Object {{"feature", OFFICE_FEATURE}, {"leave", body.leave}});
    return answer ? json_response(*answer) : error_response(answer.error());
}

} // namespace qlm::api
