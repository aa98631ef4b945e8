/*
 * Lists, adds, deletes, starts and stops background programs. Two stores work together: the
 * configuration holds what each runner is, and the engine's runner table holds what is running.
 * Starting copies an entry from the first to the second, while stopping and reading the log use
 * the table alone. Edits go through change_config, with remove_runner taking out the old entry.
 */
#include "server/routes/runners.hpp"

#include "core/base/text.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/runner_settings.hpp"
#include "core/records/listings.hpp"
#include "core/runners/runners.hpp"
#include "core/util/text_pieces.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/routes/config_change.hpp"
#include "server/routes/list_entries.hpp"
#include "server/routes/route_common.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace qlm::api {

namespace {

void remove_runner(std::vector<config::RunnerConfig>& runners, std::string_view id)
{
    // Takes out every entry with this id, so duplicates go together; an id that is not there
    // changes nothing.
    std::erase_if(runners, [id](config::RunnerConfig const& runner) { return runner.id == id; });
}

} // namespace

Response get_runners_presets(engine::SharedEngine const&, Request&)
{
    return json_record_response(runners::presets());
}

Response get_runners(engine::SharedEngine const& engine, Request&)
{
    std::vector<json::Value> entries;
    {
        auto const config = engine->config.read();
        for (auto const& runner : config->runners)
            entries.push_back(runner_entry(runner, *engine->runners));
    }
    return json_list_response(entries);
}

Response get_runners_log(engine::SharedEngine const& engine, Request& request)
{
    return json_record_response(runners::status(*engine->runners, id_of(request)));
}

Response post_runners_stop(engine::SharedEngine const& engine, Request& request)
{
    runners::stop(*engine->runners, id_of(request));
    return json_response(ok_value());
}

Response post_runners_start(engine::SharedEngine const& engine, Request& request)
{
    auto const id = id_of(request);
    std::optional<config::RunnerConfig> runner;
    {
        // The entry is copied, so that neither the start nor the wait holds the read guard, and a
        // later change to the list cannot leave a dangling reference.
        auto const config = engine->config.read();
        auto const found = std::ranges::find(config->runners, id, &config::RunnerConfig::id);
        if (found != config->runners.end())
            runner = *found;
    }
    if (!runner)
        return error_response(400, "no such runner");
    // A failed start is answered at once. Only after a successful one does the handler wait the
    // 600 ms and then read the status, which would otherwise be that of the first instant.
    QLM_API_TRY(runners::start(*engine->runners, *runner));
    std::this_thread::sleep_for(RUNNER_START_SETTLE);
    return json_response(json::Object {
        {"ok", true},
        {"status", records::runner_status_to_value(runners::status(*engine->runners, id))},
    });
}

Response delete_runners(engine::SharedEngine const& engine, Request& request)
{
    auto const id = id_of(request);
    runners::stop(*engine->runners, id);
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        remove_runner(config.runners, id);
        return {};
    }));
    return json_response(ok_value());
}

Response post_runners(engine::SharedEngine const& engine, Request& request)
{
    auto runner = QLM_API_TRY(json_body<config::RunnerConfig>(request));
    // The check below sees the slug, not the typed id, so an id of which no slug is left counts as
    // missing.
    runner.id = util::slugify(runner.id);
    if (runner.id.empty() || text::trim(runner.command).empty())
        return error_response(400, "id and command are required");
    runner.command = config::expand_home(runner.command).string();
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        // Taking the old entry out first keeps the id unique; post_runners_start takes the first
        // match it finds.
        remove_runner(config.runners, runner.id);
        config.runners.push_back(runner);
        return {};
    }));
    return json_response(ok_value());
}

} // namespace qlm::api
