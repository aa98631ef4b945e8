// The JSON forms of agent.toml and project.toml records, and the agent's model limits.

#include "core/base/record.hpp"
#include "core/config/agent_spec.hpp"

namespace qlm::agents {

Result<config::AgentSpec> agent_spec_from_json(std::string_view text)
{
    return records::from_json<config::AgentSpec>(text);
}

void agent_spec_to_json(std::string& out, config::AgentSpec const& spec)
{
    records::append_json(out, spec);
}

Result<config::AgentDelete> agent_delete_from_json(std::string_view text)
{
    return records::from_json<config::AgentDelete>(text);
}

bool allows_model(config::AgentSpec const& spec, std::string_view model_ref)
{
    if (spec.allowed_models.empty())
        return true;
    for (auto const& entry : spec.allowed_models) {
        // The slash stays in the prefix, so "open/*" does not take in "openai/...".
        if (entry.size() > 1 && entry.ends_with("/*")) {
            if (model_ref.starts_with(std::string_view(entry).substr(0, entry.size() - 1)))
                return true;
        } else if (entry == model_ref) {
            return true;
        }
    }
    return false;
}

} // namespace qlm::agents

namespace qlm::projects {

Result<config::ProjectSpec> project_spec_from_json(std::string_view text)
{
    return records::from_json<config::ProjectSpec>(text);
}

void project_spec_to_json(std::string& out, config::ProjectSpec const& spec)
{
    records::append_json(out, spec);
}

json::Value project_spec_to_value(config::ProjectSpec const& spec)
{
    return records::to_value(spec);
}

} // namespace qlm::projects
