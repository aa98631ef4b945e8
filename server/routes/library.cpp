#include "server/routes/library.hpp"

#include "core/account/client.hpp"
#include "core/agents/agents.hpp"
#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/config/data_dir.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/skills/skills.hpp"
#include "core/trash/trash.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/skills.hpp"
#include "server/routes/route_common.hpp"
#include "server/state/sync_nudge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace qlm::api {

namespace {

constexpr char CONTENT_FILE_NAME[] = "content.json";

std::vector<agents::AgentEntry> agents_or_none(config::DataPaths const& paths)
{
    return agents::list_agents(paths).value_or(std::vector<agents::AgentEntry> {});
}

// The grant entries of every agent brought in line with `granted`: the skill's former and new
// entries removed, the new one added for the agents named; each agent is changed as it is stored
// then, and one whose list is unchanged is not written. An agent named that is gone by then is
// refused; one not named has nothing to lose.
Result<> update_grants(config::DataPaths const& paths, std::optional<std::string> const& original,
    std::string const& name, std::vector<std::string> const& granted)
{
    auto const entry = "skill:" + name;
    for (auto const& agent : agents_or_none(paths)) {
        bool const named = std::ranges::find(granted, agent.slug) != granted.end();
        auto updated = agents::update_spec(paths, agent.slug, [&](config::AgentSpec& spec) {
            auto const before = spec.tools;
            std::erase_if(spec.tools, [&](std::string const& tool) {
                return tool == entry || (original && tool == "skill:" + *original);
            });
            bool const all
                = std::ranges::any_of(spec.tools, [](auto const& t) { return t == "*" || t == "skill:*"; });
            if (named && !all)
                spec.tools.push_back(entry);
            return spec.tools != before;
        });
        if (!updated && (named || !updated.error().is(ErrorKind::NotFound)))
            return updated;
    }
    return {};
}

bool has_items_object(json::Value const& answer)
{
    auto const* items = answer.find("items");
    return answer.is_object() && items != nullptr && items->is_object();
}

} // namespace

// Skills

Response get_skills(engine::SharedEngine const& engine, Request&)
{
    auto const agents = agents_or_none(engine->paths);
    return json_record_response(
        skills::skill_entries(skills::shared_skills(engine->paths.account_dir), agents));
}

Response get_skills_one(engine::SharedEngine const& engine, Request& request)
{
    auto const skill = QLM_API_TRY(skills::read_skill(engine->paths.account_dir, name_of(request)));
    return json_response(
        json::Object {{"name", skill.name}, {"description", skill.description}, {"body", skill.body}});
}

Response post_skills(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SkillSave>(request));
    std::optional<std::string_view> original;
    if (body.original)
        original = *body.original;
    QLM_API_TRY(
        skills::save_skill(engine->paths.account_dir, original, body.name, body.description, body.body));
    QLM_API_TRY(update_grants(engine->paths, body.original, skills::clean_name(body.name), body.agents));
    // The skill is saved either way; a failed reload lists it at the next one.
    (void)engine::reload_config(*engine);
    return ok_response();
}

Response delete_skills(engine::SharedEngine const& engine, Request& request)
{
    auto const item = QLM_API_TRY(trash::trash_skill(*engine, name_of(request)));
    // The skill is in the Trash either way; a failed reload lists it until the next one.
    (void)engine::reload_config(*engine);
    return json_response(json::Object {{"ok", true}, {"summary", item.summary}});
}

Response post_skills_import(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::ImportFolder>(request));
    auto const names = QLM_API_TRY(skills::import_skills(engine->paths.account_dir, body.path));
    return json_response(json::Object {{"ok", true}, {"names", codec::to_value(names)}});
}

// Team memory

Response get_team_memory(engine::SharedEngine const& engine, Request&)
{
    return Response::plain_text(200, agents::read_team_memory(engine->paths.account_dir).value_or(""));
}

Response post_team_memory(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(text_body(request));
    auto const fact = text::trim(body);
    if (fact.empty())
        return error_response(400, "empty");
    auto const path = config::team_memory_path(engine->paths);
    // The agents' team-memory tool appends under the file's lock, which this holds from the read to
    // the write, so neither loses the other's line. A file that is not UTF-8 text is refused, so
    // that rewriting it never loses what it holds.
    auto const line = fmt::format("- {} {}\n", time::format_rfc3339(time::now()).substr(0, 10), fact);
    QLM_API_TRY(fs::update_file(
        path, [&](std::optional<std::string_view> current) -> Result<std::optional<std::string>> {
            std::string text(current.value_or(""));
            if (!text::is_valid_utf8(text))
                return fail(fmt::format("reading {}: the file is not UTF-8 text", path.string()),
                    ErrorKind::InvalidInput);
            if (!text.empty() && !text.ends_with('\n'))
                text += '\n';
            return text + line;
        }));
    return ok_response();
}

// Bin

Response get_trash(engine::SharedEngine const& engine, Request&)
{
    auto const items = trash::list_items(engine->paths.account_dir);
    return json_response(trash::trash_entries(items, trash::now_millis()));
}

Response post_trash_purge(engine::SharedEngine const& engine, Request& request)
{
    QLM_API_TRY(trash::purge_item(engine->paths.account_dir, id_of(request)));
    server::start_delayed_sync(engine);
    return ok_response();
}

Response post_trash_restore(engine::SharedEngine const& engine, Request& request)
{
    auto const message = QLM_API_TRY(trash::restore_item(*engine, id_of(request)));
    // The item is back either way; a failed reload lists it at the next one.
    (void)engine::reload_config(*engine);
    server::start_delayed_sync(engine);
    return json_response(json::Object {{"ok", true}, {"message", message}});
}

// Interface wordings

Response get_content(engine::SharedEngine const& engine, Request&)
{
    auto const cache = engine->paths.account_dir / CONTENT_FILE_NAME;
    auto answer = account::call(*engine, "content", json::Object {});
    if (answer && has_items_object(*answer)) {
        // The copy is read only when the service does not answer; one that cannot be written leaves the last.
        (void)fs::write_unshared_file(cache, json::to_string(*answer));
        return json_response(*answer);
    }
    if (auto cached = fs::read_file(cache)) {
        if (auto value = json::parse(*cached))
            return json_response(*value);
    }
    return json_response(json::Object {{"version", 0}, {"items", json::Object {}}});
}

} // namespace qlm::api
