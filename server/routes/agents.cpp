#include "server/routes/agents.hpp"

#include "core/agents/agents.hpp"
#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/bodies.hpp"
#include "server/routes/chat_home.hpp"
#include "server/routes/route_common.hpp"
#include "server/state/sync_nudge.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace qlm::api {

namespace {

struct AvatarType {
    std::string_view content_type;
    std::string_view extension;
};

constexpr std::array<AvatarType, 4> UPLOAD_TYPES = {{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/webp", "webp"},
    {"image/svg+xml", "svg"},
}};

constexpr std::array<std::string_view, 5> AVATAR_NAMES
    = {"avatar.png", "avatar.jpg", "avatar.jpeg", "avatar.webp", "avatar.svg"};

std::string slug_of(Request const& request)
{
    return std::string(request.param("slug").value_or(""));
}

// None when the name may be used, else the answer that refuses it.
std::optional<Response> agent_name_taken_error(
    engine::Engine const& engine, std::string_view name, std::optional<std::string_view> pass_over)
{
    auto const wanted = text::trim(name);
    if (wanted.empty())
        return error_response(400, "Give the agent a name.");
    auto const wanted_lower = text::to_lower(wanted);
    auto const agents = agents::list_agents(engine.paths).value_or(std::vector<agents::AgentEntry> {});
    for (auto const& agent : agents) {
        if (pass_over && agent.slug == *pass_over)
            continue;
        auto const other = text::trim(agent.spec.name);
        if (text::to_lower(other) != wanted_lower)
            continue;
        auto response = json_response(json::Object {
            {"error",
                fmt::format(
                    "You already have an agent named “{0}”. Choose a different name, or edit {0} instead.",
                    other)},
            {"slug", agent.slug},
        });
        response.status = 409;
        return response;
    }
    return std::nullopt;
}

// "@{node}/{model}" as the default model puts the agent on that computer; an agent without a home
// lives on this one.
void fill_agent_home(engine::Engine const& engine, config::AgentSpec& spec)
{
    if (spec.default_model && spec.default_model->starts_with('@')) {
        auto const rest = std::string_view(*spec.default_model).substr(1);
        if (auto const slash = rest.find('/'); slash != std::string_view::npos) {
            spec.home = std::string(rest.substr(0, slash));
            spec.default_model = std::string(rest.substr(slash + 1));
            return;
        }
    }
    if (!spec.home)
        spec.home = own_node_id(engine);
}

Response agent_answer(agents::AgentEntry const& agent)
{
    return json_record_response(agent);
}

std::string_view avatar_content_type(std::filesystem::path const& file)
{
    auto const extension = file.extension().string();
    if (extension == ".png")
        return "image/png";
    if (extension == ".jpg" || extension == ".jpeg")
        return "image/jpeg";
    if (extension == ".webp")
        return "image/webp";
    return "image/svg+xml";
}

} // namespace

Response get_agents(engine::SharedEngine const& engine, Request&)
{
    auto const agents = QLM_API_TRY(agents::list_agents(engine->paths));
    return json_record_response(agents);
}

Response get_agents_one(engine::SharedEngine const& engine, Request& request)
{
    return agent_answer(QLM_API_TRY(agents::load_spec(engine->paths, slug_of(request))));
}

Response post_agents(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::CreateAgent>(request));
    if (auto taken = agent_name_taken_error(*engine, body.spec.name, std::nullopt))
        return std::move(*taken);
    if (agents::load_spec(engine->paths, body.slug))
        return error_response(409, "An agent with that short name already exists. Edit it instead.");
    fill_agent_home(*engine, body.spec);
    server::start_delayed_sync(engine);
    std::optional<std::string_view> prompt;
    if (body.prompt)
        prompt = *body.prompt;
    return agent_answer(QLM_API_TRY(agents::save_spec(engine->paths, body.slug, body.spec, prompt)));
}

Response put_agents(engine::SharedEngine const& engine, Request& request)
{
    auto const slug = slug_of(request);
    auto spec = QLM_API_TRY(json_body<config::AgentSpec>(request));
    if (auto taken = agent_name_taken_error(*engine, spec.name, slug))
        return std::move(*taken);
    if (!spec.home) {
        if (auto stored = agents::load_spec(engine->paths, slug))
            spec.home = stored->spec.home;
    }
    fill_agent_home(*engine, spec);
    return agent_answer(QLM_API_TRY(agents::save_spec(engine->paths, slug, spec)));
}

Response get_agents_avatar(engine::SharedEngine const& engine, Request& request)
{
    auto const agent = agents::load_spec(engine->paths, slug_of(request));
    if (!agent)
        return Response::empty(404);
    auto const file = agents::avatar_file(agent->dir);
    if (!file)
        return Response::empty(404);
    auto bytes = fs::read_file(*file);
    if (!bytes)
        return Response::empty(404);
    Response response;
    response.headers.add("content-type", std::string(avatar_content_type(*file)));
    response.headers.add("cache-control", "private, max-age=86400");
    response.body = std::move(*bytes);
    return response;
}

Response post_agents_avatar(engine::SharedEngine const& engine, Request& request)
{
    if (request.body_over_limit)
        return Response::plain_text(413, "Failed to buffer the request body: length limit exceeded");
    auto const agent = agents::load_spec(engine->paths, slug_of(request));
    if (!agent)
        return Response::empty(404);
    std::string content_type;
    if (auto header = request.headers.get("content-type"); header && is_visible_header_value(*header))
        content_type = std::string(*header);
    auto const type = std::ranges::find(UPLOAD_TYPES, content_type, &AvatarType::content_type);
    if (type == UPLOAD_TYPES.end())
        return error_response(400, "unsupported image type: " + content_type);
    if (request.body.size() > AVATAR_LIMIT)
        return error_response(400, "avatar larger than 5 MB");
    for (auto const name : AVATAR_NAMES) {
        std::error_code ignored;
        std::filesystem::remove(agent->dir / name, ignored);
    }
    // Through a temporary file and a rename, so that a reader never sees half a picture.
    QLM_API_TRY(fs::write_file_atomic(agent->dir / fmt::format("avatar.{}", type->extension), request.body));
    return ok_response();
}

Response get_agents_prompt(engine::SharedEngine const& engine, Request& request)
{
    auto const agent = QLM_API_TRY(agents::load_spec(engine->paths, slug_of(request)));
    return Response::plain_text(200, agents::read_prompt(agent));
}

Response post_agents_prompt(engine::SharedEngine const& engine, Request& request)
{
    auto const text = QLM_API_TRY(text_body(request));
    QLM_API_TRY(agents::write_prompt(engine->paths, slug_of(request), text));
    return ok_response();
}

Response get_agents_memory(engine::SharedEngine const& engine, Request& request)
{
    auto const agent = QLM_API_TRY(agents::load_spec(engine->paths, slug_of(request)));
    return Response::plain_text(200, agents::read_memory(agent));
}

Response post_agents_memory(engine::SharedEngine const& engine, Request& request)
{
    auto const text = QLM_API_TRY(text_body(request));
    auto const agent = QLM_API_TRY(agents::load_spec(engine->paths, slug_of(request)));
    QLM_API_TRY(agents::remember(agent, text));
    return ok_response();
}

} // namespace qlm::api
