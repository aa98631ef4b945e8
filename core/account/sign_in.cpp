/*
 * Carries an account through sign-in, approval and local sign-out, keeping the secrets, the
 * settings and the running engine in step. A sign-in answer first sets the approval flag, then its
 * keys, settings and token are stored in that order, the engine is reloaded, and a default model
 * and a first agent are chosen. Approval and sign-in both end by registering this computer and
 * starting a sync on a thread of its own. The sync and the services exchange are callbacks
 * installed from outside; while none is installed, that step does nothing.
 */
#include "core/account/account.hpp"

#include "core/agents/agents.hpp"
#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/config/app_config.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/log/log.hpp"
#include "core/threads/spawn.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

namespace qlm::account {

namespace {

// Both the provider's key in the settings and the first part of its model keys, as in "starter/x";
// sign-in and sign-out find the provider by it.
constexpr char STARTER[] = "starter";

// A missing key, a value that is not text and an object that is not one all give "", so callers
// need no checks of their own.
std::string text_or_empty(json::Value const& object, std::string_view key)
{
    auto const* value = object.is_object() ? object.find(key) : nullptr;
    return value && value->is_string() ? std::string(value->string()) : std::string();
}

// Trailing slashes go first, so a service URL ending in "//" still gives a base that ends in a
// single "/v1". The provider names the account token's secret instead of holding the token.
config::ProviderConfig starter_provider(std::string service_url)
{
    while (!service_url.empty() && service_url.back() == '/')
        service_url.pop_back();
    return config::ProviderConfig {
        .kind = config::ProviderKind::openai_compat,
        .base_url = service_url + "/v1",
        .locality = config::Locality::cloud,
        .secret = std::string(ACCOUNT_TOKEN_SECRET),
        .models = {},
        .label = std::nullopt,
        .service = std::nullopt,
        .workspace_id = std::nullopt,
        .enabled = true,
    };
}

// The first agent of a new account folder, named after its owner.
Result<std::optional<std::string>> make_starter_agent(
    engine::Engine const& engine, std::string_view account_name)
{
    // An account folder that has any agent is left alone, and the empty result becomes a null
    // "agent" in the sign-in record.
    if (!QLM_TRY(agents::list_agents(engine.paths)).empty())
        return std::optional<std::string>();
    auto const trimmed = text::trim(account_name);
    // " Ada " gives "Ada's Assistant" and a prompt that says "Ada"; a blank name gives "My
    // Assistant" and "the owner".
    auto const owner = trimmed.empty() ? std::string("My") : fmt::format("{}'s", trimmed);
    config::AgentSpec spec;
    spec.name = fmt::format("{} Assistant", owner);
    spec.role = "Personal assistant";
    spec.tools = {"builtin:files", "builtin:memory", "builtin:time", "builtin:browser"};
    spec.summary = "General help: answers, writing, planning, files.";
    spec.can_read_team_memory = true;
    spec.can_write_team_memory = true;
    auto const person = trimmed.empty() ? std::string_view("the owner") : trimmed;
    auto const prompt
        = fmt::format("You are {0}, a personal assistant for {1}. Call them {1}. Answer directly and "
                      "keep replies short unless depth is asked for. Use your tools when they save "
                      "a step, remember what matters across chats, and say plainly when something "
                      "is outside what you can do.",
            spec.name, person);
    auto const made = QLM_TRY(agents::save_spec(engine.paths, "assistant", spec, prompt));
    // Dated back so that this ready-made agent loses to a copy of the same files that the sync
    // brings from elsewhere.
    backdate_files(made.dir);
    return std::optional<std::string>(made.slug);
}

// Expects the approval flag to be set already, as handle_sign_in_answer does. An error returned
// part way does not take back the steps before it.
Result<json::Value> complete_sign_in(
    engine::SharedEngine const& engine, json::Value const& answer, std::string_view password)
{
    auto const* token = answer.is_object() ? answer.find("token") : nullptr;
    // Checked before anything is written, so an answer without a token changes no secrets and no
    // account details.
    if (!token || !token->is_string())
        return fail("no token in answer", ErrorKind::InvalidInput);

    auto const* account_value = answer.find("account");
    json::Value const account
        = account_value && account_value->is_object() ? *account_value : json::Object {};
    auto const name = text_or_empty(account, "name");
    auto const id = text_or_empty(account, "id");
    auto const* email = account.find("email");
    auto const* share = account.find("share_chats");

    // The password and account id give two keys, kept apart by purpose: one seals this computer's
    // access key, the other is for backups. The keys are stored as hex; the password itself is not
    // stored here.
    auto const wrap = derive_key(password, id, KeyPurpose::Wrap);
    auto const backup = derive_key(password, id, KeyPurpose::Backup);
    auto const access_key = QLM_TRY(account_api_key(*engine));
    auto const wrapped = QLM_TRY(seal(wrap, access_key));
    QLM_TRY(config::update_secrets(engine->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
        secrets[BACKUP_KEY_SECRET] = encoding::hex_encode(backup);
        secrets[WRAP_KEY_SECRET] = encoding::hex_encode(wrap);
        return {};
    }));

