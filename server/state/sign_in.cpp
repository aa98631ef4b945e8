/*
 * Follows a finished sign-in or sign-out with a move to the matching account folder, through
 * switch_to_account in both cases. The callbacks passed in choose the folder, and when they give
 * none the Engine stays as it is.
 */
#include "server/state/sign_in.hpp"

#include "server/api/answer.hpp"

namespace qlm::api {

namespace {

// A missing member and one that is not a text both read as empty, so callers need only one check.
std::string_view text_member(json::Value const& object, std::string_view key)
{
    auto const* value = object.find(key);
    return value ? value->as_string().value_or(std::string_view()) : std::string_view();
}

} // namespace

Result<engine::SharedEngine> remember_sign_in(EngineHolder& holder,
    engine::SharedEngine const& request_engine, json::Value const& answer,
    RegisterAccount const& register_account)
{
    auto const* account = answer.is_object() ? answer.find("account") : nullptr;
    if (!account || !account->is_object())
        return request_engine;
    auto const id = text_member(*account, "id");
    if (id.empty())
        return request_engine;
    // Registration comes before the switch because it yields the folder name that the switch
    // needs.
    auto folder = register_account(
        request_engine->paths, id, text_member(*account, "email"), text_member(*account, "name"));
    if (!folder)
        return request_engine;
    return switch_to_account(holder, *folder);
}

server::http::Response finish_sign_out(EngineHolder& holder, engine::SharedEngine const& request_engine,
    GuestFolderName const& guest_folder_name)
{
    auto folder = guest_folder_name(request_engine->paths);
    if (!folder)
        return json_response(json::Object {{"ok", true}});
    auto switched = switch_to_account(holder, *folder);
    if (!switched)
        return error_response(switched.error());
    return json_response(json::Object {{"ok", true}, {"switched", true}});
}

} // namespace qlm::api
