/*
 * Serves the agents themselves: listing, creating, editing, and their avatar, prompt and memory.
 * Creating and editing share two steps: fill_agent_home settles which computer the agent lives on
 * before the save, and saved_answer turns the result into the agent or a 409 refusal. The name and
 * slug checks belong to the agents functions that save, so the handlers only read the outcome.
 * Avatars are matched to a type on upload and served by file extension; prompt and memory travel
 * as plain text.
 */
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

// The extension here becomes the stored file's extension, and avatar_content_type maps it back. A
// new type must be added in both places, or its files are served as SVG.
constexpr std::array<AvatarType, 4> UPLOAD_TYPES = {{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/webp", "webp"},
    {"image/svg+xml", "svg"},
}};

std::string slug_of(Request const& request)
{
    return std::string(request.param("slug").value_or(""));
}

// The slug goes with the message so the page can lead to the agent that has the name. The 409
// status is set afterwards, since json_response takes only the value.
Response name_taken_answer(agents::NameTaken const& taken)
{
    auto response = json_response(json::Object {
        {"error",
            fmt::format(
                "You already have an agent named “{0}”. Choose a different name, or edit {0} instead.",
                taken.name)},
        {"slug", taken.slug},
    });
    response.status = 409;
    return response;
}

// The agent saved, or the answer that refuses its name or its slug.
Response saved_answer(agents::Saved saved)
{
    if (auto const* taken = std::get_if<agents::NameTaken>(&saved))
        return name_taken_answer(*taken);
    if (std::holds_alternative<agents::SlugTaken>(saved))
        return error_response(409, "An agent with that short name already exists. Edit it instead.");
    // The two refusals are ruled out above, so the agent is what remains. A further alternative in
    // Saved needs its own branch, or std::get throws.
    return json_record_response(std::get<agents::AgentEntry>(saved));
}

// "@{node}/{model}" as the default model puts the agent on that computer; an agent without a home
// lives on this one (`me`).
void fill_agent_home(std::string_view me, config::AgentSpec& spec)
{
    // For "@n1/local/m" the rest is "n1/local/m" and the first slash is at 2, so the home becomes
    // "n1" and the model "local/m". Later slashes belong to the model. "@n1" without a slash stays
    // as it is and falls through to the home check.
    if (spec.default_model && spec.default_model->starts_with('@')) {
        auto const rest = std::string_view(*spec.default_model).substr(1);
        if (auto const slash = rest.find('/'); slash != std::string_view::npos) {
            spec.home = std::string(rest.substr(0, slash));
            // rest looks into default_model itself. It works because the new string is built in
            // full before it replaces the old text, and the home was copied out earlier.
            spec.default_model = std::string(rest.substr(slash + 1));
            return;
        }
    }
    // A home that is already set is kept; only the "@" form above overrides it.
    if (!spec.home)
        spec.home = std::string(me);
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
    // Covers .svg and whatever else has no branch above.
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
    // Trimmed only for the check: a name of spaces is refused, but a name with spaces around it
    // goes on unchanged.
    if (text::trim(body.spec.name).empty())
        return error_response(400, "Give the agent a name.");
    fill_agent_home(own_node_id(*engine), body.spec);
    // Stays empty if the page sent no prompt, which create_agent can tell apart from an empty one.
    std::optional<std::string_view> prompt;
    if (body.prompt)
        prompt = *body.prompt;
    // The name and slug checks and the save are one step of agents::create_agent.
    auto saved = agents::create_agent(engine->paths, body.slug, body.spec, prompt);
    // Only a refused name or slug skips the sync; a save that ended in an error still starts it.
    // This must be decided before saved is moved into the answer below.
    if (!saved || std::holds_alternative<agents::AgentEntry>(*saved))
        server::start_delayed_sync(engine);
    return saved_answer(QLM_API_TRY(std::move(saved)));
}

Response put_agents(engine::SharedEngine const& engine, Request& request)
{
    auto const slug = slug_of(request);
    auto const spec = QLM_API_TRY(json_body<config::AgentSpec>(request));
    if (text::trim(spec.name).empty())
        return error_response(400, "Give the agent a name.");
    // Read before the agent's lock is taken: the settings' lock is never taken under it.
    auto const me = own_node_id(*engine);
    return saved_answer(QLM_API_TRY(
        agents::edit_agent(engine->paths, slug, [&](std::optional<config::AgentSpec> const& stored) {
            // Works on a copy because spec is const; the stored spec is the one edit_agent hands
            // in during the edit.
            auto shaped = spec;
            // Without this, an edit that leaves out the home would move the agent here. With "n2"
            // stored, a body without a home keeps "n2", a default model "@n3/m" moves the agent to
            // "n3", and only with no home stored either does it become this computer.
            if (!shaped.home && stored)
                shaped.home = stored->home;
            fill_agent_home(me, shaped);
            return shaped;
        })));
}

Response get_agents_avatar(engine::SharedEngine const& engine, Request& request)
{
    // This route answers an image request, so each failure (no agent, no avatar, an unreadable
    // file) is a bare 404 without a JSON error.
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
    // The browser may reuse the picture for 86400 seconds, which is 24 hours, without asking
    // again; "private" keeps it out of shared caches.
    response.headers.add("cache-control", "private, max-age=86400");
    response.body = std::move(*bytes);
    return response;
}

Response post_agents_avatar(engine::SharedEngine const& engine, Request& request)
{
    // Comes first: with a body over the limit the picture can't be relied on to be whole, so
    // nothing else is looked at.
    if (request.body_over_limit)
        return Response::plain_text(413, "Failed to buffer the request body: length limit exceeded");
    auto const agent = agents::load_spec(engine->paths, slug_of(request));
    if (!agent)
        return Response::empty(404);
    std::string content_type;
    // A missing header, or one with characters that can't be shown, leaves the type empty. It then
    // matches no row, and the error text below repeats only visible characters.
    if (auto header = request.headers.get("content-type"); header && is_visible_header_value(*header))
        content_type = std::string(*header);
    // The whole header value must equal a row of the table, so "image/png" matches but "image/png;
    // q=1" does not.
    auto const type = std::ranges::find(UPLOAD_TYPES, content_type, &AvatarType::content_type);
    if (type == UPLOAD_TYPES.end())
        return error_response(400, "unsupported image type: " + content_type);
    // A picture of exactly the limit is still accepted.
    if (request.body.size() > AVATAR_LIMIT)
        return error_response(400, "avatar larger than 5 MB");
    // An agent deleted since the look above gets no folder back: its lock says it is gone.
    auto const written = agents::set_avatar(engine->paths, agent->slug, type->extension, request.body);
    // Gives the same 404 as an agent that was missing from the start; the other errors go through
    // QLM_API_TRY below.
    if (!written && written.error().is(ErrorKind::NotFound))
        return Response::empty(404);
    QLM_API_TRY(written);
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
    // Takes the slug rather than a loaded agent, so an unknown agent is for write_prompt to
    // report.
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
    // Loaded after the text is read, since remember works on the agent itself; an unknown slug
    // ends here and nothing is written.
    auto const agent = QLM_API_TRY(agents::load_spec(engine->paths, slug_of(request)));
    QLM_API_TRY(agents::remember(agent, text));
    return ok_response();
}

} // namespace qlm::api