    {
        // The block ends the write access before the token is stored and the engine reloaded.
        auto settings = engine->config.write();
        auto& account_settings = settings->account;
        account_settings.name = name;
        account_settings.email
            = email && email->is_string() ? std::optional<std::string>(email->string()) : std::nullopt;
        account_settings.account_id = id;
        // Sharing is on only when the answer says true; a missing value turns it off.
        account_settings.share_chats = share && share->as_bool() == true;
        account_settings.skipped = false;
        account_settings.wrapped_key = wrapped;
        // Replaces an entry left from an earlier sign-in, which also turns on again a provider
        // that sign_out_local had disabled.
        settings->providers.insert_or_assign(STARTER, starter_provider(account_settings.service_url));
        QLM_TRY(config::save_app_config(*settings, engine->paths));
    }
    // The token comes once the sealed key is in the settings: the account loop registers this
    // computer as soon as it sees a token, and a registration without the key has the account's
    // other computers call this one unlinked until they read the list again.
    QLM_TRY(store_account_token(*engine, std::string(token->string())));
    start_services_exchange(engine);
    QLM_TRY(engine::reload_config(*engine));

    // Listed after the reload, so that the provider and token just stored are in use, and outside
    // the settings lock.
    auto const listed = engine::list_models(*engine);
    std::optional<std::string> starter_model;
    for (auto const& entry : listed) {
        if (entry.provider == STARTER) {
            starter_model = entry.key;
            break;
        }
    }
    {
        auto settings = engine->config.write();
        // A default model that is still listed is kept. Otherwise the first starter model takes
        // its place, and with no starter model listed the setting stays as it was.
        bool const usable = settings->default_model && std::ranges::any_of(listed, [&](auto const& entry) {
            return entry.key == *settings->default_model;
        });
        if (!usable && starter_model) {
            settings->default_model = starter_model;
            QLM_TRY(config::save_app_config(*settings, engine->paths));
        }
    }
    auto const agent = QLM_TRY(make_starter_agent(*engine, name));
    // The account loop registers the device again soon, so a failure here does not hold up the sign-in.
    (void)register_node(*engine);
    sync_after_sign_in(engine);

    // Stays null when the call fails or its answer holds no backup object; the sign-in succeeds
    // either way.
    json::Value backup_info = nullptr;
    if (auto info = call(*engine, "backup_info", json::Object {}, true); info && info->is_object()) {
        if (auto const* backup_object = info->find("backup"); backup_object && backup_object->is_object())
            backup_info = *backup_object;
    }
    return json::Value(json::Object {{"agent", agent ? json::Value(*agent) : json::Value()},
        {"backup", std::move(backup_info)}, {"name", name}, {"ok", true},
        {"starter_model", starter_model ? json::Value(*starter_model) : json::Value()}});
}

} // namespace

// Returns the record of complete_sign_in, with the service's "pending" value added when there was
// one.
Result<json::Value> handle_sign_in_answer(
    engine::SharedEngine const& engine, json::Value const& answer, std::string_view password)
{
    // The presence of "pending" counts, not its value. Without it the flag is written as false,
    // which clears one left by an earlier sign-in.
    auto const* pending = answer.is_object() ? answer.find("pending") : nullptr;
    std::optional<json::Value> const kept = pending ? std::optional<json::Value>(*pending) : std::nullopt;
    {
        auto settings = engine->config.write();
        settings->account.pending = kept.has_value();
        QLM_TRY(config::save_app_config(*settings, engine->paths));
    }
    set_approval_pending(kept.has_value());
    set_signed_out_elsewhere(false);
    auto record = QLM_TRY(complete_sign_in(engine, answer, password));
    if (kept)
        record.object().insert_or_assign("pending", *kept);
    return record;
}

// Reports no error to its caller: each step goes on after a failure of the one before, so the sync
// is started even if registering fails.
void complete_approval(engine::SharedEngine const& engine)
{
    {
        auto settings = engine->config.write();
        if (settings->account.pending) {
            settings->account.pending = false;
            // The approval stands in memory; an unsaved flag is saved with the next change of the settings.
            (void)config::save_app_config(*settings, engine->paths);
        }
    }
    set_approval_pending(false);
    if (auto registered = register_node(*engine); !registered)
        log::warn(LOG_TARGET, "registering after approval: {}", registered.error().message());
    // A failed reload keeps the settings read before; the next change reloads them.
    (void)engine::reload_config(*engine);
    sync_after_sign_in(engine);
}

