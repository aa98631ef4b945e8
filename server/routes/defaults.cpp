/*
 * Serves the stored default models and takes changes to them. A read that finds nothing stored
 * first carries over the configuration's default model, so a GET can write. A change has its
 * choices checked before the write, and one unreadable choice refuses the whole request. Both
 * paths write through engine::update_defaults, whose callback decides on the defaults as stored at
 * that moment, not on an earlier read. The steps after a saved change work from the merged result.
 */
#include "server/routes/defaults.hpp"

#include "core/base/text.hpp"
#include "core/live/live.hpp"
#include "core/models/models.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/settings.hpp"
#include "server/state/sync_nudge.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace qlm::api {

namespace {

bool is_blank(std::string_view text)
{
    return text::trim(text).empty();
}

json::Value text_list(std::vector<std::string> const& texts)
{
    json::Array list;
    for (auto const& text : texts)
        list.push_back(text);
    return list;
}

// This computer's model is stored with its node id, so that it stays this computer's on the others.
std::string moved_setting(engine::Engine const& engine, std::string const& setting, std::string_view me)
{
    // The caller has already parsed this setting with success, so the result is used unchecked.
    auto ref = engine::parse_model_ref(setting);
    if (ref->provider.starts_with("pc-") || ref->provider == "starter")
        return setting;
    auto provider = providers::find(*engine::registry(engine), ref->provider);
    if (!provider || provider->locality() != config::Locality::local)
        return setting;
    // For node n1 and a local provider abc, the setting abc/m1 becomes @n1/abc/m1. A provider that
    // is unknown or not local leaves the setting as it is.
    return fmt::format("@{}/{}", me, setting);
}

// The stored defaults; with none stored yet, the configuration's default model becomes the first
// shared choice and is stored, unless another write has stored defaults meanwhile.
engine::Defaults defaults_or_moved_setting(engine::Engine const& engine, std::string_view me)
{
    if (auto stored = engine::load_defaults(engine.paths.account_dir))
        return std::move(*stored);
    engine::Defaults moved;
    auto setting = engine.config.read()->default_model;
    if (setting && engine::parse_model_ref(*setting))
        moved.all.push_back(moved_setting(engine, *setting, me));
    std::optional<engine::Defaults> kept;
    // A failed write is ignored: the next GET moves the setting again.
    (void)engine::update_defaults(engine.paths.account_dir,
        [&](std::optional<engine::Defaults> stored) -> std::optional<engine::Defaults> {
            if (stored) {
                // Another write landed between the load above and this callback; its defaults win
                // and are returned instead of the moved setting.
                kept = std::move(stored);
                return std::nullopt;
            }
            // With nothing to move, no defaults are stored, so a default model configured later is
            // still picked up by a following GET.
            if (moved.all.empty())
                return std::nullopt;
            return moved;
        });
    return kept ? std::move(*kept) : moved;
}

std::optional<std::string> unreadable_choice(std::vector<std::string> const& choices, std::string_view me)
{
    for (auto const& choice : choices) {
        if (choice.empty())
            continue;
        auto const scalars = text::scalars(choice);
        // An empty entry was passed over above, but an entry of one blank is refused here, and so
        // is abc/my model for the space in it. The first refused choice goes back to the caller
        // for its error message.
        bool const spaced = std::ranges::any_of(scalars, [](char32_t c) { return text::is_white_space(c); });
        if (spaced || !engine::parse_device_model_ref(choice, me))
            return choice;
    }
    return std::nullopt;
}

} // namespace

Response get_defaults(engine::SharedEngine const& engine, Request&)
{
    auto const me = engine->config.read()->node.id;
    auto const defaults = defaults_or_moved_setting(*engine, me);
    json::Array in_use;
    for (auto const& ref : engine::default_choices(*engine))
        in_use.push_back(fmt::format("{}/{}", ref.provider, ref.model));
    json::Object devices;
    for (auto const& [node, choices] : defaults.devices)
        devices.insert_or_assign(node, text_list(choices));
    auto const own = defaults.devices.find(me);
    // A list holding only blank entries, such as one empty string, counts as no own list, by the
    // same test post_defaults uses for `has_choice`.
    bool const has_own = own != defaults.devices.end()
        && std::ranges::any_of(own->second, [](std::string const& choice) { return !is_blank(choice); });
    return json_response(json::Object {{"me", me}, {"all", text_list(defaults.all)},
        {"devices", std::move(devices)}, {"own", has_own}, {"in_use", std::move(in_use)}});
}

Response post_defaults(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::DefaultsSet>(request));
    auto const me = engine->config.read()->node.id;
    std::vector<std::string> checked;
    if (body.all)
        checked = *body.all;
    // Without a device, `choices` is neither checked nor stored.
    bool const sets_device = body.device && !body.device->empty();
    auto const choices = body.choices.value_or(std::vector<std::string> {});
    bool const has_choice
        = std::ranges::any_of(choices, [](std::string const& choice) { return !is_blank(choice); });
    if (sets_device && has_choice)
        checked.insert(checked.end(), choices.begin(), choices.end());
    if (auto refused = unreadable_choice(checked, me))
        return error_response(Error(fmt::format("{} is not a model this app knows", *refused)));

    // Read, changed and written as one step, so that two computers' choices sent at once both stay.
    engine::Defaults saved;
    QLM_API_TRY(engine::update_defaults(engine->paths.account_dir,
        [&](std::optional<engine::Defaults> stored) -> std::optional<engine::Defaults> {
            auto defaults = std::move(stored).value_or(engine::Defaults {});
            if (body.all)
                defaults.all = *body.all;
            if (sets_device) {
                // A list without a real choice removes the computer's entry, which puts that
                // computer back on the shared list.
                if (has_choice)
                    defaults.devices.insert_or_assign(*body.device, choices);
                else
                    defaults.devices.erase(*body.device);
            }
            // Copied out for the call after the write, which needs the shared list and the device
            // lists as merged here, not just the request's part.
            saved = defaults;
            return defaults;
        }));

    models::reach_chosen_computers(models::account_link(*engine), *engine::registry(*engine),
        engine::defaults_for_device(saved, me), me);
    live::bump_changes();
    server::nudge_sync(engine);
    return json_response(json::Object {{"ok", true}});
}

} // namespace qlm::api
