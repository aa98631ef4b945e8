#include "server/routes/backups.hpp"

#include "core/account/backup.hpp"
#include "core/base/text.hpp"
#include "core/config/account_settings.hpp"
#include "core/config/data_dir.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/devices.hpp"
#include "server/routes/list_entries.hpp"
#include "server/routes/route_common.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace qlm::api {

namespace {

namespace stdfs = std::filesystem;

constexpr std::uint32_t FEWEST_MINUTES = 5;
constexpr std::uint32_t MOST_MINUTES = 10080;
constexpr std::uint32_t MOST_KEPT = 100;

Response answered(Result<json::Value> const& result)
{
    return result ? json_response(*result) : error_response(result.error());
}

} // namespace

Response post_account_backup(SharedEngine const& engine, Request&)
{
    return answered(account::upload_backup(*engine));
}

Response get_account_backup(SharedEngine const& engine, Request&)
{
    return answered(account::call(*engine, "backup_info", json::Object {}, true));
}

Response delete_account_backup(SharedEngine const& engine, Request&)
{
    return answered(account::call(*engine, "backup_delete", json::Object {}, true));
}

Response post_account_backup_restore(SharedEngine const& engine, Request&)
{
    QLM_API_TRY(account::restore_from_account(*engine));
    return ok_response();
}

Response get_account_backup_local(SharedEngine const& engine, Request&)
{
    auto const settings = engine->config.read()->account.local_backup;
    std::vector<json::Value> files;
    if (settings.folder && !text::trim(*settings.folder).empty()) {
        files = local_backup_files_step(
            config::expand_home(*settings.folder), [&](stdfs::directory_entry const& entry) {
                return local_backup_file_entry(entry, account::backup_file_entry(*engine, entry).has_value());
            });
        std::ranges::stable_sort(files, std::ranges::greater(), [](json::Value const& entry) { return entry["when"].as_u64().value_or(0); });
    }
    json::Array listed;
    for (auto& entry : files)
        listed.push_back(std::move(entry));
    return json_response(json::Object {{"files", std::move(listed)},
        {"home", text::to_valid_utf8(config::expand_home("~").native())},
        {"parts", id_name_entries(account::BACKUP_PARTS)},
        {"settings", config::local_backup_to_value(settings)}});
}

Response post_account_backup_local(SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<config::LocalBackup>(request));
    auto settings = engine->config.write();
    auto& stored = settings->account.local_backup;
    body.every_minutes = std::clamp(body.every_minutes, FEWEST_MINUTES, MOST_MINUTES);
    body.keep = std::clamp<std::uint32_t>(body.keep, 1, MOST_KEPT);
    body.last_run = stored.last_run;
    body.last_error = stored.last_error;
    stored = std::move(body);
    QLM_API_TRY(config::save_app_config(*settings, engine->paths));
    return ok_response();
}

Response post_account_backup_local_now(SharedEngine const& engine, Request&)
{
    return answered(account::run_local_backup(*engine));
}

Response post_account_backup_local_restore(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::LocalRestoreBody>(request));
    QLM_API_TRY(account::restore_from_file(*engine, body.file));
    return ok_response();
}

} // namespace qlm::api
