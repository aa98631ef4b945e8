#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// The backup routes under /api/account/backup: the sealed copy kept with the account service and
// the copies written into a folder the person chooses, made now and brought back.
namespace qlm::api {

using engine::SharedEngine;
using server::http::Request;
using server::http::Response;

// The account's copy: made and uploaded now, what the service holds, removed, restored.
Response post_account_backup(SharedEngine const& engine, Request& request);
Response get_account_backup(SharedEngine const& engine, Request& request);
Response delete_account_backup(SharedEngine const& engine, Request& request);
Response post_account_backup_restore(SharedEngine const& engine, Request& request);

// The folder's copies: settings, files and parts; the settings saved; one made now; one restored.
Response get_account_backup_local(SharedEngine const& engine, Request& request);
Response post_account_backup_local(SharedEngine const& engine, Request& request);
Response post_account_backup_local_now(SharedEngine const& engine, Request& request);
Response post_account_backup_local_restore(SharedEngine const& engine, Request& request);

} // namespace qlm::api