// An empty `op` signs out without telling the service. Otherwise the call comes first, while the
// account token is still stored.
Result<> sign_out_local(engine::SharedEngine const& engine, std::string_view op)
{
    if (!op.empty())
        // The service is told if it can be; signing out here goes on whatever it answers.
        (void)call(*engine, op, json::Object {}, true);
    QLM_TRY(store_account_token(*engine, std::nullopt));
    QLM_TRY(config::update_secrets(engine->paths.account_dir, [](config::Secrets& secrets) -> Result<> {
        secrets.erase(BACKUP_KEY_SECRET);
        secrets.erase(WRAP_KEY_SECRET);
        return {};
    }));
    // Cached lookups hold other computers' opened access keys, which must not outlast the sign-in.
    clear_node_lookups();
    {
        auto settings = engine->config.write();
        // Disabled, not removed: the entry stays in the settings until the next sign-in replaces
        // it.
        if (auto starter = settings->providers.find(STARTER); starter != settings->providers.end())
            starter->second.enabled = false;
        // The slash is part of the test, so "starter/x" is reset while a model of a provider
        // called "starter2" stays the default.
        if (settings->default_model && settings->default_model->starts_with(std::string(STARTER) + "/"))
            settings->default_model.reset();
        settings->account.wrapped_key.reset();
        QLM_TRY(config::save_app_config(*settings, engine->paths));
    }
    return engine::reload_config(*engine);
}

// Works through the whole tree under `folder`; a folder that cannot be walked is left as it is.
void backdate_files(std::filesystem::path const& folder)
{
    std::error_code error;
    auto walk = std::filesystem::recursive_directory_iterator(
        folder, std::filesystem::directory_options::skip_permission_denied, error);
    if (error)
        return;
    // One second after the epoch: the earliest time the sync exchanges, so any other copy wins.
    timespec const times[2] = {{1, 0}, {1, 0}};
    for (auto const& entry : walk) {
        // Links are tested first because is_directory follows them. O_NOFOLLOW below covers a file
        // that turns into a link after this test.
        if (entry.is_symlink(error) || entry.is_directory(error))
            continue;
        int const file = ::open(entry.path().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (file < 0)
            continue;
        // A file whose time cannot be set back keeps its own; the sync then weighs it as it is.
        (void)::futimens(file, times);
        ::close(file);
    }
}

namespace {

// Held without a lock, so the callback has to be installed before any thread can reach
// sync_after_sign_in.
std::function<Result<>(engine::SharedEngine const&)>& sync_start()
{
    static std::function<Result<>(engine::SharedEngine const&)> start;
    return start;
}

// Unlike the sync callback, this one may be replaced while other threads run, since its mutex
// guards both the setting and the copying.
struct InstalledExchange {
    std::mutex mutex;
    ServicesExchange exchange;
};

InstalledExchange& installed_exchange()
{
    // Never destroyed, so a thread still running at exit finds a valid mutex.
    static auto& installed = *new InstalledExchange;
    return installed;
}

} // namespace

void install_sync_start(std::function<Result<>(engine::SharedEngine const&)> start)
{
    sync_start() = std::move(start);
}

void install_services_exchange(ServicesExchange exchange)
{
    auto& installed = installed_exchange();
    std::lock_guard lock(installed.mutex);
    installed.exchange = std::move(exchange);
}

void start_services_exchange(engine::SharedEngine const& engine)
{
    ServicesExchange exchange;
    {
        auto& installed = installed_exchange();
        std::lock_guard lock(installed.mutex);
        // Copied under the lock and called after it is released, so a slow exchange holds up
        // nobody and may itself install another.
        exchange = installed.exchange;
    }
    if (exchange)
        exchange(engine);
}

void sync_after_sign_in(engine::SharedEngine const& engine)
{
    // Emptied before the sync starts, so that it does not work from a node list read before the
    // sign-in or approval.
    clear_nodes_cache();
    auto const& start = sync_start();
    if (!start)
        return;
    // The thread outlives this call, so it captures its own copies of the engine handle and the
    // callback. Its failures can only be logged, as the caller has gone on.
    auto started = spawn_detached("qlm-sync-sign-in", [engine, start] {
        if (auto ran = start(engine); !ran)
            log::warn(LOG_TARGET, "sync after sign-in: {}", ran.error().message());
    });
    if (!started)
        log::warn(LOG_TARGET, "sync after sign-in: {}", started.error().message());
}

} // namespace qlm::account
