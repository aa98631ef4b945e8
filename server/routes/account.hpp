#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/state/engine_holder.hpp"

// The account routes under /api/account: what the page reads of the account, sign-in and sign-up,
// password reset, two-step codes, sign-out, unlock, removal, approval, the account's devices and
// invitations, reports, feedback, support and the account's events. Every one but GET /api/account
// reaches the account service through account::call.
namespace qlm::api {

using engine::SharedEngine;
using server::http::Request;
using server::http::Response;

// What the page needs to know of the account at start, from this computer's settings alone.
Response get_account(SharedEngine const& engine, Request& request);

// Read-only ops, answered as the service gave them (devices with this computer's route notes).
Response get_account_me(SharedEngine const& engine, Request& request);
Response get_account_nodes(SharedEngine const& engine, Request& request);
Response get_account_devices(SharedEngine const& engine, Request& request);
Response get_account_invites(SharedEngine const& engine, Request& request);
Response get_account_signup_mode(SharedEngine const& engine, Request& request);
Response get_account_totp(SharedEngine const& engine, Request& request);
Response get_account_export(SharedEngine const& engine, Request& request);
Response get_account_approval(SharedEngine const& engine, Request& request);
Response post_account_approval_email(SharedEngine const& engine, Request& request);

// Sign-in and sign-up: a sign-in the service takes may move the node to the account's folder.
Response post_account_signup_code(SharedEngine const& engine, Request& request);
Response post_account_signup(EngineHolder& holder, SharedEngine const& engine, Request& request);
Response post_account_login(EngineHolder& holder, SharedEngine const& engine, Request& request);
Response post_account_login_code(EngineHolder& holder, SharedEngine const& engine, Request& request);
Response post_account_reset_request(SharedEngine const& engine, Request& request);
Response post_account_reset(SharedEngine const& engine, Request& request);
Response post_account_totp_begin(SharedEngine const& engine, Request& request);
Response post_account_totp_confirm(SharedEngine const& engine, Request& request);
Response post_account_totp_disable(SharedEngine const& engine, Request& request);

// Sign-out (to a guest folder), this computer's own account settings, unlock, removal and changes.
Response post_account_logout(EngineHolder& holder, SharedEngine const& engine, Request& request);
Response post_account_logout_all(EngineHolder& holder, SharedEngine const& engine, Request& request);
Response post_account_local(SharedEngine const& engine, Request& request);
Response post_account_unlock(SharedEngine const& engine, Request& request);
Response post_account_delete(SharedEngine const& engine, Request& request);
Response post_account_update(SharedEngine const& engine, Request& request);

// Approval of sign-ins, the account's devices and invitations.
Response post_account_approval_code(SharedEngine const& engine, Request& request);
Response post_account_approval_decide(SharedEngine const& engine, Request& request);
Response post_account_approval_target(SharedEngine const& engine, Request& request);
Response post_account_approve_setting(SharedEngine const& engine, Request& request);
Response post_account_devices_rename(SharedEngine const& engine, Request& request);
Response post_account_devices_signout(SharedEngine const& engine, Request& request);
Response post_account_nodes_forget(SharedEngine const& engine, Request& request);
Response post_account_nodes_use_models(SharedEngine const& engine, Request& request);
Response post_account_invites(SharedEngine const& engine, Request& request);

// Problem reports, ratings of replies, help requests and the account's events.
Response post_account_report(SharedEngine const& engine, Request& request);
Response post_account_feedback(SharedEngine const& engine, Request& request);
Response post_account_support(SharedEngine const& engine, Request& request);
Response get_account_events(SharedEngine const& engine, Request& request);

} // namespace qlm::api
