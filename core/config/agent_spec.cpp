#include "core/config/agent_spec.hpp"

#include "core/toml/toml.hpp"

namespace qlm::agents {

toml::Decoded<config::AgentSpec> agent_spec_from_toml(toml::Value const& value)
{
    return toml::decode<config::AgentSpec>(value);
}

std::string agent_spec_to_toml(config::AgentSpec const& spec)
{
    // Nothing of the record is beyond TOML, so encoding cannot fail.
    return QLM_MUST(toml::encode_document(spec));
}

} // namespace qlm::agents

namespace qlm::projects {

toml::Decoded<config::ProjectSpec> project_spec_from_toml(toml::Value const& value)
{
    return toml::decode<config::ProjectSpec>(value);
}

std::string project_spec_to_toml(config::ProjectSpec const& spec)
{
    return QLM_MUST(toml::encode_document(spec));
}

} // namespace qlm::projects
