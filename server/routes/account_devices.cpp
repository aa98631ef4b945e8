/*
 * Handles the approval of sign-ins and the changes to devices, nodes and invitations. Each handler
 * parses its body, then makes one account call whose answer or error goes back to the page. The
 * bodies sent on are built field by field, so extra fields in a request are not forwarded.
 * Entering an approval code is the one action here with a further local step.
 */
#include "core/account/account.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/devices.hpp"
#include "server/routes/account.hpp"
#include "server/routes/account_calls.hpp"
#include "server/routes/route_common.hpp"

namespace qlm::api {

namespace {

using account_calls::pass_on;
using account_calls::service_answer;

} // namespace

// Success of the call itself counts as approval, with no status to compare as in
// get_account_approval.
Response post_account_approval_code(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::Code>(request));
    auto answer = account::call(*engine, "approval_code", json::Object {{"code", body.code}}, true);
    if (!answer)
        return error_response(answer.error());
    // Runs only once the service has taken the code; a refused code has already returned above and
    // leaves the local state alone.
    account::complete_approval(engine);
    return json_response(*answer);
}

Response post_account_approval_decide(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::Decide>(request));
    return pass_on(*engine, "approval_decide",
        json::Object {{"approve", body.approve}, {"id", body.id}, {"number", body.number}});
}

Response post_account_approval_target(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::DeviceId>(request));
    return pass_on(*engine, "approval_target", json::Object {{"node_id", body.node_id}});
}

Response post_account_approve_setting(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::OnOff>(request));
    return pass_on(*engine, "approve_setting", json::Object {{"on", body.on}});
}

Response post_account_devices_rename(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::DeviceRename>(request));
    // Renaming has its own account function instead of a plain op, and service_answer gives its
    // result the same 200 or 400 form as pass_on.
    return service_answer(account::rename_device(*engine, body.node_id, body.name));
}

Response post_account_devices_signout(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::DeviceId>(request));
    return pass_on(*engine, "device_signout", json::Object {{"node_id", body.node_id}});
}

Response post_account_nodes_forget(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::NodeForget>(request));
    return pass_on(*engine, "node_forget", json::Object {{"node_id", body.node_id}});
}

Response post_account_nodes_use_models(SharedEngine const& engine, Request& request)
{
    // Read as plain JSON, so this handler itself requires no field to be present.
    auto const body = QLM_API_TRY(json_body<json::Value>(request));
    // Only a real boolean can turn the setting off: {"on": false} gives false, while a missing
    // "on", the string "false" or a body that is not an object all give true.
    auto const* on = body.is_object() ? body.find("on") : nullptr;
    return service_answer(account::use_node_models(*engine, text_or_empty(body, "node_id"),
        text_or_empty(body, "name"), on && on->is_bool() ? on->as_bool().value_or(true) : true));
}

Response post_account_invites(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<json::Value>(request));
    // The op gets a note field whether or not the request had one.
    return pass_on(*engine, "invite_create", json::Object {{"note", text_or_empty(body, "note")}});
}

} // namespace qlm::api
