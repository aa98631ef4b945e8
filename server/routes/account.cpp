/*
 * Answers what the page reads of the account, and asks the service to send the approval email.
 * Answers that need no change go straight through pass_on or service_answer, while the devices,
 * sign-up mode and approval handlers make the call themselves to add to the answer, cut it down or
 * act on it. In those three a failed call returns before the answer is touched.
 */
#include "server/routes/account.hpp"

#include "core/account/account.hpp"
#include "server/api/answer.hpp"
#include "server/routes/account_calls.hpp"

namespace qlm::api {

using account_calls::pass_on;
using account_calls::service_answer;

Response get_account(SharedEngine const& engine, Request&)
{
    return json_record_response(account::account_summary(*engine));
}

Response get_account_me(SharedEngine const& engine, Request&)
{
    return pass_on(*engine, "me", json::Object {});
}

Response get_account_nodes(SharedEngine const& engine, Request&)
{
    return service_answer(account::fetch_nodes(*engine));
}

Response get_account_devices(SharedEngine const& engine, Request&)
{
    auto answer = account::call(*engine, "devices", json::Object {}, true);
    if (!answer)
        return error_response(answer.error());
    // Points into the answer itself, so the loop's edits show up in what is returned. An answer of
    // another shape skips the loop and goes out unchanged.
    auto* devices = answer->is_object() ? answer->object().find("devices") : nullptr;
    if (devices && devices->is_array()) {
        for (auto& device : devices->array()) {
            auto const* node_id = device.is_object() ? device.find("node_id") : nullptr;
            // Such an entry stays in the list as it came. The test also ensures that device is an
            // object before object() is called on it below.
            if (!node_id || !node_id->is_string())
                continue;
            // A device without a route note gets no "reach" from here; a note replaces any "reach"
            // the service sent.
            if (auto note = account::last_route_note(node_id->string()))
                device.object().insert_or_assign("reach", *note);
        }
    }
    return json_response(*answer);
}

Response get_account_invites(SharedEngine const& engine, Request&)
{
    return pass_on(*engine, "invite_list", json::Object {});
}

Response get_account_signup_mode(SharedEngine const& engine, Request&)
{
    // The last argument is false, so unlike pass_on this call goes without the token. Only the
    // signup field is handed on, and the key is present even when the service left it out.
    auto answer = account::call(*engine, "status", json::Object {}, false);
    if (!answer)
        return error_response(answer.error());
    auto const* signup = answer->is_object() ? answer->find("signup") : nullptr;
    return json_response(json::Object {{"signup", signup ? *signup : json::Value()}});
}

Response get_account_totp(SharedEngine const& engine, Request&)
{
    return pass_on(*engine, "totp_status", json::Object {});
}

Response get_account_export(SharedEngine const& engine, Request&)
{
    return pass_on(*engine, "export", json::Object {});
}

// A read with an effect: the request that finds the status "approved" also completes the approval
// on this computer, before it answers. Every later request that still reads "approved" runs that
// step again.
Response get_account_approval(SharedEngine const& engine, Request&)
{
    auto answer = account::call(*engine, "approval_status", json::Object {}, true);
    if (!answer)
        return error_response(answer.error());
    auto const* status = answer->is_object() ? answer->find("status") : nullptr;
    if (status && status->is_string() && status->string() == "approved")
        account::complete_approval(engine);
    return json_response(*answer);
}

Response post_account_approval_email(SharedEngine const& engine, Request&)
{
    return pass_on(*engine, "approval_email", json::Object {});
}

} // namespace qlm::api
