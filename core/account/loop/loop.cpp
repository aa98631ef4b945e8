#include "core/account/loop/loop.hpp"

#include "core/account/account.hpp"
#include "core/account/backup.hpp"
#include "core/account/tunnel.hpp"
#include "core/log/log.hpp"
#include "core/services/services.hpp"
#include "core/threads/spawn.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace qlm::account {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto WAIT_FOR_TOKEN = std::chrono::seconds(5);
constexpr auto WAIT_FOR_APPROVAL = std::chrono::seconds(4);
constexpr auto AFTER_FAILED_POLL = std::chrono::seconds(5);
constexpr auto REGISTER_EVERY = std::chrono::seconds(600);
constexpr auto FOLDER_BACKUP_CHECK_EVERY = std::chrono::seconds(600);
constexpr auto CLOUD_BACKUP_CHECK_EVERY = std::chrono::seconds(3600);

// None counts as due; an elapsed time equal to the limit is not.
bool due(std::optional<Clock::time_point> last, Clock::duration limit, Clock::time_point now)
{
    return !last || now - *last > limit;
}

void serve_detached(OpTarget target, std::string id, json::Value request, std::uint16_t port)
{
    auto started = spawn_detached(TUNNEL_SERVE_THREAD,
        [target = std::move(target), id = std::move(id), request = std::move(request), port] {
            serve_tunnelled_request(target, id, request, port);
        });
    if (!started)
        log::warn(LOG_TARGET, "tunnel request {}: {}", id, started.error().message());
}

struct LoopState {
    std::optional<Clock::time_point> last_registration;
    // The computer's key for the account as last registered: a registration sent from settings read
    // before a sign-in saved the key must not stand for ten minutes.
    std::string registered_key;
    std::optional<Clock::time_point> last_folder_backup_check;
    std::optional<Clock::time_point> last_cloud_backup_check;
    bool first_pass_done = false;
};

// One pass after the token check; what to sleep before the next, none for at once.
std::optional<std::chrono::milliseconds> serve_pass(
    engine::SharedEngine const& engine, std::uint16_t port, LoopState& state)
{
    if (!state.first_pass_done) {
        state.first_pass_done = true;
        std::error_code error;
        if (!std::filesystem::exists(engine->paths.account_dir / services::SERVICES_FILE_NAME, error))
            start_publish_services(engine);
    }
    if (engine->config.read()->account.pending) {
        auto answer = call(*engine, "approval_status", json::Object {}, true);
        if (answer && (*answer)["status"].as_string() == std::string_view("approved"))
            complete_approval(engine);
        return WAIT_FOR_APPROVAL;
    }
    auto key = engine->config.read()->account.wrapped_key.value_or("");
    if (auto const now = monotonic_now();
        due(state.last_registration, REGISTER_EVERY, now) || key != state.registered_key) {
        state.last_registration = now;
        state.registered_key = std::move(key);
        // A registration that fails is tried again at the next due time.
        (void)register_node(*engine);
    }
    if (auto const now = monotonic_now(); due(state.last_folder_backup_check, FOLDER_BACKUP_CHECK_EVERY, now)) {
        state.last_folder_backup_check = now;
        start_task("folder-backup", engine, local_backup_tick);
    }
    if (auto const now = monotonic_now(); due(state.last_cloud_backup_check, CLOUD_BACKUP_CHECK_EVERY, now)) {
        state.last_cloud_backup_check = now;
        if (cloud_backup_due(engine->config.read()->account))
            start_task("cloud-backup", engine, cloud_backup_task);
    }
    auto const node_id = engine->config.read()->node.id;
    auto const target = target_of(*engine);
    auto answer = request(long_poll_client(), target, "tunnel_poll", json::Object {{"node_id", node_id}}, true);
    if (!answer)
        return AFTER_FAILED_POLL;
    if (auto const* requests = answer->find("requests"); requests && requests->is_array()) {
        for (auto const& item : requests->array()) {
            auto const* id = item.find("id");
            auto const* request = item.find("request");
            serve_detached(target, id && id->is_string() ? std::string(id->string()) : std::string(),
                request ? *request : json::Value(), port);
        }
    }
    return std::nullopt;
}

} // namespace

void account_loop(engine::SharedEngine engine, std::uint16_t port)
{
    LoopState state;
    while (!engine::is_retired(*engine)) {
        if (!account_token(*engine)) {
            sleep_for(WAIT_FOR_TOKEN);
            continue;
        }
        if (auto const pause = serve_pass(engine, port, state))
            sleep_for(*pause);
    }
}

void start_account_loop(engine::SharedEngine const& engine, std::uint16_t port)
{
    if (auto started = spawn_detached("account-loop", [engine, port] { account_loop(engine, port); }); !started)
        log::error(LOG_TARGET, "the account loop did not start: {}", started.error().message());
}

} // namespace qlm::account
