/*
 * Changes the account state of this computer: signing out, local settings, unlocking, deletion and
 * account updates. Two keys come from the password and the account id: the wrap key seals the
 * node's access key, which is kept sealed in the settings, and the backup key is kept in the
 * secrets. Signing out everywhere, deletion and updates ask the service first and return its
 * refusal before local state is touched. Settings are changed and saved under one write lock.
 */
#include "core/account/account.hpp"
#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/config/secrets.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/account.hpp"
#include "server/routes/account.hpp"
#include "server/routes/account_calls.hpp"
#include "server/state/sign_in.hpp"


namespace qlm::api {

namespace {

Response ok()
{
    return json_response(json::Object {{"ok", true}});
}

// Keeps the key as hex text under the given name. The callback sets that one entry and leaves the
// other secrets alone.
Result<> store_key(engine::Engine const& engine, char const* name, account::Key const& key)
{
    QLM_TRY(config::update_secrets(engine.paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
        secrets[name] = encoding::hex_encode(key);
        return {};
    }));
    return {};
}

// Links a computer whose wrapped key is missing or was sealed with an older password: this node's
// access key sealed anew, the backup key stored beside it.
Result<> link_with(engine::Engine& engine, std::string_view password, std::string const& account_id,
    account::Key const& wrap)
{
    // Everything that can fail before the settings are touched comes first: if reading the access
    // key, sealing it or storing the backup key fails, the settings keep the wrapped key they had.
    auto const access_key = QLM_TRY(account::account_api_key(engine));
    auto const wrapped = QLM_TRY(account::seal(wrap, access_key));
    QLM_TRY(store_key(engine, account::BACKUP_KEY_SECRET,
        account::derive_key(password, account_id, account::KeyPurpose::Backup)));
    // Taken last and held through the save, so the change and the written file belong together.
    auto settings = engine.config.write();
    settings->account.wrapped_key = wrapped;
    return config::save_app_config(*settings, engine.paths);
}

} // namespace

Response post_account_logout(EngineHolder& holder, SharedEngine const& engine, Request&)
{
    // A failed local sign-out returns here, before finish_sign_out is reached.
    if (auto done = account::sign_out_local(engine, "logout"); !done)
        return error_response(done.error());
    return finish_sign_out(holder, engine, account::guest_folder_name);
}

Response post_account_logout_all(EngineHolder& holder, SharedEngine const& engine, Request&)
{
    // The service must end the other sign-ins first. If it refuses or can't be reached, this
    // computer stays signed in and the person can try again.
    if (auto sent = account::call(*engine, "logout_all", json::Object {}, true); !sent)
        return error_response(sent.error());
    if (auto done = account::sign_out_local(engine, ""); !done)
        return error_response(done.error());
    return finish_sign_out(holder, engine, account::guest_folder_name);
}

Response post_account_local(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::LocalBody>(request));
    // One write lock covers all the changes and the save. A member the body leaves out keeps its
    // present setting.
    auto settings = engine->config.write();
    if (body.name) {
        // A name of nothing but spaces is ignored, so this route can't blank the name: " Ann " is
        // kept as "Ann", while "   " leaves the old name.
        if (auto const name = text::trim(*body.name); !name.empty())
            settings->account.name = std::string(name);
    }
    if (body.report_errors)
        settings->account.report_errors = *body.report_errors;
    if (body.backup)
        settings->account.backup = *body.backup;
    if (auto saved = config::save_app_config(*settings, engine->paths); !saved)
        return error_response(saved.error());
    return ok();
}

Response post_account_unlock(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::Unlock>(request));
    // Copied out in a block of their own, so the read handle is gone before the slow key
    // derivation, the service call and link_with, which takes the write handle of the same
    // settings.
    std::optional<std::string> account_id;
    std::optional<std::string> wrapped;
    {
        auto const settings = engine->config.read();
        account_id = settings->account.account_id;
        wrapped = settings->account.wrapped_key;
    }
    // The account id goes into each key derivation, so without it the password can't be turned
    // into a key.
    if (!account_id)
        return error_response(Error(account::SIGN_IN_FIRST));
    auto const& password = body.password.value;
    auto const wrap = account::derive_key(password, *account_id, account::KeyPurpose::Wrap);
    // The password is tested by trying to open the wrapped key with it. If that works, the service
    // isn't asked; with no wrapped key there is nothing to try and the answer is false.
    bool const opens = wrapped && account::open_sealed(wrap, *wrapped).has_value();
    if (!opens) {
        // A password changed on another computer re-keys only that one, so this computer's wrapped
        // key may be sealed with an older password: the service says whether this one is right.
        auto verified
            = account::call(*engine, "verify_password", json::Object {{"password", password}}, true);
        if (!verified) {
            // It reads as a wrong password only if a wrapped key exists and the service answered
            // with an HTTP error. Other failures, such as no connection, are passed on as they
            // are.
            if (wrapped && verified.error().kind() == ErrorKind::Http)
                return error_response(account::wrong_password_error(verified.error()));
            return error_response(verified.error());
        }
        // The service accepted the password, so the access key is sealed anew with it and the next
        // unlock can open it locally.
        if (auto linked = link_with(*engine, password, *account_id, wrap); !linked)
            return error_response(linked.error());
    }
    // Needed on both paths, since link_with stores only the backup key. It comes before the
    // exchange and the registration, so a failed write stops the unlock early.
    if (auto stored = store_key(*engine, account::WRAP_KEY_SECRET, wrap); !stored)
        return error_response(stored.error());
    account::start_services_exchange(engine);
    account::clear_node_lookups();
    if (auto registered = account::register_node(*engine); !registered)
        return error_response(account::key_not_taken_error(registered.error()));
    // Registration can return without an error and still leave a link error in the account status,
    // so both are checked before the answer is ok.
    if (auto const link_error = account::account_status().link_error)
        return error_response(account::key_not_taken_error(Error(*link_error)));
    return ok();
}

