/*
 * Builds the tool definitions that let an agent hand work to the agents its spec lists as directs.
 * team_tools loads the spec of each directed agent to describe it in the delegate tool's text, and
 * the helpers above it build the JSON schemas of the tools' input. Nothing is delegated here; the
 * result is only data for a model.
 */
#include "core/agents/agents.hpp"

#include "core/base/text.hpp"
#include "core/json/json_value.hpp"

#include <fmt/format.h>

namespace qlm::team {

namespace {

// Without a description the key is left out altogether, giving just {"type": "string"}.
json::Value text_property(std::optional<std::string_view> description = std::nullopt)
{
    json::Object property {{"type", "string"}};
    if (description)
        property.insert_or_assign("description", *description);
    return property;
}

// Nothing checks that the required names are among the properties, so a caller keeps the two in
// step.
json::Value object_schema(json::Object properties, json::Array required)
{
    return json::Object {
        {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

} // namespace

std::vector<chat::ToolDef> team_tools(config::DataPaths const& paths, agents::AgentEntry const& agent)
{
    if (agent.spec.directs.empty())
        return {};
    std::string list;
    for (auto const& slug : agent.spec.directs) {
        // A slug whose spec cannot be loaded is passed over, so one bad entry does not cost the
        // agent its tools.
        auto directed = agents::load_spec(paths, slug);
        if (!directed)
            continue;
        auto const& spec = directed->spec;
        // A summary of nothing but spaces counts as missing, and the role stands in for it.
        auto const& about = text::trim(spec.summary).empty() ? spec.role : spec.summary;
        if (!list.empty())
            list += "; ";
        list += fmt::format("{} \u2014 {} ({})", slug, spec.name, about);
    }
    std::vector<chat::ToolDef> tools;
    tools.push_back({
        .name = "builtin__team__delegate",
        .description = "Hand a task to an agent you direct and wait for their answer. Give a complete, "
                       "self-contained task; they do not see this chat. Agents you direct: "
            + list,
        .input_schema = object_schema({{"agent", text_property("agent slug")}, {"task", text_property()},
                                          {"context", text_property("optional background they need")}},
            {"agent", "task"}),
    });
    tools.push_back({
        .name = "builtin__team__continue",
        .description = "Follow up in an existing hand-off chat (use the chat id returned by delegate) with a "
                       "further instruction or question.",
        .input_schema
        = object_schema({{"chat_id", text_property()}, {"message", text_property()}}, {"chat_id", "message"}),
    });
    return tools;
}

} // namespace qlm::team
