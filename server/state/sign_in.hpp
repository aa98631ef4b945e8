#pragma once

#include "core/base/result.hpp"
#include "core/config/data_dir.hpp"
#include "core/json/json_value.hpp"
#include "server/http/response.hpp"
#include "server/state/engine_holder.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Where the account handlers reach the account switch: after a sign-in (login, signup, login with
// a code) and after a sign-out (logout, logout on all devices).
namespace qlm::api {

// Records the account in accounts/index.json; the folder to switch to, none to stay in the current
// one (account::register_local_account).
using RegisterAccount = std::function<std::optional<std::string>(
    config::DataPaths const& paths, std::string_view id, std::string_view email, std::string_view name)>;

// The guest folder to switch to after a sign-out, none to stay (account::guest_folder_name).
using GuestFolderName = std::function<std::optional<std::string>(config::DataPaths const& paths)>;

// The Engine the caller goes on with: the new one when the sign-in answer names an account (its
// `account` object with a non-empty text `id`; `email` and `name` when they are texts) that lives
// in another folder and the switch to it succeeds. An answer without a usable id, or an account of
// the current folder, changes nothing and gives the request's Engine; a failed switch is the error.
Result<engine::SharedEngine> remember_sign_in(EngineHolder& holder,
    engine::SharedEngine const& request_engine, json::Value const& answer,
    RegisterAccount const& register_account);

// The answer of a finished sign-out: the switch to a guest folder, then 200 {"ok":true,"switched":true};
// 200 {"ok":true} without a switch when no guest name can be chosen; the error answer when the
// switch fails.
server::http::Response finish_sign_out(EngineHolder& holder, engine::SharedEngine const& request_engine,
    GuestFolderName const& guest_folder_name);

} // namespace qlm::api