Response post_account_delete(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::DeleteBody>(request));
    // Comes first because the service checks the password: if it refuses, nothing on this computer
    // has changed.
    if (auto deleted
        = account::call(*engine, "delete", json::Object {{"password", body.password.value}}, true);
        !deleted)
        return error_response(deleted.error());
    if (auto done = account::sign_out_local(engine, "logout"); !done)
        return error_response(done.error());
    // Taken only after sign_out_local has returned, as that call works on the same engine.
    auto settings = engine->config.write();
    // The index entry is found by the account id, so this must run before the id is reset below.
    if (settings->account.account_id)
        account::remove_from_index(engine->paths, *settings->account.account_id);
    settings->account.email.reset();
    settings->account.share_chats = false;
    settings->account.account_id.reset();
    if (auto saved = config::save_app_config(*settings, engine->paths); !saved)
        return error_response(saved.error());
    return ok();
}

Response post_account_update(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<json::Value>(request));
    std::optional<std::string> password;
    // The body goes to the service as received; the password is copied out only for the new keys.
    // A body that is no object, or a password that is no string, yields no keys here.
    if (auto const* sent = body.is_object() ? body.find("password") : nullptr; sent && sent->is_string())
        password = std::string(sent->string());
    auto answer = account::call(*engine, "update", body, true);
    if (!answer)
        return error_response(answer.error());

    // The two derivations take a second: done before the write lock, so other requests need not wait.
    std::optional<std::pair<account::Key, account::Key>> keys;
    // The id is copied and the read handle ends with this statement's first part, so the
    // derivations don't hold it. Keys are made only with both a password and an id.
    if (auto const account_id = engine->config.read()->account.account_id; password && account_id) {
        keys.emplace(account::derive_key(*password, *account_id, account::KeyPurpose::Wrap),
            account::derive_key(*password, *account_id, account::KeyPurpose::Backup));
    }
    {
        // The block ends the write lock before register_node is called on the same engine.
        auto settings = engine->config.write();
        // What is kept locally is the account as the service returned it, not what the page asked
        // for. A member that is absent or of another type leaves the setting alone.
        auto const* changed = answer->is_object() ? answer->find("account") : nullptr;
        if (changed && changed->is_object()) {
            if (auto const* name = changed->find("name"); name && name->is_string())
                settings->account.name = std::string(name->string());
            if (auto const* share = changed->find("share_chats"); share && share->is_bool())
                settings->account.share_chats = share->as_bool().value_or(false);
        }
        // The id is checked again under the lock, because it was read before and
        // post_account_delete may have reset it since.
        if (keys && settings->account.account_id) {
            auto const access_key = account::account_api_key(*engine);
            if (!access_key)
                return error_response(access_key.error());
            auto wrapped = account::seal(keys->first, *access_key);
            if (!wrapped)
                return error_response(wrapped.error());
            settings->account.wrapped_key = *wrapped;
            // Both keys are set in one update, so the backup key and the wrap key in the secrets
            // come from the same password.
            auto stored = config::update_secrets(
                engine->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
                    secrets[account::BACKUP_KEY_SECRET] = encoding::hex_encode(keys->second);
                    secrets[account::WRAP_KEY_SECRET] = encoding::hex_encode(keys->first);
                    return {};
                });
            if (!stored)
                return error_response(stored.error());
            account::start_services_exchange(engine);
        }
        if (auto saved = config::save_app_config(*settings, engine->paths); !saved)
            return error_response(saved.error());
    }
    // The account loop registers the device again soon; the answer does not wait on it.
    (void)account::register_node(*engine);
    return json_response(*answer);
}

} // namespace qlm::api
