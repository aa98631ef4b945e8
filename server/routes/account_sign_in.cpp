/*
 * Carries sign-up, sign-in, password reset and two-step settings to the account service. Three
 * routes can end in a sign-in (sign-up, a login without a second step, and the login code), and
 * all of them finish in complete, with the service's answer and the password. A login that needs a
 * second step stops halfway and gives the page a pending value, which comes back with the code.
 * The remaining routes relay the service's answer and change nothing here themselves.
 */
#include "core/account/account.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/account.hpp"
#include "server/routes/account.hpp"
#include "server/routes/account_calls.hpp"
#include "server/state/sign_in.hpp"

namespace qlm::api {

namespace {

using account_calls::node_names;
using account_calls::pass_on;
using account_calls::service_answer;

constexpr char TERMS_FIRST[] = "Please read and accept the Terms to create an account.";
// This build runs on Linux; the service shows the platform beside the device.
constexpr char PLATFORM[] = "linux";

// The device name the service shows: the one the page sent, else this computer's own.
std::string device_name(std::string const& sent, std::string const& own)
{
    return sent.empty() ? own : sent;
}

// The sign-in the service took, done in the account's own folder. The password lives only for
// this call: it becomes the two keys and goes nowhere else.
Response complete(
    EngineHolder& holder, SharedEngine const& engine, json::Value const& answer, std::string_view password)
{
    // The result is the engine the rest must use: the keys and the record belong to the account's
    // own folder, not to the folder that engine still points at. If this fails, the password has
    // not been used.
    auto const target = remember_sign_in(holder, engine, answer, account::register_local_account);
    if (!target)
        return error_response(target.error());
    auto record = account::handle_sign_in_answer(*target, answer, password);
    if (!record)
        return error_response(record.error());
    return json_response(*record);
}

} // namespace

Response post_account_signup_code(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SignupCodeBody>(request));
    // The last argument is false for the direct calls in these routes, which come before a
    // sign-in; calls such as "logout_all", "verify_password" and "delete" pass true.
    return service_answer(account::call(
        *engine, "signup_code", json::Object {{"email", body.email}, {"invite", body.invite}}, false));
}

Response post_account_signup(EngineHolder& holder, SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SignupBody>(request));
    // Checked before the call, so nothing leaves this computer without the Terms. The accepted
    // value itself is sent along.
    if (body.terms.empty())
        return error_response(Error(TERMS_FIRST));
    // The page may choose the device name, but the node id is taken from this computer.
    auto const node = node_names(*engine);
    auto answer = account::call(*engine, "signup",
        json::Object {{"device", device_name(body.device, node.name)}, {"email", body.email},
            {"email_code", body.email_code}, {"invite", body.invite}, {"name", body.name},
            {"node_id", node.id}, {"password", body.password.value}, {"platform", PLATFORM},
            {"share_chats", body.share_chats}, {"terms", body.terms}},
        false);
    if (!answer)
        return error_response(answer.error());
    // The password goes on to complete because the service's answer alone can't make the two keys.
    return complete(holder, engine, *answer, body.password.value);
}

Response post_account_login(EngineHolder& holder, SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::LoginBody>(request));
    auto const node = node_names(*engine);
    auto answer = account::call(*engine, "login",
        json::Object {{"device", device_name(body.device, node.name)}, {"email", body.email},
            {"node_id", node.id}, {"password", body.password.value}, {"platform", PLATFORM}},
        false);
    if (!answer)
        return error_response(answer.error());
    // Only a JSON true asks for a second step. A missing member, false or the text "true" goes
    // straight on to complete.
    auto const* second_step = answer->is_object() ? answer->find("second_step") : nullptr;
    // The comparison matters: as_bool gives an optional, and testing it bare would also be true
    // for a held false.
    if (second_step && second_step->is_bool() && second_step->as_bool() == true) {
        // The sign-in is not finished, so no keys are made and no folder is chosen. The page keeps
        // the pending value for post_account_login_code; if the service sent none, the page gets
        // null.
        auto const* pending = answer->find("pending");
        return json_response(json::Object {
            {"ok", true}, {"pending", pending ? *pending : json::Value()}, {"second_step", true}});
    }
    return complete(holder, engine, *answer, body.password.value);
}

Response post_account_login_code(EngineHolder& holder, SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::LoginCodeBody>(request));
    auto const node = node_names(*engine);
    // The password stays here: the service took it with the first step.
    auto answer = account::call(*engine, "login_code",
        json::Object {{"code", body.code}, {"device", device_name(body.device, node.name)},
            {"node_id", node.id}, {"pending", body.pending}, {"platform", PLATFORM}},
        false);
    if (!answer)
        return error_response(answer.error());
    // The first step kept no password on this computer, so the page sends it again with the code
    // and the keys are made from that.
    return complete(holder, engine, *answer, body.password.value);
}

Response post_account_reset_request(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::ResetReq>(request));
    return service_answer(
        account::call(*engine, "reset_request", json::Object {{"email", body.email}}, false));
}

Response post_account_reset(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::ResetBody>(request));
    // Only the service learns the new password. A wrapped key on this computer stays sealed with
    // the old one until post_account_unlock finds it won't open, asks the service and seals it
    // anew.
    return service_answer(account::call(*engine, "reset",
        json::Object {{"code", body.code}, {"email", body.email}, {"password", body.password.value}}, false));
}

Response post_account_totp_begin(SharedEngine const& engine, Request& request)
{
    // The three two-step routes share one body type, and each sends only what its step needs: the
    // password to begin, the code to confirm, both to disable.
    auto const body = QLM_API_TRY(json_body<bodies::TotpBody>(request));
    return pass_on(*engine, "totp_begin", json::Object {{"password", body.password.value}});
}

Response post_account_totp_confirm(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::TotpBody>(request));
    // A password in this body is read but not sent.
    return pass_on(*engine, "totp_confirm", json::Object {{"code", body.code}});
}

Response post_account_totp_disable(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::TotpBody>(request));
    return pass_on(
        *engine, "totp_disable", json::Object {{"code", body.code}, {"password", body.password.value}});
}

} // namespace qlm::api
