/*
 * Answers the requests about an agent's projects, its deletion and the import of a team. Each
 * handler reads the body if it needs one, takes the slugs from the path, calls the core module and
 * shapes the result as JSON or plain text. QLM_API_TRY returns the error answer at the first
 * failure, so the order of the lines decides which error the page sees and later steps don't run.
 * Project lookups need the loaded agent first. Both handlers that move things to the Trash start a
 * delayed sync once that has worked.
 */
#include "server/routes/agent_work.hpp"

#include "core/agents/agents.hpp"
#include "core/base/text.hpp"
#include "core/import_team/import_team.hpp"
#include "core/projects/projects.hpp"
#include "core/trash/trash.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/agents.hpp"
#include "server/state/sync_nudge.hpp"

namespace qlm::api {

namespace {

// A parameter the path doesn't have becomes an empty string, so refusing it is left to the lookup
// that gets it.
std::string param_of(Request const& request, std::string_view name)
{
    return std::string(request.param(name).value_or(""));
}

// Loaded for each request, so the handlers don't hold on to an agent that has since been changed
// or deleted.
Result<agents::AgentEntry> agent_of(engine::Engine const& engine, Request const& request)
{
    return agents::load_spec(engine.paths, param_of(request, "slug"));
}

// The project as named in the path; "no such project: " with the text as received.
Result<projects::ProjectEntry> project_of(agents::AgentEntry const& agent, Request const& request)
{
    return projects::load_spec(agent, param_of(request, "proj"));
}

json::Value texts(std::vector<std::string> const& list)
{
    return codec::to_value(list);
}

} // namespace

// Projects

Response get_agents_projects(engine::SharedEngine const& engine, Request& request)
{
    auto const agent = QLM_API_TRY(agent_of(*engine, request));
    return json_record_response(QLM_API_TRY(projects::list_projects(agent)));
}

Response post_agents_projects(engine::SharedEngine const& engine, Request& request)
{
    // Read before the agent is looked up: a malformed body is reported even if the agent doesn't
    // exist.
    auto const body = QLM_API_TRY(json_body<bodies::CreateProject>(request));
    auto const agent = QLM_API_TRY(agent_of(*engine, request));
    // The body has no say in archived: a new project starts as an active one.
    config::ProjectSpec const spec {.name = body.name,
        .description = body.description,
        .default_model = body.default_model,
        .archived = false};
    // Stays empty if the body has no instructions, which create_project can tell apart from an
    // empty text. The view points into body, which outlives the call.
    std::optional<std::string_view> instructions;
    if (body.instructions)
        instructions = *body.instructions;
    return json_record_response(QLM_API_TRY(projects::create_project(agent, body.name, spec, instructions)));
}

Response get_agents_projects_one(engine::SharedEngine const& engine, Request& request)
{
    auto const agent = QLM_API_TRY(agent_of(*engine, request));
    auto const project = QLM_API_TRY(project_of(agent, request));
    json::Array files;
    // Each file is a pair, not an object: a file of 1200 bytes is sent as ["notes.txt", 1200].
    for (auto const& file : projects::list_files(project))
        files.push_back(json::Array {file.name, file.size});
    // Converting the project can fail, so it is done before the answer is put together.
    auto entry = QLM_API_TRY(codec::to_value(project));
    return json_response(json::Object {{"project", std::move(entry)}, {"files", std::move(files)}});
}

Response put_agents_projects(engine::SharedEngine const& engine, Request& request)
{
    // The whole spec comes from the body. A member left out is not filled in here from the stored
    // project, so a page should send back all it wants kept.
    auto const spec = QLM_API_TRY(json_body<config::ProjectSpec>(request));
    auto const agent = QLM_API_TRY(agent_of(*engine, request));
    // The project is not loaded first; save_spec gets the agent and the slug from the path.
    return json_record_response(QLM_API_TRY(projects::save_spec(agent, param_of(request, "proj"), spec)));
}

Response get_agents_projects_instructions(engine::SharedEngine const& engine, Request& request)
{
    auto const agent = QLM_API_TRY(agent_of(*engine, request));
    auto const project = QLM_API_TRY(project_of(agent, request));
    // Sent as plain text, the same form in which the handler below takes it back, so no JSON
    // quoting is involved.
    return Response::plain_text(200, projects::read_instructions(project));
}

Response post_agents_projects_instructions(engine::SharedEngine const& engine, Request& request)
{
    auto const text = QLM_API_TRY(text_body(request));
    auto const agent = QLM_API_TRY(agent_of(*engine, request));
    QLM_API_TRY(projects::save_instructions(agent, param_of(request, "proj"), text));
    return json_response(json::Object {{"ok", true}});
}

Response post_agents_projects_delete(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::ProjectDelete>(request));
    // The slugs are made once, by the trash, and name both the chats and the folder.
    auto const item = QLM_API_TRY(
        trash::trash_project(*engine, param_of(request, "slug"), param_of(request, "proj"), body.keep));
    // Reached only if the project went to the Trash, so a failed delete starts no sync.
    server::start_delayed_sync(engine);
    return json_response(json::Object {{"ok", true}, {"summary", item.summary}, {"id", item.id}});
}

// Deleting an agent

Response get_agents_delete_plan(engine::SharedEngine const& engine, Request& request)
{
    // Needs only the slug; the choices about the agent's work come later, in the body of
    // post_agents_delete.
    return json_response(QLM_API_TRY(trash::agent_delete_plan(*engine, param_of(request, "slug"))));
}

Response post_agents_delete(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<config::AgentDelete>(request));
    // The item is kept for the answer: its id names the entry in the Trash and its summary tells
    // what was moved.
    auto const item = QLM_API_TRY(trash::delete_agent(*engine, param_of(request, "slug"), body));
    // The agent is in the Trash either way; a failed reload lists it until the next one.
    (void)engine::reload_config(*engine);
    // Runs after the reload has been tried, and also if the reload failed, because the delete
    // itself has been done.
    server::start_delayed_sync(engine);
    return json_response(json::Object {{"ok", true}, {"summary", item.summary}, {"id", item.id}});
}

// Team import

Response post_agents_import_team_scan(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::ScanBody>(request));
    return json_record_response(QLM_API_TRY(import_team::scan(engine->paths, body.root)));
}

Response post_agents_import_team_skipped(engine::SharedEngine const&, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::ScanBody>(request));
    // Unlike the scan, this has no failure of its own once the body is read: the answer is a list,
    // possibly an empty one.
    return json_response(
        json::Object {{"skipped", import_team::skipped_entries(import_team::skipped_folders(body.root))}});
}

Response post_agents_import_team_starter(engine::SharedEngine const&, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::ScanBody>(request));
    auto const path = QLM_API_TRY(import_team::make_starter(body.root));
    // A Linux path may hold any bytes, but JSON text must be valid UTF-8. A path with other bytes
    // comes back altered, so this text is for showing, not for opening the folder.
    return json_response(json::Object {{"ok", true}, {"path", text::to_valid_utf8(path.native())}});
}

Response post_agents_import_team(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::ImportTeamBody>(request));
    auto const report = QLM_API_TRY(import_team::import(*engine, body));
    // All five lists are present even when empty, so the page needn't check for missing members.
    return json_response(json::Object {
        {"created", texts(report.created)},
        {"updated", texts(report.updated)},
        {"triggers", texts(report.triggers)},
        {"roots_added", texts(report.roots_added)},
        {"notes", texts(report.notes)},
    });
}

} // namespace qlm::api
