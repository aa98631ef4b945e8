// The JSON forms of agent.toml and project.toml records and of the agent deletion body.

#include "core/codec/codec.hpp"
#include "core/config/agent_spec.hpp"

namespace qlm::agents {

Result<config::AgentSpec> agent_spec_from_json(std::string_view text)
{
    return codec::from_json<config::AgentSpec>(text);
}

void agent_spec_to_json(std::string& out, config::AgentSpec const& spec)
{
    codec::append_json(out, spec);
}

Result<config::AgentDelete> agent_delete_from_json(std::string_view text)
{
    return codec::from_json<config::AgentDelete>(text);
}

} // namespace qlm::agents

namespace qlm::projects {

Result<config::ProjectSpec> project_spec_from_json(std::string_view text)
{
    return codec::from_json<config::ProjectSpec>(text);
}

void project_spec_to_json(std::string& out, config::ProjectSpec const& spec)
{
    codec::append_json(out, spec);
}

json::Value project_spec_to_value(config::ProjectSpec const& spec)
{
    return codec::to_value(spec);
}

} // namespace qlm::projects
